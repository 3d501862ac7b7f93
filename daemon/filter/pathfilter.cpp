/*
 * Keeps the configured critical files as CriticalFile items and checks audit PATH records against
 * them. Each item holds a root entry with the inode it had when read and, for a directory, its
 * direct entries plus children added later. filter() pairs each PATH record with the SYSCALL
 * record before it, and checkPathRecord() does the rest: it tests the inode, resolves the path,
 * drops an immediate repeat through the process-wide last record, updates children on CREATE or
 * DELETE and stores one alarm record. `mutex` guards `items`: the public list calls take it, and
 * the *Locked helpers and adoptReplacedRoot() expect the caller to hold it. The last record has
 * its own lock, `lastMutex`.
 */
#include "daemon/filter/pathfilter.h"

#include "share/common.h"
#include "share/gbt31992.h"
#include "share/log.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStringList>

#include <sys/stat.h>

namespace {

const QString kSyscall = QStringLiteral("SYSCALL");
const QString kExecve = QStringLiteral("EXECVE");
const QString kPath = QStringLiteral("PATH");

// The direct entries of a directory: directories and files, without "." and
// "..", names starting with a dot or special files.
QStringList listEntries(const QString &dir)
{
    // Leaving out QDir::Hidden drops names that start with a dot, and leaving out QDir::System
    // drops special files. The names come back bare, so they are joined to dir below; for example
    // "/etc/ssh" and "sshd_config" give "/etc/ssh/sshd_config".
    const QStringList names = QDir(dir).entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
    QStringList paths;
    paths.reserve(names.size());
    for (const QString &n : names)
        paths.append(dir + QLatin1Char('/') + n);
    return paths;
}

bool isDirNow(const QString &path)
{
    // The file system is asked now rather than the stored entry, so a root that has since become a
    // directory is still listed.
    return !path.isEmpty() && QFileInfo(path).isDir();
}

QString interpOf(const AuditRecord &record, const char *name)
{
    return record.field(QString::fromLatin1(name)).interp;
}

// A number read from empty or non-numeric text is 0.
quint64 numberOf(const AuditRecord &record, const char *name)
{
    bool ok = false;
    // Text such as "-1" or "12a" fails the base-10 parse, and the function then returns 0.
    const quint64 n = interpOf(record, name).toULongLong(&ok, 10);
    return ok ? n : 0;
}

// The item of a configured path; false (with a log line for a missing path)
// when the path gives none.
bool makeItem(const QString &path, CriticalFile *item)
{
    if (path.isEmpty())
        return false;
    *item = CriticalFile(path);
    // The constructor leaves the root empty when the path does not exist, so isValid() is false.
    if (!item->isValid()) {
        LOG_I("critical file %s does not exist, not watched\n", path.toUtf8().constData());
        return false;
    }
    return true;
}

// The permission bits of a file (st_mode & 07777); false when it cannot be
// examined.
bool permissionBits(const QString &path, uint *bits)
{
    struct stat st;
    // stat() follows symbolic links, so the bits are those of the target.
    if (path.isEmpty() || ::stat(path.toUtf8().constData(), &st) != 0)
        return false;
    *bits = uint(st.st_mode & 07777);
    return true;
}

QMutex lastMutex;
// A single record for the whole process, reached only with lastMutex held.
PathFilter::LastPathRecord &lastRef()
{
    static PathFilter::LastPathRecord last;
    return last;
}

} // namespace

// ---- FileEntry / CriticalFile ----------------------------------------------

FileEntry::FileEntry(const QString &p) : path(p), inode(get_inode(p))
{
}

CriticalFile::CriticalFile(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return;
    root = FileEntry(path);
    if (info.isDir()) {
        // Children are the entries present at construction; entries created later are found only
        // through addChild() or the live listing in the lookups below.
        for (const QString &entry : listEntries(path))
            children.append(FileEntry(entry));
    }
}

// The search runs in three stages: the root, then the stored children, then a fresh listing whose
// entries each have their inode read. A directory entry created since the item was built is
// therefore still found.
QString CriticalFile::pathOfInode(quint64 inode) const
{
    if (root.inode == inode)
        return root.path;
    for (const FileEntry &c : children)
        if (c.inode == inode)
            return c.path;
    if (isDirNow(root.path)) {
        for (const QString &entry : listEntries(root.path))
            if (get_inode(entry) == inode)
                return entry;
    }
    return QString();
}

bool CriticalFile::containsInode(quint64 inode) const
{
    for (const FileEntry &c : children)
        if (c.inode == inode)
            return true;
    if (isDirNow(root.path)) {
        for (const QString &entry : listEntries(root.path))
            if (get_inode(entry) == inode)
                return true;
    }
    return false;
}

bool CriticalFile::matches(quint64 inode, const QString &name) const
{
    // Without a root every name would pass the prefix test below, and the
    // item would hide every item after it.
    if (!isValid())
        return false;
    if (inode == root.inode)
        return true;
    if (containsInode(inode))
        return true;
    // This is only a prefix test. A root "/etc/passwd" also passes for the name "/etc/passwd-". An
    // empty name never passes while the root is set.
    return name.startsWith(root.path);
}

bool CriticalFile::addChild(const QString &name)
{
    if (name.isEmpty())
        return false;
    // FileEntry reads the inode now, so an object that is already gone gets inode 0. A name added
    // twice gives two children.
    const QString path = name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("%1/%2").arg(root.path, name);
    children.append(FileEntry(path));
    return true;
}

bool CriticalFile::removeChild(quint64 inode)
{
    // Only the first match is removed; a duplicate child with the same inode stays.
    for (int i = 0; i < children.size(); ++i) {
        if (children.at(i).inode == inode) {
            children.removeAt(i);
            return true;
        }
    }
    return false;
}

// ---- PathFilter: the list --------------------------------------------------

PathFilter::PathFilter() = default;
PathFilter::~PathFilter() = default;

void PathFilter::setList(const QString &text)
{
    // Built aside (listing directories takes time) and swapped in under the
    // lock, so a running analysis never sees a half-built list.
    QList<CriticalFile> fresh;
    if (!text.isEmpty()) {
        // split() keeps empty parts, which the isEmpty test below skips.
        for (QString line : text.split(QLatin1Char('\n'))) {
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            if (line.isEmpty())
                continue;
            // Only one slash is removed, so "/etc/" becomes "/etc". A line of just "/" becomes
            // empty and gives no item.
            if (line.endsWith(QLatin1Char('/')))
                line.chop(1);
            CriticalFile item;
            if (makeItem(line, &item))
                fresh.append(item);
        }
    }
    QList<CriticalFile> old;
    {
        QMutexLocker l(&mutex);
        old.swap(items);
        items.swap(fresh);
    }
    // `old` is freed here, outside the lock.
}

// As in setList(), the item (with any directory listing) is built before the lock is taken. An
// existing item for the same path is not checked for.
void PathFilter::add_item(const QString &path)
{
    CriticalFile item;
    if (!makeItem(path, &item))
        return;
    QMutexLocker l(&mutex);
    items.append(item);
}

bool PathFilter::delItem(const QString &)
{
    return false;
}

bool PathFilter::isWatched(quint64 inode, const QString &name)
{
    QMutexLocker l(&mutex);
    return isWatchedLocked(inode, name);
}

QString PathFilter::pathOfInode(quint64 inode)
{
    QMutexLocker l(&mutex);
    return pathOfInodeLocked(inode);
}

bool PathFilter::addCreated(const QString &path)
{
    QMutexLocker l(&mutex);
    return addCreatedLocked(path);
}

bool PathFilter::removeInode(quint64 inode)
{
    QMutexLocker l(&mutex);
    return removeInodeLocked(inode);
}

QStringList PathFilter::roots() const
{
    QMutexLocker l(&mutex);
    QStringList out;
    for (const CriticalFile &item : items)
        out.append(item.root.path);
    return out;
}

// Returns a copy of the first item whose root path is equal to the text.
CriticalFile PathFilter::item(const QString &rootPath) const
{
    QMutexLocker l(&mutex);
    for (const CriticalFile &item : items)
        if (item.root.path == rootPath)
            return item;
    return CriticalFile();
}

bool PathFilter::isWatchedLocked(quint64 inode, const QString &name) const
{
    // Stops at the first item that matches. Because of the name prefix test, a name can make this
    // true even when no item knows the inode.
    for (const CriticalFile &item : items)
        if (item.matches(inode, name))
            return true;
    return false;
}

QString PathFilter::pathOfInodeLocked(quint64 inode) const
{
    for (const CriticalFile &item : items)
        if (item.matches(inode, QString()))
            return item.pathOfInode(inode);
    return QString();
}

// The parent directory is matched by its current inode, not by its text. For example,
// "/etc/ssh/new" gives dir "/etc/ssh" and name "new", and the item whose root now has that
// directory's inode gets the child "/etc/ssh/new". A parent that does not exist, or that is no
// item's root, gives false.
bool PathFilter::addCreatedLocked(const QString &path)
{
    const QFileInfo info(path);
    const QString dir = info.path();
    const QString name = info.fileName();
    if (!QFileInfo::exists(dir))
        return false;
    const quint64 dirInode = get_inode(dir);
    for (CriticalFile &item : items) {
        if (item.isValid() && get_inode(item.root.path) == dirInode)
            return item.addChild(name);
    }
    return false;
}

bool PathFilter::removeInodeLocked(quint64 inode)
{
    for (CriticalFile &item : items)
        if (item.removeChild(inode))
            return true;
    return false;
}

// Runs with `mutex` held (see checkPathRecord). Inode 0, which is what an unreadable inode field
// gives, is ignored. For example, if "/etc/hosts" was stored with inode 1000 and a rename puts
// inode 4242 under that name, the CREATE record for 4242 sets root.inode to 4242, so later records
// match. Children are not listed again.
void PathFilter::adoptReplacedRoot(quint64 inode)
{
    if (inode == 0)
        return;
    for (CriticalFile &item : items) {
        if (!item.isValid() || item.root.inode == inode)
            continue;
        if (get_inode(item.root.path) == inode) {
            LOG_D("critical file %s replaced, inode %llu -> %llu\n", item.root.path.toUtf8().constData(),
                  static_cast<unsigned long long>(item.root.inode), static_cast<unsigned long long>(inode));
            item.root.inode = inode;
        }
    }
}

// ---- PathFilter: the analysis ----------------------------------------------

QString PathFilter::permissionText(const QString &path)
{
    uint bits = 0;
    if (!permissionBits(path, &bits))
        return QStringLiteral("0");
    // The arguments are field width 3, base 8 and fill '0'. For example 0644 gives "644", 04755
    // gives "4755" and 05 gives "005".
    return QStringLiteral("%1").arg(bits, 3, 8, QLatin1Char('0'));
}

PathFilter::LastPathRecord PathFilter::lastPathRecord()
{
    // Returns a copy taken under the lock.
    QMutexLocker l(&lastMutex);
    return lastRef();
}

bool PathFilter::filter(void *data)
{
    const AuditEvent *ev = static_cast<const AuditEvent *>(data);
    if (!ev)
        return false;
    AuditRecord syscall;
    bool open = false;
    bool stored = false;
    // A SYSCALL record opens a group and an EXECVE record closes it. PATH records after an EXECVE
    // are skipped until the next SYSCALL, and each PATH record is checked with the latest SYSCALL
    // record.
    for (const AuditRecord &r : ev->records) {
        if (r.typeName == kSyscall) {
            syscall = r;
            open = true;
        } else if (r.typeName == kExecve) {
            open = false;
        } else if (r.typeName == kPath && open) {
            if (checkPathRecord(r, syscall))
                stored = true;
        }
    }
    return stored;
}

bool PathFilter::checkPathRecord(AuditRecord path, AuditRecord syscall)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QString user = interpOf(syscall, "uid");
    const quint64 pid = numberOf(syscall, "pid");
    const QString name = interpOf(path, "name");
    const quint64 inode = numberOf(path, "inode");
    // This is the raw mode, for example "0100644"; its last three characters ("644") go into the
    // report as the audited mode.
    const QString rawMode = path.field(QStringLiteral("mode")).value;
    const QString auditMode = rawMode.right(3);
    QString nametype = interpOf(path, "nametype");
    if (nametype.isEmpty())
        nametype = interpOf(path, "objtype");
    const QString host = getLocalIPv4String();

    QMutexLocker l(&mutex);
    // The root is adopted before the watched test, so a replaced root is recognised in this same
    // record.
    if (nametype == QLatin1String("CREATE"))
        adoptReplacedRoot(inode);
    if (!isWatchedLocked(inode, name))
        return false;
    const QString found = pathOfInodeLocked(inode);
    // A name that passed only the prefix test, with an inode no item knows, ends here without a
    // record.
    if (found.isEmpty())
        return false;
    {
        // The lock order is `mutex`, then `lastMutex`; any code that takes both must keep that
        // order.
        QMutexLocker last(&lastMutex);
        LastPathRecord &lr = lastRef();
        // A record is dropped only when it repeats the last record to reach this point. For
        // example, a second PATH record for the same inode from the same pid with the same
        // nametype is dropped. The last record is updated before the nametype is checked, so a
        // record with an unlisted nametype still replaces it.
        if (lr.inode == inode && lr.pid == pid && lr.nametype == nametype)
            return false;
        lr.inode = inode;
        lr.pid = pid;
        lr.nametype = nametype;
    }

    // The fields are host, user, path, then an action number and two mode texts: CREATE gives 0,
    // PARENT gives 1, DELETE gives 2, NORMAL gives 1 when the permissions are unchanged and 3 when
    // they differ.
    QStringList fields{host, user, found};
    if (nametype == QLatin1String("CREATE")) {
        addCreatedLocked(found);
        fields << QStringLiteral("0") << QStringLiteral("0") << QStringLiteral("0");
    } else if (nametype == QLatin1String("PARENT")) {
        fields << QStringLiteral("1") << QStringLiteral("0") << QStringLiteral("0");
    } else if (nametype == QLatin1String("DELETE")) {
        // Only a child is removed; a deleted root keeps its item.
        removeInodeLocked(inode);
        fields << QStringLiteral("2") << QStringLiteral("0") << QStringLiteral("0");
    } else if (nametype == QLatin1String("NORMAL")) {
        // Compared as mode bits, not as text: "44" and "044" are the same
        // permissions, and a set-id bit is not lost in a three-digit text.
        uint bits = 0;
        const bool examined = permissionBits(found, &bits);
        bool auditOk = false;
        // For example, raw "0100644" parsed in octal and masked gives 0644. A file that is now
        // 0600 then gives the fields "3", "644", "600". A file that cannot be examined gives "3"
        // with the current mode "0".
        const uint auditBits = rawMode.toUInt(&auditOk, 8) & 07777;
        if (examined && auditOk && auditBits == bits)
            fields << QStringLiteral("1") << QStringLiteral("0") << QStringLiteral("0");
        else
            fields << QStringLiteral("3") << auditMode << permissionText(found);
    } else {
        // Any other nametype stores nothing.
        return false;
    }
    store(alarmRecordBytes(AlarmCodes::CriticalFile, fields, now));
    return true;
}
