// The configuration object when its file stops being a configuration while
// the daemon runs: replaced by nothing, an empty or binary file, a folder or
// a FIFO. The configuration loaded stays in force (no getter blocks or
// forgets it), a reload says it cannot read the file, and a readable file
// is taken again.
#include "share/setting.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QByteArray kIni = "[General]\nmode=1\nlocal_addr=10.0.0.5\n[mode_ii]\ncomm_comm0_port=8800\n";

class ConfigFile : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path() const { return dir.filePath("OvakCfg.ini"); }

    // Runs fn on another thread; a FIFO that a reader opened is given a
    // writer after the time limit, so that a blocked test ends and fails.
    bool finishesWithin(const std::function<void()> &fn, int ms)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            fn();
            done = true;
        });
        const bool inTime = testutil::waitUntil([&] { return done.load(); }, ms);
        while (!done) {
            const int fd = ::open(QFile::encodeName(path()).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            QThread::msleep(10);
        }
        t.join();
        return inTime;
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(ConfigFile, FileThatStopsBeingAConfigurationKeepsTheLoadedOne)
{
    struct Case {
        const char *what;
        std::function<bool(const QString &)> replace;
        const char *reason;
    };
    const Case cases[] = {
        {"missing", [](const QString &) { return true; }, "文件不存在"},
        {"empty", [](const QString &p) { return testutil::writeFile(p, QByteArray()); }, "文件为空"},
        {"binary", [](const QString &p) { return testutil::writeFile(p, QByteArray("\0\x01\x02\x03mode=0\n", 11)); },
         "不是INI文本"},
        {"folder", [](const QString &p) { return QDir().mkpath(p); }, "是目录"},
        {"fifo", [](const QString &p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }, "是命名管道"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testutil::writeFile(path(), kIni));
        {
            Setting s(path());
            ASSERT_TRUE(s.reload(false));
            ASSERT_EQ(s.getMode(), NetType_II);

            ASSERT_TRUE(QFile::remove(path()));
            ASSERT_TRUE(c.replace(path()));
            testing::internal::CaptureStdout();
            bool reloaded = true;
            EXPECT_TRUE(finishesWithin([&] {
                EXPECT_EQ(s.getMode(), NetType_II);
                EXPECT_EQ(s.getLocalAddr(), QStringLiteral("10.0.0.5"));
                EXPECT_TRUE(s.getWhich(MODE_II_COMM_COMM0_PORT).isValid());
                EXPECT_TRUE(s.sync()); // nothing to write: no failure, nothing written over
                reloaded = s.reload(false);
            }, 5000));
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_FALSE(reloaded);
            EXPECT_NE(out.find(c.reason), std::string::npos) << out;
            EXPECT_NE(out.find("继续使用当前配置"), std::string::npos) << out;
            EXPECT_EQ(out.find("成功"), std::string::npos) << out;

            // Readable again: taken at the next read, and by a reload.
            QFileInfo fi(path());
            if (fi.isDir())
                ASSERT_TRUE(QDir(path()).removeRecursively());
            else
                QFile::remove(path());
            ASSERT_TRUE(testutil::writeFile(path(), "[General]\nmode=0\n"));
            EXPECT_EQ(s.getMode(), NetType_I);
            EXPECT_TRUE(s.getLocalAddr().isEmpty());
            EXPECT_TRUE(s.reload(false));
        }
        QFile::remove(path());
    }
}

// A change made while the file is gone writes the whole configuration held,
// not a file with the changed key only.
TEST_F(ConfigFile, ChangeWhileTheFileIsGoneWritesItWhole)
{
    ASSERT_TRUE(testutil::writeFile(path(), kIni));
    Setting s(path());
    ASSERT_TRUE(s.reload(false));
    ASSERT_EQ(s.getComm0Port(), 8800);
    ASSERT_TRUE(QFile::remove(path()));
    ASSERT_TRUE(s.setValue(CONFIG_II_SECEVENT_CD_CHECK_PERIOD, 30));
    Setting fresh(path());
    ASSERT_TRUE(fresh.reload(false));
    EXPECT_EQ(fresh.getMode(), NetType_II);
    EXPECT_EQ(fresh.getLocalAddr(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(fresh.getComm0Port(), 8800);
    EXPECT_EQ(fresh.get_II_CDCheckPeriod(), 30u);
}

// Nothing is written over what stands in the file's place.
TEST_F(ConfigFile, ChangeIsRefusedWhenSomethingElseStandsInThePlace)
{
    ASSERT_TRUE(testutil::writeFile(path(), kIni));
    Setting s(path());
    ASSERT_TRUE(s.reload(false));
    ASSERT_TRUE(QFile::remove(path()));
    const QByteArray junk("\0\x01junk\n", 7);
    ASSERT_TRUE(testutil::writeFile(path(), junk));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.setValue(MODE, 0));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("写配置文件"), std::string::npos) << out;
    EXPECT_EQ(testutil::readFile(path()), junk);
    EXPECT_EQ(s.getLocalAddr(), QStringLiteral("10.0.0.5"));
}

TEST_F(ConfigFile, FileProblemsInWords)
{
    struct Case {
        const char *what;
        std::function<bool(const QString &)> make;
        bool iniText;
        const char *reason; // empty: usable
    };
    const Case cases[] = {
        {"ini", [](const QString &p) { return testutil::writeFile(p, "; c\n[General]\nmode=1\n"); }, true, ""},
        {"missing", [](const QString &) { return true; }, true, "文件不存在"},
        {"empty", [](const QString &p) { return testutil::writeFile(p, QByteArray()); }, true, "文件为空"},
        {"comments only", [](const QString &p) { return testutil::writeFile(p, "; nothing\n[General]\n\n"); }, true,
         "没有任何配置项"},
        {"binary", [](const QString &p) { return testutil::writeFile(p, QByteArray("a=\0", 3)); }, true, "含二进制数据"},
        {"binary, not judged as text", [](const QString &p) { return testutil::writeFile(p, QByteArray("a=\0", 3)); },
         false, ""},
        {"folder", [](const QString &p) { return QDir().mkpath(p); }, true, "是目录"},
        {"fifo", [](const QString &p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }, false,
         "是命名管道"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString p = dir.filePath(QString::fromUtf8(c.what));
        ASSERT_TRUE(c.make(p));
        const std::string problem = Setting::fileProblem(p, c.iniText).toStdString();
        if (*c.reason) {
            EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, std::string());
        }
    }
}
