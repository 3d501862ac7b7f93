#pragma once
// One running process as procfs shows it: pid, audit session id, command name
// and environment. The object reads procfs when it is built (and on load())
// and afterwards answers from what it read. Plain value type.
#include <QMap>
#include <QString>
#include <QStringList>

class ProcInfo
{
public:
    ProcInfo() = default;
    ProcInfo(qint32 pid, const QStringList &allowedNames, bool requireSession);

    // Re-reads comm, environ and sessionid and sets the valid flag.
    void load();

    bool isValid() const { return valid; }
    qint32 getPid() const { return pid; }
    qint32 getSessionId() const { return sessionId; }
    QString getName() const { return name; }
    QString getEnv(const QString &key) const { return environ.value(key); }
    bool hasDisplay() const { return !getEnv(QStringLiteral("DISPLAY")).isEmpty(); }
    bool isSshProcess() const { return name == QLatin1String("sshd") || name == QLatin1String("ssh"); }
    QStringList envKeys() const { return environ.keys(); }
    QString toString() const;

private:
    bool readComm();
    bool readEnviron();
    qint32 readSessionId() const;

    qint32 sessionId = -1;
    qint32 pid = -1;
    bool valid = false;
    bool requireSession = false;
    QString name;
    QStringList allowedNames;
    QMap<QString, QString> environ;
};
