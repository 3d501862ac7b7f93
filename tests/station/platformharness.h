#pragma once
// The management platform beside a controller under test: librdkafka's mock
// cluster with the six topics, a configuration file, the request signer
// (an SM2 key made by the openssl command line) and helpers that wait for
// what reaches the platform topics.
//
// Tests that use it run inside the network namespace of netns-run.sh: the
// controller flushes iptables and deletes audit rules at every reload.
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

#include "kafka/mockcluster.h"
#include "requestbytes.h"
#include "security/opensslcli.h"
#include "testutil.h"

namespace platform {

inline bool inTestNamespace() { return qEnvironmentVariableIsSet("OVAK_NETNS_RUN"); }

inline QString fixture(const QString &name)
{
    return testutil::dataPath(QStringLiteral("station/fixtures/") + name);
}

// An SM2 key and its certificate; signs like the platform (raw r||s over
// every byte before the signature).
class Signer
{
public:
    Signer()
    {
        const QString id = QStringLiteral("distid:1234567812345678");
        ok = dir.isValid() && run({"genpkey", "-algorithm", "SM2", "-out", "k.pem"}) &&
             run({"req", "-new", "-x509", "-key", "k.pem", "-sm3", "-sigopt", id, "-subj", "/CN=platform", "-days",
                  "2", "-out", "cert.pem"});
    }
    bool isValid() const { return ok; }
    QString certPath() const { return dir.filePath(QStringLiteral("cert.pem")); }
    QString keyPath() const { return dir.filePath(QStringLiteral("k.pem")); }

    QByteArray signature(const QByteArray &data)
    {
        testutil::writeFile(dir.filePath(QStringLiteral("d.bin")), data);
        if (!run({"dgst", "-sm3", "-sign", "k.pem", "-sigopt", "distid:1234567812345678", "-out", "d.sig",
                  "d.bin"}))
            return QByteArray();
        return cli::derToRaw(testutil::readFile(dir.filePath(QStringLiteral("d.sig"))));
    }
    QByteArray sign(const QByteArray &payload) { return payload + signature(payload); }

private:
    bool run(const QStringList &args)
    {
        const cli::Result r = cli::openssl(dir.path(), args);
        if (r.code != 0)
            ADD_FAILURE() << "openssl " << args.join(' ').toStdString() << ": " << r.err.toStdString();
        return r.code == 0;
    }
    QTemporaryDir dir;
    bool ok = false;
};

struct Topics
{
    QString sysOper = QStringLiteral("sys-oper");
    QString sysBase = QStringLiteral("sys-base");
    QString platOper = QStringLiteral("plat-oper");
    QString platMonitor = QStringLiteral("plat-monitor");
    QString platWarning = QStringLiteral("plat-warning");
    QString platBase = QStringLiteral("plat-base");
    QStringList all() const { return {sysOper, sysBase, platOper, platMonitor, platWarning, platBase}; }
};

// Microseconds since the epoch, UTC, as the platform stamps its requests.
inline qint64 utcMicros(qint64 offsetSec = 0)
{
    return QDateTime::currentMSecsSinceEpoch() * 1000 + offsetSec * 1000000;
}

// The mock cluster and what the tests read from it. Each topic keeps a read
// position, so "next" only returns what arrived after the last look.
class Platform
{
public:
    Platform()
    {
        for (const QString &t : topics.all())
            cluster.createTopic(t);
    }
    bool isValid() const { return cluster.isValid(); }
    QString broker() const { return cluster.bootstraps(); }

    bool request(const QString &topic, const QByteArray &payload) { return cluster.produce(topic, payload); }
    bool operation(const QByteArray &payload) { return request(topics.sysOper, payload); }
    bool baseline(const QByteArray &payload) { return request(topics.sysBase, payload); }

    // Every message of the topic so far.
    QList<QByteArray> all(const QString &topic) { return cluster.messages(topic); }

    // Waits until `count` messages arrived after the read position, takes
    // and returns them (fewer when the time ran out).
    // Answers to the readiness probes are passed over.
    QList<QByteArray> next(const QString &topic, int count, int ms = 15000)
    {
        QList<QByteArray> got;
        int used = 0;
        testutil::waitUntil(
            [&] {
                got.clear();
                const QList<QByteArray> fresh = cluster.messages(topic).mid(position[topic]);
                used = 0;
                for (const QByteArray &m : fresh) {
                    if (got.size() >= count)
                        break;
                    ++used;
                    if (!isProbeAnswer(m))
                        got.append(m);
                }
                return got.size() >= count;
            },
            ms);
        position[topic] += used;
        return got;
    }
    static QByteArray probeRequest()
    {
        QByteArray probe;
        probe.append(char(0x52)).append(reqbytes::id32("probe")).append("\0\0\0\0", 4);
        return probe;
    }
    static bool isProbeAnswer(const QByteArray &m)
    {
        return m.size() == 42 && quint8(m.at(0)) == 0x53 && m.mid(1, 32) == reqbytes::id32("probe");
    }
    // Messages that arrived after the read position within `ms` (none expected).
    QList<QByteArray> nothingWithin(const QString &topic, int ms)
    {
        QThread::msleep(ulong(ms));
        const QList<QByteArray> fresh = cluster.messages(topic).mid(position[topic]);
        position[topic] += fresh.size();
        QList<QByteArray> got;
        for (const QByteArray &m : fresh)
            if (!isProbeAnswer(m))
                got.append(m);
        return got;
    }
    // The next answer on the operation topic to this request (type byte
    // plus one, the same id at 1): answers to other requests before it,
    // such as a late one to a request consumed again after a reload, are
    // passed over. Empty when none came within the time.
    QByteArray answerFor(const QByteArray &request, int ms = 15000)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            const QList<QByteArray> got = next(topics.platOper, 1, int(qMax<qint64>(1, deadline.remainingTime())));
            if (got.isEmpty())
                break;
            const QByteArray &a = got.first();
            if (a.size() >= 33 && quint8(a.at(0)) == quint8(request.at(0)) + 1 && a.mid(1, 32) == request.mid(1, 32))
                return a;
        }
        return QByteArray();
    }
    // Skips everything there is now.
    void skip(const QString &topic) { position[topic] = cluster.messages(topic).size(); }

    // Sends a leak-scan request until its answer comes back: from then on
    // the controller's consumer takes every request produced. The answers
    // to these probes never count as answers (see next).
    bool waitConsumerReady(int ms = 60000)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            if (!operation(probeRequest()))
                return false;
            const bool answered = testutil::waitUntil(
                [&] {
                    const QList<QByteArray> fresh = cluster.messages(topics.platOper).mid(position[topics.platOper]);
                    for (const QByteArray &m : fresh)
                        if (isProbeAnswer(m))
                            return true;
                    return false;
                },
                1500);
            if (answered)
                return true;
        }
        return false;
    }

    Topics topics;
    kafkatest::MockCluster cluster;
    QMap<QString, int> position;
};

// A configuration file for mode NetType_I with the platform's broker and
// topics; `extra` holds further keys ("section/key" or plain), as text.
inline QByteArray configText(const Platform &p, const QMap<QString, QString> &extra, bool withBroker = true)
{
    QMap<QString, QMap<QString, QString>> sections;
    sections[QStringLiteral("General")][QStringLiteral("mode")] = QStringLiteral("0");
    QMap<QString, QString> modeI;
    if (withBroker)
        modeI[QStringLiteral("comm_broker")] = p.broker();
    modeI[QStringLiteral("comm_system_oper_topic")] = p.topics.sysOper;
    modeI[QStringLiteral("comm_system_base_topic")] = p.topics.sysBase;
    modeI[QStringLiteral("comm_platform_oper_topic")] = p.topics.platOper;
    modeI[QStringLiteral("comm_platform_monitor_topic")] = p.topics.platMonitor;
    modeI[QStringLiteral("comm_platform_warning_topic")] = p.topics.platWarning;
    modeI[QStringLiteral("comm_platform_base_topic")] = p.topics.platBase;
    sections[QStringLiteral("mode_i")] = modeI;
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        if (slash < 0)
            sections[QStringLiteral("General")][it.key()] = it.value();
        else
            sections[it.key().left(slash)][it.key().mid(slash + 1)] = it.value();
    }
    QByteArray text;
    for (auto s = sections.constBegin(); s != sections.constEnd(); ++s) {
        text += "[" + s.key().toUtf8() + "]\n";
        for (auto k = s.value().constBegin(); k != s.value().constEnd(); ++k) {
            QString v = k.value();
            // Multi-line values travel as an escaped, quoted INI string.
            if (v.contains(QLatin1Char('\n')) || v.contains(QLatin1Char(',')))
                v = QLatin1Char('"') + v.replace(QLatin1String("\n"), QLatin1String("\\n")) + QLatin1Char('"');
            text += k.key().toUtf8() + "=" + v.toUtf8() + "\n";
        }
    }
    return text;
}

// Runs a program with an argument list; its standard output.
inline QString run(const QString &program, const QStringList &args, int *exitCode = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(1000);
        if (exitCode)
            *exitCode = -1;
        return QString();
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// The DROP and ACCEPT rules of the INPUT chain, as "iptables -S INPUT" prints them.
inline QStringList inputRules()
{
    QStringList rules;
    const QStringList lines = run(QStringLiteral("iptables"), {QStringLiteral("-S"), QStringLiteral("INPUT")})
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &l : lines)
        if (l.startsWith(QLatin1String("-A ")))
            rules.append(l);
    return rules;
}

} // namespace platform
