#pragma once
// Shared set-up of the status-service tests: a temporary INI loaded into the
// process-wide Setting (local_addr 10.1.2.3, every status switch off), a
// fixed host name and clock, a folder of fake tools first on PATH that log
// each call, and a procfs fixture root.
#include "daemon/collect/statusinfo.h"
#include "daemon/session/sessionpaths.h"
#include "share/gbt31992.h"
#include "share/hostinfo.h"
#include "share/setting.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace statusfixture {

// The time every record carries under the test clock.
inline QDateTime fixedNow() { return QDateTime(QDate(2024, 3, 10), QTime(12, 0, 0), Qt::LocalTime); }
constexpr char kHost[] = "10.1.2.3#statushost";

// Every switch the status pass reads.
inline QStringList statusSwitches()
{
    return {EVENT_I_STATUS_CPU_USAGE_EVENT,          EVENT_I_STATUS_MEMORY_USAGE_EVENT,
            EVENT_I_STATUS_DISK_USAGE_EVENT,         EVENT_I_STATUS_NETCARD_USAGE_EVENT,
            EVENT_I_STATUS_ZOMBIE_PROC_CNT_EVENT,    EVENT_I_STATUS_TCP_CLOSE_WAIT_EVENT,
            EVENT_I_STATUS_FAN_SPEED_EVENT,          EVENT_I_WARNING_FAN_FAULT_EVENT,
            EVENT_I_STATUS_USB_USAGE_EVENT,          EVENT_I_STATUS_NETWORK_PORT_EVENT,
            EVENT_I_STATUS_CDROM_USAGE_EVENT,        EVENT_I_STATUS_BOARD_TEMPERATURE_EVENT,
            EVENT_I_WARNING_BOARD_TEMPERATURE_EVENT, EVENT_I_WARNING_POWER_FAULT_EVENT};
}

// The configuration file, loaded once per test binary.
inline void loadConfig()
{
    static QTemporaryDir dir;
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    const QString path = dir.path() + QStringLiteral("/OvakCfg.ini");
    testutil::writeFile(path, "[General]\nmode=0\nlocal_addr=10.1.2.3\n");
    Setting::getInstance()->setFilename(path);
    EXPECT_TRUE(Setting::getInstance()->reload());
}

inline void setValue(const QString &key, const QVariant &value)
{
    ASSERT_TRUE(Setting::getInstance()->setValue(key, value)) << key.toStdString();
}

inline void allSwitches(bool on)
{
    QList<QPair<QString, QVariant>> values;
    for (const QString &k : statusSwitches())
        values.append({k, on ? QStringLiteral("true") : QStringLiteral("false")});
    ASSERT_TRUE(Setting::getInstance()->setValues(values));
}

// "<p> 2024-03-10 12:00:00 10.1.2.3#statushost SVR c code"
inline QByteArray header(const AlarmCode &kind)
{
    return QByteArray(kind.warning ? "W" : "") + "<" + QByteArray::number(kind.priority) +
           "> 2024-03-10 12:00:00 " + kHost + " SVR " + QByteArray::number(kind.category) + " " +
           QByteArray::number(kind.code);
}

inline std::string show(const QList<QByteArray> &records)
{
    std::string s;
    for (const QByteArray &r : records)
        s += QByteArray(r).replace('\0', "\\0").toStdString() + "\n";
    return s;
}

// Event code of a record (its last header field).
inline int codeOf(const QByteArray &record)
{
    const QList<QByteArray> words = record.split(' ');
    return words.size() > 6 ? words.at(6).toInt() : -1;
}

class StatusTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        loadConfig();
        setHostNameSource([] { return QStringLiteral("statushost"); });
    }
    static void TearDownTestSuite() { setHostNameSource(nullptr); }

    void SetUp() override
    {
        ASSERT_TRUE(bin.isValid());
        ASSERT_TRUE(proc.isValid());
        allSwitches(false);
        savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ":" + savedPath);
        calls = bin.filePath(QStringLiteral("calls.log"));
        status.setClock(fixedNow);
        status.setSampleWait([](unsigned long) {});
    }
    void TearDown() override
    {
        qputenv("PATH", savedPath);
        sessionpaths::setProcRoot(QString());
        setProcNetDevPath(QStringLiteral("/proc/net/dev"));
    }

    // A fake tool: a shell script that logs "name args" to calls.log, then
    // runs the body.
    void tool(const QString &name, const QByteArray &body)
    {
        const QString path = bin.filePath(name);
        ASSERT_TRUE(testutil::writeFile(path, "#!/bin/sh\necho \"" + name.toUtf8() + " $*\" >> '" +
                                                  QFile::encodeName(calls) + "'\n" + body + "\n"));
        ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // A fake tool that prints the text.
    void toolPrinting(const QString &name, const QByteArray &text)
    {
        const QString data = bin.filePath(name + QStringLiteral(".out"));
        ASSERT_TRUE(testutil::writeFile(data, text));
        tool(name, "cat '" + QFile::encodeName(data) + "'");
    }
    // The fake tools run so far, one "name args" per line.
    QStringList toolCalls() const
    {
        return QString::fromUtf8(testutil::readFile(calls)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void clearCalls() { QFile::remove(calls); }

    // A file under the procfs fixture root (folders made as needed).
    QString procFile(const QString &rel, const QByteArray &content)
    {
        const QString path = proc.filePath(rel);
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(testutil::writeFile(path, content));
        return path;
    }
    void useProcFixture() { sessionpaths::setProcRoot(proc.path()); }

    QTemporaryDir bin;
    QTemporaryDir proc;
    QString calls;
    QByteArray savedPath;
    StatusInfo status;
};

} // namespace statusfixture
