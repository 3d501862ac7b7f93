#pragma once
// Which running processes are the configuration tool ("ovak-cli").
//
// While the tool runs, an operator is editing the configuration and a
// remote change is stored but not applied. Only the tool itself counts: a
// process whose command name (/proc/<pid>/comm) is "ovak-cli", or whose
// first argument has the base name "ovak-cli", and that runs with root
// rights (effective uid 0; the tool refuses to run without them). A process
// that merely mentions the name (an editor on "ovak-cli.conf", "man
// ovak-cli", a compiler given "-I.../ovak-cli") is not the tool, and
// neither is any process of another user, whatever it calls itself: any
// local user could otherwise hold the device's changes back. procfs is read
// directly, under sessionpaths::procRoot(); no shell and no ps.
#include <QByteArray>

namespace configtool {

// The tool's program name; short enough to be whole in comm (15 bytes).
extern const char kProgramName[];  // "ovak-cli"

// True when a process with this comm content (its line end allowed) and
// this cmdline content (arguments separated by NUL bytes; the first one is
// everything before the first NUL) is the tool.
bool isConfigTool(const QByteArray &comm, const QByteArray &cmdline);

// The effective uid of a process from its status content (the second
// number of the "Uid:" line); false when there is no such line or it cannot
// be read.
bool effectiveUid(const QByteArray &status, uint *uid);

// The number of running processes that are the tool and run as root; a
// process that ends while it is read, or whose status cannot be read, does
// not count. A first argument longer than what is read
// of cmdline is not judged by its name (comm still is).
int countRunning();

} // namespace configtool
