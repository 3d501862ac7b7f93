/*
 * Collects memory, disk, defunct-process and port metrics. It runs shell tools through
 * getTerminalOutput, takes their output apart with the resourcemetrics functions, and stores one
 * status record per metric, or one per reported socket for ports. The local helpers split words,
 * guard the percentage against a zero total, and read /proc/<pid>/exe and /proc/<pid>/cmdline. A
 * procfs path is built only from a decimal pid. Memory and disk return false and store nothing
 * when parsing fails. Lines of defunct processes and ports that cannot be parsed are logged and
 * skipped one by one.
 */
#include "daemon/collect/resourcemetrics.h"

#include "daemon/collect/statusinfo.h"
#include "daemon/session/sessionpaths.h"
#include "share/common.h"
#include "share/gbt31992.h"
#include "share/log.h"

#include <QFile>
#include <QStringList>
#include <unistd.h>

namespace {

// A command line in procfs is at most a few MiB; more than this is cut.
constexpr qint64 kCmdlineMax = sessionpaths::kEnvironMax;
// Longest executable path taken from /proc/<pid>/exe.
constexpr size_t kExePathMax = 4096;

QStringList wordsOf(const QString &line)
{
    QStringList words;
    // Dropping empty parts makes a run of blanks act as one separator: "Mem:   7821  2034" gives
    // "Mem:", "7821", "2034".
    for (const QString &part : line.split(QLatin1Char(' ')))
        if (!part.isEmpty())
            words.append(part);
    return words;
}

QString percentOf(double used, double total, char format, int precision)
{
    // Nothing to measure is no usage, never a quotient of 0 by 0.
    if (total == 0)
        return QStringLiteral("0");
    // For example, used 2034 of 7821 in 'f' form with 0 decimals gives "26".
    return QString::number(used / total * 100.0, format, precision);
}

// Target of /proc/<pid>/exe as the link holds it; "" when the pid is not a
// plain number or the link cannot be read.
QString executableOf(const QString &pid)
{
    if (!sessionpaths::isDecimal(pid))
        return QString();
    const QByteArray link = QFile::encodeName(sessionpaths::procPath(pid, QStringLiteral("exe")));
    char buf[kExePathMax];
    // readlink writes no NUL terminator. A result that fills the whole buffer may be cut short, so
    // it is refused.
    const ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf)
        return QString();
    return QFile::decodeName(QByteArray(buf, int(n)));
}

// The raw bytes of /proc/<pid>/cmdline (arguments ended by NUL bytes); empty
// when the pid is not a plain number or the file cannot be read.
QByteArray commandLineOf(const QString &pid)
{
    QByteArray bytes;
    // readBounded reads at most kCmdlineMax bytes.
    if (!sessionpaths::isDecimal(pid) ||
        !sessionpaths::readBounded(sessionpaths::procPath(pid, QStringLiteral("cmdline")), kCmdlineMax, &bytes))
        return QByteArray();
    return bytes;
}

} // namespace

namespace resourcemetrics {

bool memoryPercent(const QString &freeOutput, QString *percent)
{
    const QStringList lines = freeOutput.split(QLatin1Char('\n'));
    if (lines.size() < 2)
        return false;
    // In the second line, the word after the "Mem:" label is the total and the one after it is the
    // used amount.
    const QStringList words = wordsOf(lines.at(1));
    if (words.size() < 3)
        return false;
    bool totalOk = false, usedOk = false;
    const double total = words.at(1).toDouble(&totalOk);
    const double used = words.at(2).toDouble(&usedOk);
    if (!totalOk || !usedOk)
        return false;
    *percent = percentOf(used, total, 'f', 0);
    return true;
}

bool diskPercent(const QString &dfOutput, QString *percent)
{
    const QStringList lines = dfOutput.split(QLatin1Char('\n'));
    qint64 total = 0, used = 0;
    bool anyLine = false;
    // Starting at 1 skips the heading. Every filesystem line is summed: 50 of 100 and 30 of 300
    // give 80 of 400, so "20".
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList words = wordsOf(lines.at(i));
        if (words.isEmpty())
            continue;
        anyLine = true;
        // A line with a single word still counts as a line but adds nothing.
        if (words.size() >= 2)
            total += words.at(1).toLongLong(); // no number: 0
        if (words.size() >= 3)
            used += words.at(2).toLongLong();
    }
    if (!anyLine)
        return false;
    *percent = percentOf(double(used), double(total), 'g', 6);
    return true;
}

bool parseDefunctLine(const QString &line, DefunctProcess *out)
{
    const QStringList words = wordsOf(line);
    if (words.size() < 8)
        return false;
    // The 8th word is the command, e.g. "[sh]" before "<defunct>".
    const QString &name = words.at(7);
    if (!sessionpaths::isDecimal(words.at(1)) || !sessionpaths::isDecimal(words.at(2)) || name.size() < 2)
        return false;
    out->pid = words.at(1);
    out->ppid = words.at(2);
    // The first and last characters are removed whatever they are.
    out->name = name.mid(1, name.size() - 2);
    return true;
}

PortLine parsePortLine(const QString &line, PortSocket *out)
{
    QString spaced = line;
    spaced.replace(QLatin1Char(':'), QLatin1Char(' '));
    const QStringList f = spaced.split(QLatin1Char(' '));
    if (f.size() < 6)
        return PortLine::Malformed;
    if (f.at(0) == QLatin1String("tcp") && f.at(5) != QLatin1String("LISTEN"))
        return PortLine::Skipped;
    QString column;
    if (f.at(5).contains(QLatin1Char('/'))) {
        out->state = QStringLiteral("none");
        column = f.at(5);
    } else {
        if (f.size() < 7)
            return PortLine::Malformed;
        out->state = f.at(5);
        column = f.at(6);
    }
    out->proto = f.at(0);
    out->localAddr = f.at(1);
    out->localPort = f.at(2);
    out->foreignAddr = f.at(3);
    out->foreignPort = f.at(4);
    out->pid = column.section(QLatin1Char('/'), 0, 0);
    return PortLine::Reported;
}

} // namespace resourcemetrics

bool StatusInfo::getMemUsage()
{
    const QString output = getTerminalOutput(QStringLiteral("free -m"));
    QString percent;
    if (!resourcemetrics::memoryPercent(output, &percent)) {
        // At most 200 characters of the output go into the log.
        LOG_E("free -m 输出无内存行, 不上报内存使用率: %s\n", output.left(200).toUtf8().constData());
        return false;
    }
    storeRecord(AlarmCodes::StatusMemory, {QStringLiteral("1"), percent + QLatin1Char('%')});
    return true;
}

bool StatusInfo::getDiskUsage()
{
    const QString output = getTerminalOutput(QStringLiteral("df -m"));
    QString percent;
    if (!resourcemetrics::diskPercent(output, &percent)) {
        LOG_E("df -m 输出无文件系统行, 不上报磁盘使用率\n");
        return false;
    }
    storeRecord(AlarmCodes::StatusDisk, {percent + QLatin1Char('%')});
    return true;
}

bool StatusInfo::getDefunctProCount()
{
    const QString output = getTerminalOutput(QStringLiteral("ps -ef | grep -w defunct| grep -v grep"));
    int count = 0;
    QString entries;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.isEmpty())
            continue;
        resourcemetrics::DefunctProcess p;
        if (!resourcemetrics::parseDefunctLine(line, &p)) {
            LOG_E("无法解析的僵尸进程行, 忽略: %s\n", line.toUtf8().constData());
            continue;
        }
        ++count;
        // Each entry is "#name pid ppid time exe ". The executable is the parent's, from ppid. Two
        // zombies give "2 #sh 41 40 ... #sh 43 40 ...".
        entries += QLatin1Char('#') + p.name + QLatin1Char(' ') + p.pid + QLatin1Char(' ') + p.ppid +
                   QLatin1Char(' ') + formatTime(now()) + QLatin1Char(' ') + executableOf(p.ppid) +
                   QLatin1Char(' ');
    }
    const QString text = count == 0 ? QStringLiteral("0") : QString::number(count) + QLatin1Char(' ') + entries;
    storeRecord(AlarmCodes::StatusZombie, {text});
    return true;
}

bool StatusInfo::getNetworkPortMonitor()
{
    QString output = getTerminalOutput(QStringLiteral(
        "netstat -natpu | grep -E 'tcp|udp' | grep -v tcp6 | grep -v udp6 | awk -F' ' '{print $1,$4,$5,$6,$7}'"));
    if (output.endsWith(QLatin1Char('\n')))
        output.chop(1);
    // Without any socket line, nothing is stored and the call fails.
    if (output.isEmpty())
        return false;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        resourcemetrics::PortSocket s;
        switch (resourcemetrics::parsePortLine(line, &s)) {
        case resourcemetrics::PortLine::Skipped:
            break;
        case resourcemetrics::PortLine::Malformed:
            LOG_E("无法解析的端口行, 忽略: %s\n", line.toUtf8().constData());
            break;
        case resourcemetrics::PortLine::Reported:
            // The command line ends the record as the kernel gives it, NUL
            // bytes included.
            storeRecord(AlarmCodes::StatusPorts,
                        {s.proto, s.localAddr, s.localPort, s.foreignAddr, s.foreignPort, s.state, s.pid, QString()},
                        false, commandLineOf(s.pid));
            break;
        }
    }
    return true;
}
