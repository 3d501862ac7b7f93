/*
 * Answers account questions by reading the password and group files on each call. The two paths
 * live in function-local statics, which the setters replace, and an empty path brings the default
 * back. readEntries() reads at most the size limit and drops a line cut by that limit, along with
 * blank lines and '#' lines, and splits the rest at ':'. The lookups then match fields by
 * position: 0 is the name, 2 the numeric id and 3 the primary group in the password file or the
 * member list in the group file.
 */
#include "daemon/filter/accountfiles.h"

#include "daemon/session/sessionpaths.h"
#include "share/common.h"
#include "share/log.h"

#include <QByteArray>
#include <QList>

namespace accountfiles {

namespace {

const char kDefaultPasswd[] = "/etc/passwd";
const char kDefaultGroup[] = "/etc/group";

HostPath &passwdRef()
{
    static HostPath p(kDefaultPasswd);
    return p;
}

HostPath &groupRef()
{
    static HostPath p(kDefaultGroup);
    return p;
}

// The complete lines of an account file, each split at ':'. False when the
// file cannot be read. A file over the size limit keeps its whole lines up
// to the limit.
bool readEntries(const QString &path, QList<QList<QByteArray>> *entries)
{
    entries->clear();
    QByteArray bytes;
    bool truncated = false;
    // The read is bounded so that a huge file cannot grow memory past kMaxFileBytes.
    if (!sessionpaths::readBounded(path, kMaxFileBytes, &bytes, &truncated)) {
        LOG_E("account file %s cannot be read\n", path.toLocal8Bit().constData());
        return false;
    }
    if (truncated) {
        LOG_E("account file %s is larger than %lld bytes: the rest is not looked at\n",
              path.toLocal8Bit().constData(), static_cast<long long>(kMaxFileBytes));
        const int lastEnd = bytes.lastIndexOf('\n');
        // Truncating at the last newline drops the incomplete final line; with no newline at all,
        // nothing is kept.
        bytes.truncate(lastEnd < 0 ? 0 : lastEnd); // a cut line is no entry
    }
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        entries->append(line.split(':'));
    }
    return true;
}

// A plain decimal id as a number; false for anything else (signs, blanks,
// more digits than an id can have).
bool decimalId(const QString &text, quint64 *value)
{
    // 19 digits is the most a decimal string can have and still always fit in 64 bits, so the
    // conversion cannot overflow.
    if (!sessionpaths::isDecimal(text) || text.size() > 19)
        return false;
    bool ok = false;
    *value = text.toULongLong(&ok, 10);
    return ok;
}

} // namespace

QString passwdPath()
{
    return passwdRef().get();
}

void setPasswdPath(const QString &path)
{
    // An empty path restores the default instead of leaving no file to read.
    passwdRef().set(path.isEmpty() ? QString::fromLatin1(kDefaultPasswd) : path);
}

QString groupPath()
{
    return groupRef().get();
}

void setGroupPath(const QString &path)
{
    groupRef().set(path.isEmpty() ? QString::fromLatin1(kDefaultGroup) : path);
}

QString nameByUid(const QString &uid)
{
    quint64 wanted = 0;
    // Leading zeros are accepted, so "0007" finds id 7.
    if (!decimalId(uid, &wanted))
        return QString();
    QList<QList<QByteArray>> entries;
    if (!readEntries(passwdPath(), &entries))
        return QString();
    QString name;
    for (const QList<QByteArray> &e : entries) {
        quint64 id = 0;
        // Lines with fewer than four fields, no name or an id that is not plain decimal are passed
        // over.
        if (e.size() < 4 || e.at(0).isEmpty() || !decimalId(QString::fromLatin1(e.at(2)), &id) || id != wanted)
            continue;
        // The loop does not stop at a match, so when several lines share an id the last one's name
        // is returned.
        name = QString::fromUtf8(e.at(0));
    }
    return name;
}

QString primaryGroupOf(const QString &account)
{
    if (account.isEmpty())
        return QString();
    QList<QList<QByteArray>> entries;
    if (!readEntries(passwdPath(), &entries))
        return QString();
    const QByteArray name = account.toUtf8();
    for (const QList<QByteArray> &e : entries) {
        // The first line with the name wins, and the group is returned as its text without being
        // checked as a number.
        if (e.size() >= 4 && e.at(0) == name)
            return QString::fromUtf8(e.at(3));
    }
    return QString();
}

bool isGroupMember(const QString &group, const QString &account)
{
    if (group.isEmpty() || account.isEmpty())
        return false;
    QList<QList<QByteArray>> entries;
    if (!readEntries(groupPath(), &entries))
        return false;
    const QByteArray groupName = group.toUtf8();
    const QByteArray name = account.toUtf8();
    for (const QList<QByteArray> &e : entries) {
        if (e.size() < 4 || e.at(0) != groupName)
            continue;
        // Only the listed members are checked; an account whose primary group this is but which is
        // not listed gives false.
        for (const QByteArray &member : e.at(3).split(',')) {
            if (member == name)
                return true;
        }
    }
    return false;
}

} // namespace accountfiles
