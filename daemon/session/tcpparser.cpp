/*
 * For one pid, collects the inode numbers of its socket descriptors once at construction, then on
 * each getTcpLinks call reads the kernel's IPv4 TCP table under the procfs root and keeps only
 * rows whose inode is in that set. Each kept row has its hex address and port fields turned into a
 * dotted quad and a decimal port, its state code into a name, and its two ends ordered into source
 * and destination. Descriptors opened after construction are not matched, because the inode set is
 * never refreshed. The static helpers do the conversions and read a process's comm file.
 */
#include "daemon/session/tcpparser.h"

#include "daemon/session/sessionpaths.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <cstring>
#include <unistd.h>

TcpParser::TcpParser(const QString &pid)
    : tcpPath(sessionpaths::procPath(QString(), QStringLiteral("net/tcp"))), pid(pid)
{
    socketInodes = getSocketInodes();
}

QStringList TcpParser::getSocketInodes()
{
    QStringList inodes;
    const QString dirPath = sessionpaths::procRoot() + QLatin1Char('/') + pid + QStringLiteral("/fd");
    // The pid comes from outside (a logind file, a stat file): only a plain
    // number may name a directory below the procfs root.
    if (!sessionpaths::isDecimal(pid) || !QDir(dirPath).exists()) {
        qWarning() << "Directory" << dirPath << "does not exist.";
        return inodes;
    }
    const QDir dir(dirPath);
    static const QRegularExpression re(QStringLiteral("socket:\\[(\\d+)\\]"));
    const QStringList entries =
        dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &entry : entries) {
        const QString path = dirPath + QLatin1Char('/') + entry;
        char buf[4096];
        // readlink does not terminate the text, so its return value is the length; n <= 0 covers
        // errors such as a descriptor closed after the listing.
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buf, sizeof(buf) - 1);
        if (n <= 0)
            continue;
        const QString target = QString::fromUtf8(buf, int(n));
        // For a target such as "socket:[12345]" there is no '/', so the whole text is kept and the
        // capture is "12345".
        const QString last = target.section(QLatin1Char('/'), -1);
        if (!last.startsWith(QLatin1String("socket:[")))
            continue;
        const QRegularExpressionMatch m = re.match(last);
        if (m.hasMatch())
            inodes.append(m.captured(1));
    }
    return inodes;
}

QString TcpParser::hexToIp(const QString &hex)
{
    bool ok = false;
    const uint v = hex.toUInt(&ok, 16);
    if (!ok)
        return QString();
    // The kernel prints the address as the host-order value of its bytes in
    // network order: the bytes of v in memory are the dotted quad.
    const quint32 v32 = v;
    unsigned char b[4];
    std::memcpy(b, &v32, sizeof(b));
    return QStringLiteral("%1.%2.%3.%4")
        .arg(QString::number(b[0]), QString::number(b[1]), QString::number(b[2]), QString::number(b[3]));
}

QString TcpParser::hexToPort(const QString &hex)
{
    bool ok = false;
    // For example "0016" gives "22"; a value above 0xFFFF fails and gives an empty string.
    const ushort v = hex.toUShort(&ok, 16);
    return ok ? QString::number(v) : QString();
}

QString TcpParser::stateName(const QString &code)
{
    static const QHash<QString, QString> names = {
        {QStringLiteral("01"), QStringLiteral("ESTABLISHED")}, {QStringLiteral("02"), QStringLiteral("SYN_SENT")},
        {QStringLiteral("03"), QStringLiteral("SYN_RECV")},    {QStringLiteral("04"), QStringLiteral("FIN_WAIT1")},
        {QStringLiteral("05"), QStringLiteral("FIN_WAIT2")},   {QStringLiteral("06"), QStringLiteral("TIME_WAIT")},
        {QStringLiteral("07"), QStringLiteral("CLOSE")},       {QStringLiteral("08"), QStringLiteral("CLOSE_WAIT")},
        {QStringLiteral("09"), QStringLiteral("LAST_ACK")},    {QStringLiteral("0A"), QStringLiteral("LISTEN")},
        {QStringLiteral("0B"), QStringLiteral("CLOSING")},     {QStringLiteral("0C"), QStringLiteral("NEW_SYN_RECV")},
    };
    // Upper-casing lets "0a" match "0A"; any code not in the table maps to "UNKNOWN".
    return names.value(code.toUpper(), QStringLiteral("UNKNOWN"));
}

QString TcpParser::readComm(const QString &pid)
{
    // Rejecting a non-numeric pid before the path is built keeps text such as "../x" from naming a
    // path outside the pid directories.
    if (!sessionpaths::isDecimal(pid))
        return QString();
    QFile f(sessionpaths::procPath(pid, QStringLiteral("comm")));
    if (!f.exists() || !f.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QByteArray line;
    // Only the first line is taken, without its newline, so "lightdm\n" compares equal to
    // "lightdm"; an empty or unreadable file gives an empty string.
    sessionpaths::readLineBounded(f, int(sessionpaths::kCommMax), &line);
    return QString::fromUtf8(line);
}

bool TcpParser::isLightdm()
{
    return readComm(pid) == QLatin1String("lightdm");
}

QList<TcpLink> TcpParser::getTcpLinks()
{
    QList<TcpLink> links;
    QFile f(tcpPath);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qWarning() << "Unable to open file:" << tcpPath;
        return links;
    }
    static const QRegularExpression ws(QStringLiteral("\\s+"));
    // A hash set gives constant-time inode checks for each table row.
    const QSet<QString> inodes(socketInodes.cbegin(), socketInodes.cend());
    QByteArray raw;
    // The first line holds column titles and is discarded.
    sessionpaths::readLineBounded(f, sessionpaths::kLineMax, &raw); // column header
    while (sessionpaths::readLineBounded(f, sessionpaths::kLineMax, &raw)) {
        // Skipping empty parts stops leading padding from shifting columns: 1 is the local end, 2
        // the remote end, 3 the state and 9 the inode, so rows with fewer than 11 fields are
        // ignored.
        const QStringList parts = QString::fromLatin1(raw).split(ws, Qt::SkipEmptyParts);
        if (parts.size() < 11)
            continue;
        const QStringList local = parts.at(1).split(QLatin1Char(':'), Qt::KeepEmptyParts);
        const QStringList remote = parts.at(2).split(QLatin1Char(':'), Qt::KeepEmptyParts);
        // An end without exactly one ':' between address and port is not
        // a table line we understand.
        if (local.size() != 2 || remote.size() != 2)
            continue;
        const QString inode = parts.at(9);
        if (!inodes.contains(inode))
            continue;
        const QString localIp = hexToIp(local.at(0));
        // An unparsable port gives an empty string, which toUShort turns into 0.
        const quint16 localPort = quint16(hexToPort(local.at(1)).toUShort());
        const QString remoteIp = hexToIp(remote.at(0));
        const quint16 remotePort = quint16(hexToPort(remote.at(1)).toUShort());

        TcpLink link;
        link.state = stateName(parts.at(3));
        link.inode = inode;
        link.localIp = localIp;
        // The lower port is taken as the serving end; lightdm's connections
        // always have the remote end as the source.
        if (isLightdm() || localPort < remotePort) {
            link.srcIp = remoteIp;
            link.srcPort = remotePort;
            link.dstIp = localIp;
            link.dstPort = localPort;
        } else {
            link.srcIp = localIp;
            link.srcPort = localPort;
            link.dstIp = remoteIp;
            link.dstPort = remotePort;
        }
        links.append(link);
    }
    return links;
}
