#pragma once
// Small helpers shared by the test binaries.
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QString>
#include <QThread>
#include <functional>

namespace testutil {

inline QString dataPath(const QString &rel) { return QStringLiteral(OVAK_TEST_DATA_DIR "/") + rel; }

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Processes Qt events until pred() holds or the time runs out.
inline bool waitUntil(const std::function<bool()> &pred, int ms = 5000)
{
    QDeadlineTimer t(ms);
    while (!pred()) {
        if (t.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace testutil
