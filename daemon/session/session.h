#pragma once
// One log-in session, keyed by its audit session id (also the name of its
// systemd-logind session file). Built from the logind file and procfs.
//
// Thread safety: the registry hands one Session to several threads (audit,
// terminal, link activity, controller). What is fixed at construction (type,
// remote flag, leader, user, remote host, links) is never written again; the
// changing state (processes, terminal, time, id) sits behind the session's
// own mutex and every accessor returns a copy.
#include "daemon/session/procinfo.h"
#include "daemon/session/tcpparser.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

class Session
{
public:
    explicit Session(qint32 sessionId);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    qint32 getSessionId() const;
    void setSessionId(qint32 id);
    QString getUser() const { return user; }

    bool isSsh() const;
    bool isX11() const;
    static bool isRemoteDisplay(qint32 sessionId);
    // One value of "<logind>/<id>"; a null text when absent or unreadable.
    static QString readSessionKey(qint32 sessionId, const QString &key);

    TcpLink getLinkInfo() const;

    // Rescans procfs for the session's ssh, sshd, lightdm and bash processes.
    bool refresh();
    void setProcInfo(const ProcInfo &info);
    // Replaces the whole process map by the qualifying entries of the list.
    void setProcInfos(const QList<ProcInfo> &infos);
    bool hasProcInfo(qint32 pid) const;
    ProcInfo getProcInfo(qint32 pid) const;
    QList<ProcInfo> getProcInfos() const;
    QList<ProcInfo> getProcInfosByName(const QString &name) const;
    qint32 getMaxPidByName(const QString &name) const;
    qint32 getProcInfoCount() const;

    QString getTty();
    void setTty(const QString &tty);
    QString getTimeString() const;
    void setTimeString(const QString &text);
    // Local-time microseconds: UTC microseconds + UTC offset * 1000000.
    qint64 getTimestamp() const;
    static qint64 currentTimestamp();

    QString toString() const;

private:
    bool qualifies(const ProcInfo &info, qint32 sid) const;
    // readSessionKey that also tells whether the file could be opened.
    static QString readLogindKey(qint32 sessionId, const QString &key, bool *opened);

    mutable QMutex mutex; // guards sessionId, procs, time, tty, display
    qint32 sessionId;
    QString type;
    QString remote;
    QString remoteHost;
    QString leader;
    QString user;
    QList<TcpLink> links;
    QMap<qint32, ProcInfo> procs;
    QDateTime time;
    QString tty;
    // DISPLAY as last read while the logind file existed: logind removes the
    // file at log-out, and the display stays what it was.
    mutable QString display;
};

using SessionPtr = QSharedPointer<Session>;

// The parent pid of a process from "<proc>/<pid>/stat"; empty on failure.
QString getParentPid(const QString &pid);
