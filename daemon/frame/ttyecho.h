#pragma once
// Terminal datagram service: a terminal hook on this host sends what every
// terminal shows (echo, 127.0.0.1:6750) and what is typed at it (input,
// 127.0.0.1:6751) as UDP datagrams. This thread reads both sockets, turns the
// datagrams of known log-in sessions into records (alarm records under
// NetType_II, binary session records under NetType_I) and keeps them in its
// queue until the controller fetches them.
#include "daemon/frame/baseservice.h"
#include "daemon/frame/ttycommand.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>

class QUdpSocket;

class TTYEcho : public BaseService
{
    Q_OBJECT
public:
    static constexpr quint16 kEchoPort = 6750;
    static constexpr quint16 kInputPort = 6751;
    // Pause between attempts to bind a port that could not be bound.
    static constexpr int kBindRetryMs = 1000;
    // Terminals remembered per session for the echo records.
    static constexpr int kMaxTerminals = 1024;

    explicit TTYEcho(QObject *parent = nullptr);
    ~TTYEcho() override;

    // Datagrams are parsed only while enabled; others are read and dropped.
    void setEnabled(bool on) { enabled.store(on); }
    bool isEnabled() const { return enabled.load(); }

    // Appends a record and emits event(). Service thread only.
    void store(const QByteArray &record);
    // Takes every queued record, oldest first.
    QList<QByteArray> fetch();

    // ---- Settings for tests; call before start(). Defaults are the
    // production values. Port 0 binds any free port (see bound*Port). ----
    void setPorts(quint16 echoPort, quint16 inputPort);
    // Port each socket is bound to, 0 while it is not bound.
    quint16 boundEchoPort() const { return boundEcho.load(); }
    quint16 boundInputPort() const { return boundInput.load(); }
    // Datagrams read from both sockets so far, parsed or dropped.
    quint64 datagramsRead() const { return readCount.load(); }
    void setHomeDir(const QString &dir);
    void setHostNames(const QString &machineHostName, const QString &localHostName);

    // ---- Parsers and command extraction (service thread). ----
    void parse_input(const QByteArray &datagram);
    void parse_echo(const QByteArray &datagram);
    void updatePrompts();
    QString matchPrompt(const QString &text) const { return extractor.matchPrompt(text); }
    QString matchPromptPattern(const QString &text) const { return extractor.matchPromptPattern(text); }
    static void stripEscapes(QByteArray &data) { TtyCommandExtractor::stripEscapes(data); }
    QStringList splitCommands(const QByteArray &data, qint32 pid, qint32 kind, qint32 sid)
    {
        return extractor.splitCommands(data, pid, kind, sid);
    }
    // The current prompt patterns (a copy; safe from any thread).
    QStringList getPrompts() const;
    qint32 getTtyEchoLen() const { return ttyEchoLen.load(); }
    // Terminal the input path last named for the session (empty if none).
    QString lastTerminal(qint32 sessionId) const;

signals:
    void event();

protected:
    void do_run() override;
    void do_reload() override;
    void do_stop() override;

private:
    // A socket with its port setting and the port it is bound to.
    struct SocketSlot {
        QUdpSocket *&socket;
        const std::atomic<quint16> &port;
        std::atomic<quint16> &bound;
    };
    // The echo socket, then the input socket.
    std::array<SocketSlot, 2> sockets();
    // Reads the socket until it has been quiet for 100 ms.
    void serve(QUdpSocket *socket, bool echo);
    void rememberTerminal(qint32 sessionId, const QString &terminal);

    QList<QByteArray> queue;
    QMutex queueMutex;
    QUdpSocket *echoSocket = nullptr;
    QUdpSocket *inputSocket = nullptr;
    std::atomic_bool enabled{true};
    std::atomic<qint32> ttyEchoLen{0};

    TtyCommandExtractor extractor;
    mutable QMutex stateMutex; // guards the two members below
    QHash<qint32, QString> lastTerminals;
    QStringList prompts;

    std::atomic<quint16> echoPort{kEchoPort};
    std::atomic<quint16> inputPort{kInputPort};
    std::atomic<quint16> boundEcho{0};
    std::atomic<quint16> boundInput{0};
    std::atomic<quint64> readCount{0};
    QElapsedTimer lastBind;

    QMutex configMutex; // guards the two settings below
    QString homeDir;
    QString machineHost;
    QString localHost;
};
