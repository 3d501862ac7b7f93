/*
 * Turns the first record of an audit event into at most one account-change alarm. filter() picks
 * addUser, delUser or changeAuthToken by record type; each returns a Verdict with the alarm body
 * and the flag to return. A non-empty body is formatted under AlarmCodes::UserAccount, logged and
 * stored. Every body holds the local IPv4 address, the acting user's interpreted uid, the account
 * name and a fixed description.
 */
#include "daemon/filter/userfilter.h"

#include "daemon/filter/accountfiles.h"
#include "daemon/frame/auditevent.h"
#include "share/gbt31992.h"
#include "share/log.h"

namespace {

const QString kRoot = QStringLiteral("root");

// A field the record lacks gives an empty text, because field() returns a default field.
QString interp(const AuditRecord &r, const char *name)
{
    return r.field(QString::fromLatin1(name)).interp;
}

// What one record says: the body of the record to store (empty: none) and
// the flag filter() returns.
struct Verdict {
    QStringList body;
    bool signal = false;
};

Verdict addUser(const AuditRecord &r)
{
    // A failed or unrelated ADD_USER record stores nothing but still returns true.
    if (interp(r, "res") != QLatin1String("success") || !r.text.contains(QLatin1String("adding user")))
        return {{}, true};
    // The new account by its numeric id as the log writes it: the log's own
    // interpretation was made before the account existed.
    const QString id = r.field(QStringLiteral("id")).value;
    const QString name = accountfiles::nameByUid(id);
    if (name.isEmpty()) {
        LOG_E("added account with id \"%s\" is not in %s: not reported\n", id.toUtf8().constData(),
              accountfiles::passwdPath().toLocal8Bit().constData());
        // An added account that cannot be resolved is dropped and returns false, as a stored
        // record would.
        return {{}, false};
    }
    return {{getLocalIPv4String(), interp(r, "uid"), name, QStringLiteral("新增用户")}, false};
}

Verdict delUser(const AuditRecord &r)
{
    if (interp(r, "res") != QLatin1String("success") || !r.text.contains(QLatin1String("deleting user entries")))
        return {{}, true};
    // Unlike addUser, the interpreted id is used as it stands, with no look-up in the account
    // files.
    const QString account = interp(r, "id");
    if (account.isEmpty()) {
        LOG_E("deleted account without an id: not reported\n");
        return {{}, false};
    }
    return {{getLocalIPv4String(), interp(r, "uid"), account, QStringLiteral("删除用户")}, false};
}

// Password changes and root-group grants; the event signal in every case.
Verdict changeAuthToken(const AuditRecord &r)
{
    if (interp(r, "res") != QLatin1String("success"))
        return {{}, true};
    // When the record has no id field, acct names the account instead.
    QString account = interp(r, "id");
    if (account.isEmpty())
        account = interp(r, "acct");
    const bool passwordChange = interp(r, "op") == QLatin1String("PAM:chauthtok");
    // Group texts are only looked at when the operation is not a password change, so a record can
    // never count as both.
    const bool groupChange = !passwordChange && (r.text.contains(QLatin1String("adding user to shadow group")) ||
                                                 r.text.contains(QLatin1String("changing primary group")));
    if (!passwordChange && !groupChange)
        return {{}, true};
    if (account.isEmpty()) {
        LOG_E("account change without an account name: not reported\n");
        return {{}, true};
    }
    if (passwordChange)
        return {{getLocalIPv4String(), interp(r, "uid"), account, QStringLiteral("修改用户密码信息")}, true};
    const QString group = accountfiles::primaryGroupOf(account);
    // A null group means the account was not found; it is logged and still goes on to the
    // root-membership check.
    if (group.isNull())
        LOG_E("account \"%s\" is not in %s\n", account.toUtf8().constData(),
              accountfiles::passwdPath().toLocal8Bit().constData());
    // Primary group id "0", or membership in root's group, makes this a root-group grant; any
    // other group gives no record.
    if (group == QLatin1String("0") || accountfiles::isGroupMember(kRoot, account))
        return {{getLocalIPv4String(), interp(r, "uid"), account, QStringLiteral("修改用户所属的组为root组")},
                true};
    return {{}, true};
}

} // namespace

UserFilter::UserFilter() = default;

bool UserFilter::filter(void *data)
{
    const AuditEvent *ev = static_cast<const AuditEvent *>(data);
    if (!ev || ev->records.isEmpty())
        return false;
    // The record's time is the moment the event is judged.
    const QDateTime now = QDateTime::currentDateTime();
    const AuditRecord &r = ev->records.first();
    Verdict v;
    // Any other record type keeps the default Verdict, which stores nothing and returns false.
    if (r.typeName == QLatin1String("ADD_USER"))
        v = addUser(r);
    else if (r.typeName == QLatin1String("DEL_USER"))
        v = delUser(r);
    else if (r.typeName == QLatin1String("USER_CHAUTHTOK"))
        v = changeAuthToken(r);
    if (!v.body.isEmpty()) {
        const QByteArray record = alarmRecordBytes(AlarmCodes::UserAccount, v.body, now);
        LOG_I("%s\n", record.constData());
        store(record);
    }
    return v.signal;
}
