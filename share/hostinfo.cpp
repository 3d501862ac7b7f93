/*
 * Gathers host details for inventory and status records, mostly by running shell pipelines through
 * getTerminalOutput and by reading /etc/os-release and /proc/net/dev through HostPath entries that
 * tests can redirect. Each numbered getter (the nth sensor, medium or card) recounts its list
 * first and returns an empty string for n below 1 or above that count. The getInfo and getTemp
 * builders join a count or index with the per-item values into one blank-separated line.
 */
#include "share/hostinfo.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include "share/common.h"

namespace {

HostPath g_osReleasePath("/etc/os-release");
HostPath g_procNetDevPath("/proc/net/dev");

// The decimal value of a counting pipeline's output; 0 when it is no number.
int countOf(const QString &output)
{
    // Trims first, so "3\n" from wc gives 3; empty output or non-digit text gives 0.
    bool ok = false;
    const int n = output.trimmed().toInt(&ok, 10);
    return ok ? n : 0;
}

// A command line ending in ";echo $?" passes when it printed 0.
bool statusPasses(const QString &command)
{
    // Passes only when the trimmed output is exactly "0", so a nonzero status echoed by the
    // command fails.
    return getTerminalOutput(command).trimmed() == QLatin1String("0");
}

QByteArray readHostFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Interface names of /proc/net/dev that begin with "e" or "p", in file order.
QStringList networkCards()
{
    QStringList cards;
    const QList<QByteArray> lines = readHostFile(procNetDevPath()).split('\n');
    for (const QByteArray &line : lines) {
        // Header lines of /proc/net/dev hold no colon and are skipped; each interface line reads
        // "name: counters".
        const int colon = line.indexOf(':');
        if (colon < 0)
            continue;
        QByteArray name = line.left(colon);
        int b = 0, e = name.size();
        // Example: "  enp3s0: 1234 ..." trims to "enp3s0" and is kept; "lo" is dropped by the
        // first-letter test.
        while (b < e && (name[b] == ' ' || name[b] == '\t'))
            ++b;
        while (e > b && (name[e - 1] == ' ' || name[e - 1] == '\t'))
            --e;
        name = name.mid(b, e - b);
        if (name.startsWith('e') || name.startsWith('p'))
            cards.append(QString::fromUtf8(name));
    }
    return cards;
}

const char kSensorLines[] = "sensors | grep \"Package id\"";
const char kRemovableLines[] = "lsblk -db | awk '{if($3==1) print $4}'";

} // namespace

void setOsReleasePath(const QString &path) { g_osReleasePath.set(path); }

QString osReleasePath() { return g_osReleasePath.get(); }

void setProcNetDevPath(const QString &path) { g_procNetDevPath.set(path); }

QString procNetDevPath() { return g_procNetDevPath.get(); }

// ---- Board temperatures -------------------------------------------------

int getNumberOfMainBoardDetectionPoint()
{
    // With sensors missing or failing the count is 0, and no Package id pipeline runs.
    if (!statusPasses(QStringLiteral("sensors > /dev/null 2>&1;echo $?")))
        return 0;
    return countOf(getTerminalOutput(QLatin1String(kSensorLines) + QLatin1String(" | wc -l")));
}

QString getTempOfBoardDetectionPoint(int n)
{
    const int count = getNumberOfMainBoardDetectionPoint();
    if (n < 1 || n > count)
        return QString("");
    const QString command = QLatin1String(kSensorLines) + QStringLiteral(" | sed -n '") + QString::number(n) +
                            QStringLiteral(",1p'") +
                            QString::fromUtf8("| awk -F\"+\" '{print $2}' | awk -F\"\xc2\xb0" "C\" '{print $1}'");
    return getTerminalOutput(command).trimmed();
}

QString getTempOfBoard()
{
    const int count = getNumberOfMainBoardDetectionPoint();
    if (count <= 0)
        return QString("");
    QString result;
    // Indices in the result start at 0 while the getter counts from 1: two points give "0 <t1> 1
    // <t2>". Each point reruns the whole count pipeline.
    for (int n = 1; n <= count; ++n)
        result += QLatin1Char(' ') + QString::number(n - 1) + QLatin1Char(' ') + getTempOfBoardDetectionPoint(n);
    return result.trimmed();
}

// ---- Operating-system type ----------------------------------------------

QString getTypeOfOs()
{
    // Only the line that begins with "NAME=" counts.
    const QList<QByteArray> lines = readHostFile(osReleasePath()).split('\n');
    // Both words are checked on every NAME= line; merov wins when both match, and neither gives
    // "2".
    bool merov = false, linx = false;
    for (const QByteArray &line : lines) {
        if (!line.startsWith("NAME="))
            continue;
        const QString text = QString::fromUtf8(line);
        merov = merov || text.contains(QLatin1String("merov"), Qt::CaseInsensitive);
        linx = linx || text.contains(QLatin1String("linx"), Qt::CaseInsensitive);
    }
    if (merov)
        return QStringLiteral("1");
    if (linx)
        return QStringLiteral("0");
    return QStringLiteral("2");
}

// ---- Removable media ----------------------------------------------------

int getNumberOfRemovableMedia()
{
    // The pipeline prints the byte size of each disk whose third lsblk column is 1; wc counts
    // those lines.
    return countOf(getTerminalOutput(QLatin1String(kRemovableLines) + QLatin1String(" | wc -l")));
}

QString getCapOfRemovableMedia(int n)
{
    const int count = getNumberOfRemovableMedia();
    if (n < 1 || n > count)
        return QString("");
    const QString command = QStringLiteral("cap=$(") + QLatin1String(kRemovableLines) +
                            QStringLiteral(" | sed -n '") + QString::number(n) + QStringLiteral(",1p');") +
                            QStringLiteral("echo \"scale=0; $cap / 1024 / 1024 / 1024\" | bc");
    return getTerminalOutput(command).trimmed();
}

QString getInfoOfRemovableMedia()
{
    const int count = getNumberOfRemovableMedia();
    // The count leads even when it is 0, so a host with no media gives "0".
    QString result = QString::number(count);
    for (int n = 1; n <= count; ++n)
        result += QLatin1Char(' ') + getCapOfRemovableMedia(n);
    return result;
}

// ---- Host address on port 8800 ------------------------------------------

QString getHostName()
{
    // Only connections whose local or foreign port is 8800 count; other
    // fields that merely contain the digits (ports 18800, 48800, inodes) do not.
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QString result;
    const QStringList lines = getTerminalOutput(QStringLiteral("netstat -an")).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
        // Lines with fewer than six fields, such as headers, are skipped; fields 3, 4 and 5 are
        // the local address, the foreign address and the state.
        if (fields.size() < 6)
            continue;
        const QString &local = fields.at(3);
        const QString &foreign = fields.at(4);
        if (!local.endsWith(QLatin1String(":8800")) && !foreign.endsWith(QLatin1String(":8800")))
            continue;
        if (!fields.at(5).contains(QLatin1String("ESTABLISHED")))
            continue;
        // Later matches overwrite earlier ones, so the last established connection listed wins;
        // the address is the local text before its first colon.
        result = local.split(QLatin1Char(':')).first().trimmed();
    }
    return result.isEmpty() ? QStringLiteral("127.0.0.1") : result;
}

// ---- Network cards ------------------------------------------------------

int getNumberOfNetworkCard()
{
    return networkCards().size();
}

QString getNameOfNetworkCard(int n)
{
    const QStringList cards = networkCards();
    if (n < 1 || n > cards.size())
        return QString("");
    return cards.at(n - 1).trimmed();
}

QString getSpeedOfNetworkCard(int n)
{
    if (n < 1 || n > getNumberOfNetworkCard())
        return QString("");
    const QString name = getNameOfNetworkCard(n);
    if (name.isEmpty())
        return QStringLiteral("5");
    // The interface name goes to mii-tool as an argument, never through a
    // shell. Only the text after "<name>:" is matched, so a name such as
    // "enp10s0" is not taken for a speed of 10.
    const QString output = runProgram(QStringLiteral("mii-tool"), {name});
    const QString prefix = name + QLatin1Char(':');
    QString speedText;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        // Example: for "eth0: negotiated 100baseTx-FD" the prefix is removed, leaving " negotiated
        // 100baseTx-FD", which matches "3".
        speedText += line.startsWith(prefix) ? line.mid(prefix.size()) : line;
        speedText += QLatin1Char('\n');
    }
    static const struct
    {
        const char *text;
        const char *code;
    } speeds[] = {{"negotiated 1000", "4"}, {"negotiated 100", "3"}, {"1000", "2"}, {"100", "1"}, {"10", "0"}};
    for (const auto &s : speeds)
        if (speedText.contains(QLatin1String(s.text)))
            return QLatin1String(s.code);
    return QStringLiteral("5");
}

QString getInfoOfNetworkCard()
{
    const int count = getNumberOfNetworkCard();
    QString result = QString::number(count);
    for (int n = 1; n <= count; ++n)
        result += QLatin1Char(' ') + getNameOfNetworkCard(n) + QLatin1Char(' ') + getSpeedOfNetworkCard(n);
    return result;
}

// ---- Current user -------------------------------------------------------

QString getCurUser()
{
    const QString output = getTerminalOutput(QStringLiteral("id"));
    // id prints the user name in the first parentheses, as in "uid=0(root)"; a missing ")" gives
    // -1, which also fails the close < open test.
    const int open = output.indexOf(QLatin1Char('('));
    if (open < 0)
        return QString("");
    const int close = output.indexOf(QLatin1Char(')'));
    if (close < open)
        return QString("");
    return output.mid(open + 1, close - open - 1);
}
