#pragma once
// Shared set-up of the critical-file tests: a temporary configuration loaded
// into the process-wide Setting, a fixed host name and address list, and
// hand-made SYSCALL and PATH records carrying real inode numbers.
#include "daemon/filter/pathfilter.h"
#include "share/common.h"
#include "share/gbt31992.h"
#include "session/sessionfixture.h" // PrintTo for QString
#include "share/setting.h"
#include "testutil.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>

namespace pathfixture {

const QString kHostName = QStringLiteral("ovakhost");
const QString kHostIp = QStringLiteral("10.0.0.15");      // the host's first IPv4 address
const QString kLocalAddr = QStringLiteral("172.16.0.9"); // the configured local_addr

struct Field {
    const char *name;
    QString value;
    QString interp;
};
inline Field f(const char *name, const QString &value) { return Field{name, value, value}; }
inline Field f(const char *name, const QString &value, const QString &interp) { return Field{name, value, interp}; }

inline AuditRecord record(const char *typeName, std::initializer_list<Field> fields)
{
    AuditRecord r;
    r.typeName = QString::fromLatin1(typeName);
    r.sec = 1700000000;
    r.serial = 7;
    for (const Field &x : fields) {
        AuditField af;
        af.type = 0;
        af.name = QString::fromLatin1(x.name);
        af.value = x.value;
        af.interp = x.interp;
        r.addField(af);
    }
    return r;
}

// Every SYSCALL record gets a pid of its own unless one is given: the
// duplicate memory is shared by the whole process.
inline quint64 nextPid()
{
    static std::atomic<quint64> pid{50000};
    return ++pid;
}

inline AuditRecord syscall(quint64 pid = 0, const QString &user = QStringLiteral("alice"))
{
    if (pid == 0)
        pid = nextPid();
    return record("SYSCALL", {f("syscall", "257", "openat"), f("success", "yes"), f("pid", QString::number(pid)),
                              f("uid", "1000", user), f("exe", "\"/usr/bin/touch\"", "/usr/bin/touch")});
}

// A PATH record as auditd writes it: the name quoted in the raw value, the
// mode raw in octal ("0100644") and interpreted as "file,644".
inline AuditRecord pathRec(const QString &name, quint64 inode, const QString &nametype,
                           const QString &mode = QStringLiteral("0100644"))
{
    return record("PATH", {f("item", "0"), f("name", '"' + name + '"', name),
                           f("inode", QString::number(inode)), f("dev", "fe:00"),
                           f("mode", mode, QStringLiteral("file,") + mode.right(3)),
                           f("nametype", nametype)});
}

inline AuditEvent event(std::initializer_list<AuditRecord> records)
{
    AuditEvent ev(7);
    for (const AuditRecord &r : records)
        ev.append(r);
    return ev;
}

// The fields after the header "<4> <time> <host> SVR 5 34" of a critical-file
// record; empty when the header is not that.
inline QString body(const QByteArray &rec, const QString &host = kHostName)
{
    static const QRegularExpression re(
        QStringLiteral("^<4> \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (\\S+) SVR 5 34 (.*)$"));
    const QRegularExpressionMatch m = re.match(QString::fromLocal8Bit(rec));
    if (!m.hasMatch() || m.captured(1) != host)
        return QString();
    return m.captured(2);
}

inline QStringList bodies(const QList<QByteArray> &recs, const QString &host = kHostName)
{
    QStringList out;
    for (const QByteArray &r : recs)
        out << body(r, host);
    return out;
}

inline void setValue(const QString &key, const QVariant &value)
{
    ASSERT_TRUE(Setting::getInstance()->setValue(key, value));
}

// Loads a configuration once per binary; mode starts as NetType_II (host
// name alone in the records).
inline void loadConfig()
{
    static QTemporaryDir dir;
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    const QString path = dir.path() + QStringLiteral("/OvakCfg.ini");
    testutil::writeFile(path, "[General]\nmode=1\nlocal_addr=172.16.0.9\n");
    Setting::getInstance()->setFilename(path);
    EXPECT_TRUE(Setting::getInstance()->reload());
}

class HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        loadConfig();
        setValue(MODE, 1);
        setHostNameSource([] { return kHostName; });
        setAddressSource([] {
            return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(kHostIp)};
        });
    }
    void TearDown() override
    {
        setHostNameSource(nullptr);
        setAddressSource(nullptr);
    }
};

} // namespace pathfixture
