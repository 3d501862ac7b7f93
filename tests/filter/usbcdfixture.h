#pragma once
// What the USB and optical-media filter tests share: a loaded
// configuration whose mode the test switches, a fixed host name, udev devices
// built from property maps the way libudev gives them, and the records a
// filter queued, split into header and body.
#include <gtest/gtest.h>

#include <libudev.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <vector>

#include "share/gbt31992.h"
#include "share/setting.h"
#include "testutil.h"

extern char **environ;

namespace usbcd {

const QString kHost = QStringLiteral("ovak-test-host");
const QString kLocalAddr = QStringLiteral("10.0.0.15");

// The configuration, loaded once per test binary.
inline void loadConfig()
{
    static QTemporaryDir dir;
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    const QString path = dir.path() + QStringLiteral("/OvakCfg.ini");
    ASSERT_TRUE(testutil::writeFile(path, "[General]\n"
                                          "mode=1\n"
                                          "local_addr=10.0.0.15\n"
                                          "[event_i]\n"
                                          "warning_usb_event=true\n"
                                          "[event_ii]\n"
                                          "secevent_usb_event=false\n"));
    Setting::getInstance()->setFilename(path);
    ASSERT_TRUE(Setting::getInstance()->reload());
    setHostNameSource([] { return kHost; });
}

inline void setMode(NetType mode)
{
    ASSERT_TRUE(Setting::getInstance()->setValue(MODE, int(mode)));
}

inline void setSwitch(const QString &key, bool on)
{
    ASSERT_TRUE(Setting::getInstance()->setValue(key, on));
}

// One queued record: "<prio> yyyy-MM-dd hh:mm:ss HOST SVR cat code" and the rest.
struct Record
{
    QString prio, host, category, code, body;
};

inline Record parse(const QByteArray &bytes)
{
    static const QRegularExpression re(QStringLiteral(
        "^<(\\d+)> \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (\\S+) SVR (\\d+) (\\d+) (.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QString text = QString::fromLocal8Bit(bytes);
    const QRegularExpressionMatch m = re.match(text);
    EXPECT_TRUE(m.hasMatch()) << text.toStdString();
    if (!m.hasMatch())
        return Record();
    return Record{m.captured(1), m.captured(2), m.captured(3), m.captured(4), m.captured(5)};
}

inline QString addressHost() { return kLocalAddr + QLatin1Char('#') + kHost; }

// A udev device made from a property map, the way udev hands one to a helper
// program: libudev reads it from an environment block. ACTION, DEVPATH,
// SUBSYSTEM and SEQNUM must be present; the sysname is the last part of DEVPATH.
class EnvDevice
{
public:
    explicit EnvDevice(const QMap<QString, QString> &properties)
    {
        ctx = udev_new();
        std::vector<QByteArray> entries;
        for (auto it = properties.constBegin(); it != properties.constEnd(); ++it)
            entries.push_back(it.key().toUtf8() + '=' + it.value().toUtf8());
        std::vector<char *> block;
        for (QByteArray &e : entries)
            block.push_back(e.data());
        block.push_back(nullptr);
        char **saved = environ;
        environ = block.data();
        dev = ctx ? udev_device_new_from_environment(ctx) : nullptr;
        environ = saved;
    }
    ~EnvDevice()
    {
        if (dev)
            udev_device_unref(dev);
        if (ctx)
            udev_unref(ctx);
    }
    EnvDevice(const EnvDevice &) = delete;
    EnvDevice &operator=(const EnvDevice &) = delete;

    struct udev_device *get() const { return dev; }

private:
    struct udev *ctx = nullptr;
    struct udev_device *dev = nullptr;
};

} // namespace usbcd
