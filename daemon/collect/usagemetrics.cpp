#include "daemon/collect/usagemetrics.h"

#include "daemon/collect/statusinfo.h"
#include "daemon/session/sessionpaths.h"
#include "share/common.h"
#include "share/gbt31992.h"
#include "share/hostinfo.h"
#include "share/log.h"

#include <QFile>
#include <QNetworkInterface>
#include <QStringList>
#include <QThread>

namespace {

// Longest first line of /proc/stat taken (a few hundred bytes in practice).
constexpr qint64 kStatLineMax = 64 * 1024;
// Most of /proc/net/dev that is read (about 120 bytes per interface).
constexpr qint64 kNetDevMax = 4 * 1024 * 1024;
// Received bytes are the 1st counter of an interface line, transmitted the 9th.
constexpr int kRxField = 1;
constexpr int kTxField = 9;

// The first line of the file as text (up to a NUL, line feed kept); false
// with the file's error text when it cannot be opened.
bool readFirstLine(const QString &path, QString *line, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = f.errorString();
        return false;
    }
    QByteArray bytes = f.readLine(kStatLineMax);
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    *line = QString::fromUtf8(bytes);
    return true;
}

} // namespace

namespace usagemetrics {

QString cpuUsageText(const QString &first, const QString &second)
{
    const QStringList a = first.split(QLatin1Char(' '));
    const QStringList b = second.split(QLatin1Char(' '));
    quint64 total = 0;
    quint64 idle = 0;
    if (a.size() >= 3) {
        // Only indexes that both samples have.
        const int last = qMin(a.size(), b.size());
        for (int i = 2; i < last; ++i) {
            const quint64 d = b.at(i).trimmed().toULongLong() - a.at(i).trimmed().toULongLong();
            total += d;
            if (i == 5)
                idle = d;
        }
    }
    // Two identical samples: nothing happened, which is no usage rather than
    // a quotient of 0 by 0.
    const double usage = total == 0 ? 0.0 : (1.0 - double(idle) / double(total)) * 100.0;
    return QString::number(usage, 'f', 2);
}

QString linkState(const QString &name)
{
    const QNetworkInterface nic = QNetworkInterface::interfaceFromName(name);
    const QNetworkInterface::InterfaceFlags want = QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    return nic.isValid() && (nic.flags() & want) == want ? QStringLiteral("1") : QStringLiteral("0");
}

QString netUsageList(const QByteArray &procNetDev, const std::function<QString(const QString &)> &state)
{
    QString list;
    const QList<QByteArray> lines = procNetDev.split('\n');
    // The first two lines are the headings.
    for (int n = 2; n < lines.size(); ++n) {
        const QString line = QString::fromUtf8(lines.at(n));
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue; // names no interface (the empty end of the file among them)
        const QString name = line.left(colon).simplified();
        const QStringList parts = line.split(QLatin1Char(':'));
        QString rx, tx;
        int seen = 0;
        for (const QString &field : parts.at(1).split(QLatin1Char(' '))) {
            if (field.isEmpty())
                continue;
            ++seen;
            if (seen == kRxField)
                rx = field;
            else if (seen == kTxField)
                tx = field;
        }
        if (seen < kTxField) {
            LOG_E("网卡统计行字段不足, 忽略: %s\n", line.toUtf8().constData());
            continue;
        }
        list += name + QLatin1Char(' ') + state(name) + QLatin1Char(' ') + rx + QLatin1Char(' ') + tx +
                QLatin1Char(' ');
    }
    return list;
}

} // namespace usagemetrics

bool StatusInfo::getCpuUsage()
{
    const QString path = sessionpaths::procPath(QString(), QStringLiteral("stat"));
    QString first, second, error;
    if (!readFirstLine(path, &first, &error)) {
        LOG_E("open(%s) error: %s\n", path.toUtf8().constData(), error.toUtf8().constData());
        return false;
    }
    if (m_sampleWait)
        m_sampleWait(kCpuSampleMs);
    else
        QThread::msleep(kCpuSampleMs);
    if (!readFirstLine(path, &second, &error)) {
        LOG_E("open(%s) error: %s\n", path.toUtf8().constData(), error.toUtf8().constData());
        return false;
    }
    storeRecord(AlarmCodes::StatusCpu, {usagemetrics::cpuUsageText(first, second) + QLatin1Char('%')});
    return true;
}

bool StatusInfo::getNetUsage()
{
    QByteArray content;
    if (!sessionpaths::readBounded(procNetDevPath(), kNetDevMax, &content)) {
        LOG_D("open /proc/net/dev failed.\n");
        return false;
    }
    storeRecord(AlarmCodes::StatusNetCard, {usagemetrics::netUsageList(content)});
    return true;
}

bool StatusInfo::getTcpCloseWaitCount()
{
    QString count = getTerminalOutput(QStringLiteral("netstat -ant | grep CLOSE_WAIT | wc -l"));
    if (count.endsWith(QLatin1Char('\n')))
        count.chop(1);
    storeRecord(AlarmCodes::StatusCloseWait, {count});
    return true;
}
