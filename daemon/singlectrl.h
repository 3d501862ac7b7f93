#pragma once
// One daemon per host, published in its pid file ("/var/run/ovak-daemon.pid":
// the pid in decimal, nothing else), and the reload (SIGUSR1) and stop
// (SIGQUIT) requests that another process sends it.
//
// The daemon that stores its pid also holds a lock on the file (an open
// file description lock, kept until it clears the file or ends). A pid
// counts only while that lock is held: a stale file, a file whose pid was
// reused by another program, and a pid of 0 or below are never signalled,
// and a second daemon cannot take the file while the first one runs.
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

    // The pid stored in the file; -1 when there is none, it does not convert
    // or it is not above 0.
    int getPid();
    // Takes the file for the calling process (lock, then its pid as the
    // whole content). False, with nothing written, when another live daemon
    // holds it or the file cannot be opened.
    bool store();
    // The daemon removes its file and releases it; any other caller removes
    // only a file that no daemon holds.
    void clear();
    // A daemon holds the file and the pid it stores may be signalled.
    bool isAlreadyRunning();
    // SIGUSR1 to the running daemon: 0 when sent, -1 otherwise.
    int reload();
    // SIGQUIT to the running daemon; nothing when none runs.
    void stop();

    // This object holds the lock (it is the daemon's).
    bool holdsLock() const { return m_lockFd >= 0; }
    // Another daemon holds the file: a store() that failed for this reason
    // means one is running (also while it has not written its pid yet).
    bool heldByOther() const;

private:
    // Some open file description holds the daemon's lock on the file.
    bool lockedByDaemon() const;
    // The stored pid while a daemon holds the file and it may be signalled; else -1.
    int daemonPid();
    void releaseLock();

    QString m_path;
    int m_lockFd = -1;
};
