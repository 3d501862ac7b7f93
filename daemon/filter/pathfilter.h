#pragma once
// Critical-file filter: the configured files and directories (one path per
// line), known by inode number, and the analysis of the PATH records of the
// audit events that touch them. A created, modified, deleted or re-permissioned
// critical file becomes one alarm record (category 5, code 34).
//
// An audit PATH record names the object by inode; the model answers by inode
// whether the object is watched, what its path is, and which watched
// directory a created or deleted object belongs to. Names only pre-test.
#include "daemon/frame/auditevent.h"
#include "daemon/frame/filter.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

// One file-system object and the inode it had when the entry was made.
struct FileEntry {
    FileEntry() = default;
    // Stores the path and reads its inode now (0 when it cannot be examined).
    explicit FileEntry(const QString &path);

    QString path;
    quint64 inode = 0;
};

// One configured item: the path itself and, for a directory, its direct
// entries (directories and files, no names starting with a dot, no special
// files), followed by the entries added since.
class CriticalFile
{
public:
    CriticalFile() = default;
    // A path that does not exist gives an item with an empty root (isValid()
    // false); a directory lists its entries now.
    explicit CriticalFile(const QString &path);

    bool isValid() const { return !root.path.isEmpty(); }

    // The path of the root, of a child or of a current entry of the
    // directory with that inode; empty text when there is none.
    QString pathOfInode(quint64 inode) const;
    // Whether a child or a current entry of the directory has the inode (the
    // root itself is not looked at).
    bool containsInode(quint64 inode) const;
    // The root's inode, a child's or a current entry's; or the name starts
    // with the root path. An item without a root matches nothing.
    bool matches(quint64 inode, const QString &name) const;
    // Appends "<root>/<name>" (a name starting with "/" as it is) with its
    // inode read now; false for an empty name.
    bool addChild(const QString &name);
    // Removes the first child with that inode.
    bool removeChild(quint64 inode);

    FileEntry root;
    QList<FileEntry> children;
};

class PathFilter : public Filter
{
public:
    PathFilter();
    ~PathFilter();

    // ---- the list; safe against a filter() running on the audit thread ----

    // Replaces the list by the lines of the text: empty lines are skipped, a
    // trailing "\r" (CRLF file) and then one trailing "/" are removed.
    void setList(const QString &text);
    // Appends one item. An empty path, or one that does not exist, is
    // skipped (the latter with a log line).
    void add_item(const QString &path);
    // No effect; always false.
    bool delItem(const QString &path);
    bool isWatched(quint64 inode, const QString &name);
    QString pathOfInode(quint64 inode);
    // Appends a created object to the item whose root is its directory.
    bool addCreated(const QString &path);
    // Removes the first child with that inode from the first item having one.
    bool removeInode(quint64 inode);
    // The roots of the items, in list order.
    QStringList roots() const;
    // The item of that root path; a default item when there is none.
    CriticalFile item(const QString &rootPath) const;

    // ---- audit analysis ----

    // Takes an AuditEvent* (or null). Analyses every PATH record of a group
    // that a SYSCALL record opened and no EXECVE record closed; true when at
    // least one record was stored.
    bool filter(void *data) override;
    // Analyses one PATH record with the SYSCALL record of its group; true
    // when a record was stored.
    bool checkPathRecord(AuditRecord path, AuditRecord syscall);

    // The permission text of a file: its permission bits (st_mode & 07777)
    // in octal, at least three digits; "0" when it cannot be examined.
    static QString permissionText(const QString &path);

    // The last analysed (inode, pid, nametype), shared by every PathFilter
    // of the process and never cleared: an immediate repeat is not reported.
    struct LastPathRecord {
        quint64 inode = 0;
        quint64 pid = 0;
        QString nametype;
    };
    static LastPathRecord lastPathRecord();

private:
    // The same operations, with `mutex` held by the caller.
    bool isWatchedLocked(quint64 inode, const QString &name) const;
    QString pathOfInodeLocked(quint64 inode) const;
    bool addCreatedLocked(const QString &path);
    bool removeInodeLocked(quint64 inode);
    // A root replaced by another object under its name (a file rewritten by
    // rename): the item takes the created object's inode.
    void adoptReplacedRoot(quint64 inode);

    mutable QMutex mutex; // guards `items`
    QList<CriticalFile> items;
};
