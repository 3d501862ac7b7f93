#include "daemon/filter/userfilter.h"

#include "daemon/filter/accountfiles.h"
#include "daemon/frame/auditevent.h"
#include "share/gbt31992.h"
#include "share/log.h"

namespace {

const QString kRoot = QStringLiteral("root");

QString interp(const AuditRecord &r, const char *name)
{
    return r.field(QString::fromLatin1(name)).interp;
}

} // namespace

UserFilter::UserFilter() = default;

void UserFilter::report(const QDateTime &when, const QStringList &body)
{
    const QByteArray record = alarmRecordBytes(AlarmCodes::UserAccount, body, when);
    LOG_I("%s\n", record.constData());
    store(record);
}

bool UserFilter::filter(void *data)
{
    const AuditEvent *ev = static_cast<const AuditEvent *>(data);
    if (!ev || ev->records.isEmpty())
        return false;
    // The record's time is the moment the event is judged.
    const QDateTime now = QDateTime::currentDateTime();
    const AuditRecord &r = ev->records.first();
    const QString &type = r.typeName;
    const bool success = interp(r, "res") == QLatin1String("success");

    if (type == QLatin1String("ADD_USER")) {
        if (!success || !r.text.contains(QLatin1String("adding user")))
            return true;
        // The new account by its numeric id, as the log writes it: the log's
        // own interpretation was made before the account existed.
        const QString id = r.field(QStringLiteral("id")).value;
        const QString name = accountfiles::nameByUid(id);
        if (name.isEmpty()) {
            LOG_E("added account with id \"%s\" is not in %s: not reported\n", id.toUtf8().constData(),
                  accountfiles::passwdPath().toLocal8Bit().constData());
            return false;
        }
        report(now, {getLocalIPv4String(), interp(r, "uid"), name, QStringLiteral("新增用户")});
        return false;
    }

    if (type == QLatin1String("DEL_USER")) {
        if (!success || !r.text.contains(QLatin1String("deleting user entries")))
            return true;
        const QString account = interp(r, "id");
        if (account.isEmpty()) {
            LOG_E("deleted account without an id: not reported\n");
            return false;
        }
        report(now, {getLocalIPv4String(), interp(r, "uid"), account, QStringLiteral("删除用户")});
        return false;
    }

    if (type == QLatin1String("USER_CHAUTHTOK")) {
        if (!success)
            return true;
        QString account = interp(r, "id");
        if (account.isEmpty())
            account = interp(r, "acct");
        const QString uid = interp(r, "uid");
        const bool passwordChange = interp(r, "op") == QLatin1String("PAM:chauthtok");
        const bool groupChange = !passwordChange && (r.text.contains(QLatin1String("adding user to shadow group")) ||
                                                     r.text.contains(QLatin1String("changing primary group")));
        if (!passwordChange && !groupChange)
            return true;
        if (account.isEmpty()) {
            LOG_E("account change without an account name: not reported\n");
            return true;
        }
        if (passwordChange) {
            report(now, {getLocalIPv4String(), uid, account, QStringLiteral("修改用户密码信息")});
            return true;
        }
        const QString group = accountfiles::primaryGroupOf(account);
        if (group.isNull())
            LOG_E("account \"%s\" is not in %s\n", account.toUtf8().constData(),
                  accountfiles::passwdPath().toLocal8Bit().constData());
        if (group == QLatin1String("0") || accountfiles::isGroupMember(kRoot, account))
            report(now, {getLocalIPv4String(), uid, account, QStringLiteral("修改用户所属的组为root组")});
        return true;
    }

    return false;
}
