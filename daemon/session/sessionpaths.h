#pragma once
// Where the session model looks for procfs and the systemd-logind session
// files. Production uses "/proc" and "/run/systemd/sessions"; tests point both
// at fixture trees. Changing a root while other threads read it is safe; a
// scan that is running then reads some files under the old root and some
// under the new one, so set the roots before the readers start.
#include <QByteArray>
#include <QList>
#include <QString>

class QIODevice;

namespace sessionpaths {

QString procRoot();                       // "/proc" by default
void setProcRoot(const QString &root);    // an empty text restores the default
QString logindDir();                      // "/run/systemd/sessions" by default
void setLogindDir(const QString &dir);    // an empty text restores the default

// "<procRoot>/<pid>/<entry>" ("<procRoot>/<entry>" when pid is empty).
QString procPath(const QString &pid, const QString &entry);

// True for a non-empty text made only of ASCII digits.
bool isDecimal(const QString &text);

// Pids of the numeric directories under procRoot(), ascending.
QList<int> listPids();

// Reads at most maxBytes bytes of a file. Returns false when it cannot be
// opened; *truncated (optional) tells whether the file had more.
bool readBounded(const QString &path, qint64 maxBytes, QByteArray *out, bool *truncated = nullptr);

// Reads one line of at most maxLen bytes without its line end. The rest of a
// longer line is consumed and dropped. False at the end of the device.
bool readLineBounded(QIODevice &dev, int maxLen, QByteArray *line);

// Size limits for what is read from procfs and logind.
constexpr qint64 kCommMax = 4096;
constexpr qint64 kEnvironMax = 1024 * 1024;
constexpr qint64 kSmallFileMax = 64;
constexpr int kLineMax = 4096;

} // namespace sessionpaths
