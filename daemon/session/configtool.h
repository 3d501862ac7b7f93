#pragma once
// Which running processes are the configuration tool ("ovak-cli").
//
// While the tool runs, an operator is editing the configuration and a
// remote change is stored but not applied. Only the tool itself counts: a
// process whose command name (/proc/<pid>/comm) is "ovak-cli", or whose
// first argument has the base name "ovak-cli". A process that merely
// mentions the name (an editor on "ovak-cli.conf", "man ovak-cli", a
// compiler given "-I.../ovak-cli") is not the tool. procfs is read
// directly, under sessionpaths::procRoot(); no shell and no ps.
#include <QByteArray>

namespace configtool {

// The tool's program name; short enough to be whole in comm (15 bytes).
extern const char kProgramName[];  // "ovak-cli"

// True when a process with this comm content (its line end allowed) and
// this cmdline content (arguments separated by NUL bytes; the first one is
// everything before the first NUL) is the tool.
bool isConfigTool(const QByteArray &comm, const QByteArray &cmdline);

// The number of running processes that are the tool; a process that ends
// while it is read does not count. A first argument longer than what is read
// of cmdline is not judged by its name (comm still is).
int countRunning();

} // namespace configtool
