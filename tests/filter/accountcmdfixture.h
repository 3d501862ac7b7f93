#pragma once
// Shared pieces of the account, SSH, risk-command and service-start filter
// tests: a fixed host identity (name and interface address), a temporary
// configuration loaded into Setting, hand-made audit records, and the check
// of one alarm record against its expected text.
#include "daemon/frame/auditevent.h"
#include "share/gbt31992.h"
#include "share/setting.h"
#include "testutil.h"

#include <QDateTime>
#include <QHostAddress>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <initializer_list>

namespace accountcmd {

const QString kHostName = QStringLiteral("ovak-test-host");
const QString kLocalIp = QStringLiteral("10.1.2.3");    // first interface address
const QString kLocalAddr = QStringLiteral("10.0.0.15"); // configured local_addr
const QString kAddressForm = kLocalAddr + QLatin1Char('#') + kHostName;

// The host's name and interface addresses as the records see them, for the
// life of the object.
class HostIdentity
{
public:
    HostIdentity()
    {
        setHostNameSource([] { return kHostName; });
        setAddressSource([] { return QList<QHostAddress>{QHostAddress("127.0.0.1"), QHostAddress(kLocalIp)}; });
    }
    ~HostIdentity()
    {
        setHostNameSource(nullptr);
        setAddressSource(nullptr);
    }
};

// A temporary configuration with "mode" and "local_addr", loaded into the
// process-wide Setting; released again with the object.
class Config
{
public:
    explicit Config(int mode)
    {
        EXPECT_TRUE(dir.isValid());
        const QString path = dir.path() + QStringLiteral("/OvakCfg.ini");
        testutil::writeFile(path, "[General]\nmode=" + QByteArray::number(mode) + "\nlocal_addr=" +
                                      kLocalAddr.toLatin1() + "\n");
        Setting::releaseInstance();
        Setting::getInstance()->setFilename(path);
        EXPECT_TRUE(Setting::getInstance()->reload());
    }
    ~Config() { Setting::releaseInstance(); }

private:
    QTemporaryDir dir;
};

struct Field {
    const char *name;
    QString value;  // raw, as the log writes it
    QString interp; // the parser's interpretation
};

inline Field f(const char *name, const QString &value) { return Field{name, value, value}; }
inline Field f(const char *name, const QString &value, const QString &interp) { return Field{name, value, interp}; }

inline AuditRecord record(const QString &typeName, std::initializer_list<Field> fields,
                          const QString &text = QString())
{
    AuditRecord r;
    r.typeName = typeName;
    r.sec = 1700000000;
    r.serial = 7;
    r.text = text;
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

inline AuditEvent event(std::initializer_list<AuditRecord> records)
{
    AuditEvent ev(7);
    for (const AuditRecord &r : records)
        ev.append(r);
    return ev;
}

// Checks one record: "<prio> <time> <host> SVR <category> <code> <body...>",
// in the local 8-bit encoding, the time being the local time when the filter
// ran (within a few seconds of now).
inline void expectAlarm(const QByteArray &rec, int priority, const QString &host, int category, int code,
                        const QStringList &body)
{
    const QString prefix = QStringLiteral("<%1> ").arg(priority);
    ASSERT_TRUE(rec.startsWith(prefix.toLatin1())) << rec.constData();
    const QString time = QString::fromLatin1(rec.mid(prefix.size(), 19));
    const QDateTime when = QDateTime::fromString(time, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    ASSERT_TRUE(when.isValid()) << rec.constData();
    EXPECT_LE(qAbs(when.secsTo(QDateTime::currentDateTime())), 5) << rec.constData();
    QStringList parts{prefix + time, host, QStringLiteral("SVR"), QString::number(category), QString::number(code)};
    parts += body;
    const QByteArray expected = parts.join(QLatin1Char(' ')).toLocal8Bit();
    EXPECT_EQ(rec.toStdString(), expected.toStdString());
}

} // namespace accountcmd
