// The one configuration object read, synced and written from many threads.
#include "share/gbt31992.h"
#include "share/setting.h"
#include "testutil.h"

#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

// Two tests put the single configuration object under load from many threads at once. In the
// first, four readers keep checking mode, local_addr, port and an event flag against the file. At
// the same time three writers each set their own key, replace the critical-file list and sync
// every eighth round. A second Setting then reads the file from scratch to confirm that each
// writer's final value survived whole. The second test releases six header builders and then,
// while they run, creates, loads and repeatedly rewrites the process-wide instance.
TEST(SettingConcurrency, GettersSyncsAndWritesFromManyThreads)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("OvakCfg.ini");
    ASSERT_TRUE(testutil::writeFile(path, "[General]\nmode=1\nlocal_addr=10.0.0.7\n"
                                          "[mode_ii]\ncomm_comm0_port=8800\n"
                                          "[event_i]\nstatus_cpu_usage_event=true\n"));
    Setting s(path);
    ASSERT_TRUE(s.reload(false));

    std::atomic<bool> bad{false};
    std::atomic<int> writeFailures{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                if (s.getMode() != NetType_II || s.getLocalAddr() != QLatin1String("10.0.0.7")
                    || s.getComm0Port() != 8800)
                    bad = true;
                if (i % 10 == 0 && !s.getWhich(QStringLiteral("event_i/status_cpu_usage_event")).toBool())
                    bad = true;
                (void)s.get_II_CDCheckPeriod();
                (void)s.get_II_CriticalFileList();
            }
        });
    }
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            // i runs from 0 to 40, so each writer's final value is 40. Syncing when i%8 == 0
            // happens at 0, 8, … 40, so the final round is always synced.
            for (int i = 0; i <= 40; ++i) {
                const QString key = QStringLiteral("config_ii/secevent_writer%1").arg(w);
                if (!s.setValue(key, i))
                    ++writeFailures;
                if (!s.setValues({{CONFIG_II_SECEVENT_CRITICAL_FILE_LIST,
                                   QStringLiteral("/etc/passwd\n/etc/w%1-%2").arg(w).arg(i)}}))
                    ++writeFailures;
                if (i % 8 == 0 && !s.sync())
                    ++writeFailures;
            }
        });
    }
    for (auto &t : threads)
        t.join();

    EXPECT_FALSE(bad.load());
    EXPECT_EQ(writeFailures.load(), 0);
    // Every writer's last value is in the file on disk, whole.
    Setting fresh(path);
    fresh.reload(false);
    for (int w = 0; w < 3; ++w)
        EXPECT_EQ(fresh.getWhich(QStringLiteral("config_ii/secevent_writer%1").arg(w)).toInt(), 40) << w;
    // All the writers replace the same list, so only the shared prefix can be relied on.
    EXPECT_TRUE(fresh.get_II_CriticalFileList().startsWith(QLatin1String("/etc/passwd\n/etc/w")));
    EXPECT_EQ(fresh.getComm0Port(), 8800);
}

TEST(SettingConcurrency, RecordHeadersWhileTheInstanceIsCreatedAndWritten)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("OvakCfg.ini");
    ASSERT_TRUE(testutil::writeFile(path, "[General]\nmode=0\nlocal_addr=10.9.8.7\n"));
    setHostNameSource([] { return QStringLiteral("node1"); });

    std::atomic<bool> go{false};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                const QString h = hostField(HostForm::ByMode);
                if (h != QLatin1String("#node1") && h != QLatin1String("10.9.8.7#node1")
                    && h != QLatin1String("node1"))
                    bad = true;
            }
        });
    }
    go = true;
    Setting *s = Setting::getInstance();
    s->setFilename(path);
    s->reload(false);
    for (int i = 0; i < 20; ++i)
        s->setValue(MODE, i % 2);
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(bad.load());
    // Releasing the instance and restoring the host-name source keeps later tests from inheriting
    // this one's state.
    Setting::releaseInstance();
    setHostNameSource(nullptr);
}
