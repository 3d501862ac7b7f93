#pragma once
// Socket table source: reads the host's IPv4 TCP and UDP sockets once a
// second and offers the whole table to the registered filters.

#include <QList>
#include <QMutex>
#include <QString>

#include "daemon/frame/baseservice.h"
#include "daemon/frame/filtermanager.h"

// One socket of the host as the socket table lists it.
struct LinkInfo
{
    QString pid;
    QString program;
    QString proto;
    QString localAddr;
    QString foreignAddr;
    quint16 localPort = 0;
    quint16 foreignPort = 0;
    QString state;
};

class NetManager : public BaseService, public FilterManager
{
    Q_OBJECT
public:
    // The socket-table command run through the shell; it carries no outside text.
    static const char *const defaultCommand;

    explicit NetManager(QObject *parent = nullptr);
    ~NetManager() override;

    // Runs the socket-table command and parses its output.
    QList<LinkInfo> pollConnections();

    // Parses the printed table: one line per socket with the protocol, the
    // local and foreign address, the state column and the process field.
    static QList<LinkInfo> parseConnections(const QString &output);

    // The command line (tests point it at a fake table).
    void setCommand(const QString &command);
    QString command() const;

signals:
    void event();

protected:
    void do_run() override;
    void do_reload() override;
    void do_stop() override;

private:
    mutable QMutex commandMutex;
    QString commandLine;
};
