#pragma once
// A Station in the test process, wired to the mock platform: a temporary
// working folder with its configuration, the Kafka store, the audit log it
// tails, the baseline script and result folder; the fake auditctl (which
// logs its calls) and the fake python2 first on PATH.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "daemon/session/sessionmanager.h"
#include "daemon/station/station.h"
#include "platformharness.h"
#include "share/security.h"
#include "share/setting.h"
#include "testutil.h"

class StationFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::inTestNamespace()) << "controller tests run only through netns-run.sh";
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(p.isValid());
        QDir(dir.path()).mkpath(QStringLiteral("run"));
        QDir(dir.path()).mkpath(QStringLiteral("results"));
        ASSERT_TRUE(testutil::writeFile(path("script.pyc"), "compiled checks\n"));
        ASSERT_TRUE(testutil::writeFile(path("audit.log"), ""));
        qputenv("OVAK_FAKE_AUDITCTL_LOG", path("auditctl.log").toLocal8Bit());
        qputenv("OVAK_TEST_RESULT_DIR", path("results").toLocal8Bit());
        qputenv("OVAK_TEST_CALLS", path("results/calls").toLocal8Bit());
        static const QByteArray originalPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(platform::fixture(QString())) + ":" + originalPath);
    }

    void TearDown() override
    {
        stopStation();
        Setting::releaseInstance();
        Security::releaseInstance();
    }

    QString path(const QString &name) const { return dir.filePath(name); }

    void configure(const QMap<QString, QString> &extra, bool withBroker = true)
    {
        ASSERT_TRUE(testutil::writeFile(path("OvakCfg.ini"), platform::configText(p, extra, withBroker)));
        Setting::releaseInstance();
        Setting::getInstance()->setFilename(path("OvakCfg.ini"));
        ASSERT_TRUE(Setting::getInstance()->reload());
    }

    // Builds the controller with the test's paths; start() separately.
    Station &makeStation()
    {
        station.reset(new Station);
        station->setAuditctlPath(testutil::dataPath(QStringLiteral("netns/auditctl")));
        station->setAuditLogPath(path("audit.log"));
        station->setStorePath(path("cache.sqlite3.db"));
        station->setTtyEchoPorts(0, 0);
        station->setBaselineScript(path("script.pyc"));
        station->setBaselineResultDir(path("results"));
        station->setCommandTimeout(10);
        return *station;
    }

    // Starts it and waits until its consumer takes requests.
    void startStation()
    {
        if (!station)
            makeStation();
        station->start();
        ASSERT_TRUE(p.waitConsumerReady()) << "the controller's consumer never answered";
    }

    void stopStation()
    {
        if (!station)
            return;
        EXPECT_TRUE(station->shutdown());
        station.reset();
    }

    QStringList auditctlCalls() const
    {
        return QString::fromUtf8(testutil::readFile(path("auditctl.log"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir dir;
    platform::Platform p;
    std::unique_ptr<Station> station;
};
