#pragma once
// One daemon per host, published in its pid file ("/var/run/ovak-daemon.pid":
// the pid in decimal, nothing else), and the reload (SIGUSR1) and stop
// (SIGQUIT) requests that another process sends it.
//
// The daemon that stores its pid holds a write lock on the whole file (a
// process-owned record lock, kept until it clears the file or ends). Only
// a writer can take such a lock, and the file is the daemon's. A stored pid
// counts only when the file's lock is a write lock held by that very pid
// and that process runs the daemon's program (/proc/<pid>/exe); only such
// a pid is signalled. A start gives way to any daemon's write lock (one of
// another build or path included, and the open-file-description lock of
// earlier builds); anything else is a stale file that the start takes
// over. A stranger's lock on a stale file (any local user can hold
// a read lock on it) does not stop the start: the file is replaced by a new
// one, atomically, and the stranger keeps a lock on a file nobody uses.
//
// A record lock belongs to the process and is released when the process
// closes any descriptor of the file. Every SingleCtrl of one process
// therefore reads a file that the process holds through the holder's own
// descriptor; nothing else in the daemon opens its pid file.
#include <QString>

class SingleCtrl
{
public:
    static const char *const kDefaultPidFile;  // "/var/run/ovak-daemon.pid"

    SingleCtrl();
    // Another pid file (tests); an empty path means the default one.
    explicit SingleCtrl(const QString &pidFile);
    SingleCtrl(const SingleCtrl &) = delete;
    SingleCtrl &operator=(const SingleCtrl &) = delete;
    // Releases the lock (if held); the pid file stays on disk.
    ~SingleCtrl();

    void setPidFile(const QString &path);
    QString pidFile() const { return m_path; }

    // The daemon's program: a process counts as the daemon only while it
    // runs this file. By default: when the caller is itself the daemon
    // program (a second start), that very file; for any other caller (the
    // configuration tool), a program named "ovak-daemon". Tests name the
    // daemon binary. An empty path restores the default.
    void setDaemonProgram(const QString &path);
    // The program set, or the caller's own when it is the daemon program;
    // empty when the default goes by name.
    QString daemonProgram() const;

    // The pid stored in the file; -1 when there is none, it does not convert
    // or it is not above 0.
    int getPid();
    // Takes the file for the calling process (lock, then its pid as the
    // whole content). False, with nothing written, when a daemon holds it or
    // the file cannot be opened.
    bool store();
    // The daemon removes its file and releases it; any other caller removes
    // only a file that nobody holds.
    void clear();
    // A daemon holds the file, it is the process the file names, and it may
    // be signalled.
    bool isAlreadyRunning();
    // SIGUSR1 to the running daemon: 0 when sent, -1 otherwise (also for a
    // stale file: nothing is sent).
    int reload();
    // SIGQUIT to the running daemon; nothing when none runs (a stale file
    // names no daemon and nothing is sent).
    void stop();

    // This object holds the lock (it is the daemon's).
    bool holdsLock() const { return m_lockFd >= 0; }
    // Another daemon holds the file: a store() that failed for this reason
    // means one is running (also while it has not written its pid yet).
    bool heldByOther() const;

private:
    // The pid of the daemon holding the file's write lock; -1 when a daemon
    // whose pid cannot be told holds it; 0 when none does.
    int lockingDaemon() const;
    // The stored pid when the daemon that holds the file is that pid; else -1.
    int daemonPid() const;
    bool isDaemonProcess(int pid) const;
    // A write lock held so (see writeLockerOf) is a running daemon's.
    bool isDaemonLock(int locker) const;
    void releaseLock();

    QString m_path;
    QString m_program;  // canonical; empty: this process's own program
    int m_lockFd = -1;
};
