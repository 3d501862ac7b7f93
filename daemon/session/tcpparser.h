#pragma once
// The IPv4 TCP connections one process holds open, from its descriptor
// directory and the kernel's TCP table.
#include <QList>
#include <QString>
#include <QStringList>

// One IPv4 TCP connection; the source is the client end (see getTcpLinks).
struct TcpLink
{
    QString srcIp;
    quint16 srcPort = 0;
    QString dstIp;
    quint16 dstPort = 0;
    QString state;
    QString inode;
    QString localIp; // address of the local end, whichever end is the source
};

class TcpParser
{
public:
    // pid as decimal text; the socket inodes are read now, once.
    explicit TcpParser(const QString &pid);

    // Reads the TCP table anew and returns the process's connections in the
    // order of the table.
    QList<TcpLink> getTcpLinks();
    QStringList getSocketInodes();

    static QString hexToIp(const QString &hex);
    static QString hexToPort(const QString &hex);
    static QString stateName(const QString &code);
    // First line of "<proc>/<pid>/comm", empty when it cannot be read.
    static QString readComm(const QString &pid);
    bool isLightdm();

private:
    QString tcpPath;
    QStringList socketInodes;
    QString pid;
};
