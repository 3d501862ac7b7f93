#pragma once
// Helpers of the configuration command-line tool: root check, bounded shell
// output, the flag files of a fresh installation and of the recorded mode
// ("/run/ovak-new-install", "/run/ovak-mode"), and the audit daemon's state.
// Free functions without state; none of them logs.
#include <QString>
#include <QStringList>

// The configuration keys, the same texts in the same order as Setting's.
const QStringList &configKeys();

// Whole-string IPv4 pattern: four numbers 0 to 255 without leading zeros.
extern const QString IPV4_PATTERN;

// "/run", and the flag files in it. The run directory is settable for tests.
extern const QString RUN_DIR;
QString runDir();
void setRunDir(const QString &dir);  // empty: back to RUN_DIR
QString modeFlagFile();              // "%1/%2" of runDir() and "ovak-mode"
QString newInstallFlagFile();        // "%1/%2" of runDir() and "ovak-new-install"

// The effective user is root.
bool isRoot();
// Standard output of a fixed shell command line (never one with outside text
// in it), untrimmed; empty when it cannot start. Runs under the runners'
// time limit.
QString getShellOutput(const QString &command);
// "/run/ovak-new-install" exists.
bool isNewInstall();
// The configured mode differs from the one recorded in "/run/ovak-mode"
// (255 when that file cannot be read).
bool isModeChanged();
// Records the mode ("<mode>\n") unless "/run/ovak-mode" exists.
void recordMode(int mode);
// "systemctl is-active auditd.service" prints exactly "active".
bool isAuditdActive();
