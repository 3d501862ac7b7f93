#pragma once
// Tails the audit log, parses it with libauparse in feed mode, groups the
// records into events and offers each event to the registered filters.
// Also installs the agent's audit rules through auditctl.
#include "daemon/frame/auditevent.h"
#include "daemon/frame/auditparser.h"
#include "daemon/frame/baseservice.h"
#include "daemon/frame/filtermanager.h"

#include <QHash>
#include <QMap>
#include <QString>

struct AuditTailState;

// What names one file across renames: its device and inode and, where the
// file system keeps it, its birth time (an inode number is handed to a new
// file once its old file is deleted).
struct AuditFileId
{
    quint64 dev = 0;
    quint64 ino = 0;
    qint64 bornNs = 0;
    bool operator==(const AuditFileId &o) const { return ino == o.ino && dev == o.dev && bornNs == o.bornNs; }
    bool operator!=(const AuditFileId &o) const { return !(*this == o); }
};

class AuditManager : public BaseService, public FilterManager
{
    Q_OBJECT
public:
    static const char *const kDefaultLogPath;      // "/var/log/audit/audit.log"
    static const char *const kDefaultAuditctlPath; // "/usr/sbin/auditctl"
    static constexpr qint64 kDefaultMaxReadPerPass = 64 * 1024;

    explicit AuditManager(QObject *parent = nullptr);
    // Deletes every audit rule of the host, then releases the parser.
    // The owner stops the thread and waits for it first.
    ~AuditManager() override;

    // Where the log and auditctl are; set before start.
    void setLogPath(const QString &path);
    QString logPath() const;
    void setAuditctlPath(const QString &path);
    QString auditctlPath() const;
    // Upper bound of the bytes read in one pass.
    void setMaxReadPerPass(qint64 bytes);
    // Offset of the first byte of that log not yet read in this process;
    // -1 until the log has been seen.
    static qint64 tailOffset(const QString &path);

    // ---- audit rules (run on the caller's thread) ----
    void removeAllRules();                     // auditctl -D
    void setWatchSsh(bool watch);              // -w|-W /usr/bin/ssh -p x
    void setWatch(const QString &paths);       // -w <path> -p wa, one per line
    bool addWatch(const QString &path, const QString &key); // -w <path> -p x -k <key>
    void addWatchHostCmdCall(const QString &paths);         // comma list, key HOST_CMD_CALL
    void addSyscallRule(const QString &syscall);            // -a always,exit -S <name>

signals:
    // One per event that a called filter accepted; carries no data.
    void event();

protected:
    void do_run() override;
    void do_reload() override;
    void do_stop() override;

private:
    void addRecord(const AuditRecord &record);
    void check_and_open();
    void openNextFile(AuditTailState &s, const AuditFileId &logId);
    void openAt(const QString &file, AuditTailState &s, qint64 offset, bool rotated);
    qint64 readPass();
    void feed(const char *data, qint64 size);
    void flushParser();
    void dispatchEvents();
    void closeLog();
    void saveOffset();

    AuditParser parser;
    QString path;
    QString ctlPath;
    qint64 maxRead = kDefaultMaxReadPerPass;
    int fd = -1;              // the open log (service thread only)
    AuditFileId fdId;         // the open file
    qint64 pos = 0;           // offset of the first byte not yet fed
    bool skipPartial = false; // opened at the end inside a line: skip to its end
    bool draining = false;    // the log was replaced: finish the old file first
    bool moreToRead = false;  // the last read stopped at the per-pass limit
    bool heldBack = false;    // an unfinished last line waits for its end
    int heldIdlePasses = 0;   // quiet passes it has waited so far
    static constexpr int kMaxHeldIdlePasses = 5;
    QByteArray buf;
};
