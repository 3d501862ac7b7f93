/*
 * Answers the configuration tool's questions about its environment: whether it runs as root,
 * whether auditd is active, and what the flag files in the run directory say. Both flag-file paths
 * are rebuilt from runDir() on each call, so a setRunDir() changes every later check and write.
 * The recorded mode is written once, by recordMode(), and is compared with the configured one by
 * isModeChanged().
 */
#include "ovak-cli/cl_common.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <unistd.h>

#include "share/common.h"
#include "share/setting.h"

namespace {

// The recorded mode is one short line; a longer one is not a mode.
const qint64 kMaxModeLine = 64;
// systemctl gets this long to answer.
const int kSystemctlTimeoutSec = 30;

// The mutex lets runDir() and setRunDir() be called from different threads.
QMutex g_runDirMutex;
QString g_runDir;  // empty: RUN_DIR

QString flagFile(const char *name) { return QStringLiteral("%1/%2").arg(runDir(), QLatin1String(name)); }

} // namespace

const QString IPV4_PATTERN = QStringLiteral(
    "^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\\.){3}([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])$");
const QString RUN_DIR = QStringLiteral("/run");

const QStringList &configKeys() { return Setting::allKeys(); }

QString runDir()
{
    QMutexLocker lock(&g_runDirMutex);
    return g_runDir.isEmpty() ? RUN_DIR : g_runDir;
}

void setRunDir(const QString &dir)
{
    QMutexLocker lock(&g_runDirMutex);
    g_runDir = dir;
}

QString modeFlagFile() { return flagFile("ovak-mode"); }
QString newInstallFlagFile() { return flagFile("ovak-new-install"); }

bool isRoot() { return ::geteuid() == 0; }

QString getShellOutput(const QString &command) { return getTerminalOutput(command); }

bool isNewInstall() { return QFile::exists(newInstallFlagFile()); }

bool isModeChanged()
{
    const int configured = int(Setting::getInstance()->getMode());
    // 255 stands when the file cannot be opened; a line that fills the read limit or is not a
    // decimal number counts as 0.
    int recorded = 255;
    QFile file(modeFlagFile());
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QByteArray line = file.readLine(kMaxModeLine + 1);
        file.close();
        bool ok = false;
        const int value = line.size() <= kMaxModeLine ? line.trimmed().toInt(&ok, 10) : 0;
        recorded = ok ? value : 0;
    }
    return configured != recorded;
}

void recordMode(int mode)
{
    QFile file(modeFlagFile());
    // NewOnly: a file that exists (or appears meanwhile) is left as it is.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return;
    // The trailing newline is removed again by the trimming in isModeChanged().
    file.write(QByteArray::number(mode) + '\n');
    file.close();
}

bool isAuditdActive()
{
    const CommandResult r = runCommand(QStringLiteral("systemctl"),
                                       {QStringLiteral("is-active"), QStringLiteral("auditd.service")},
                                       kSystemctlTimeoutSec);
    // Output such as "inactive", "activating" or nothing at all counts as not active.
    return QString::fromLocal8Bit(r.stdOut).trimmed() == QLatin1String("active");
}
