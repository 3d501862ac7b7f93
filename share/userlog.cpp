/*
 * Keeps the component name and real user id in process-wide atomics that initUserLog sets, which
 * also opens the system log; the two accessors read them from any thread.
 */
#include "share/userlog.h"

#include <atomic>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace {
// Kept when ident is null or matches neither prefix.
std::atomic<const char *> g_component{"未知组件"};
std::atomic<quint32> g_userId{0};
}

void initUserLog(const char *ident)
{
    if (ident) {
        // Compares prefixes only, so "ovak-cli-x" also matches.
        if (std::strncmp(ident, "ovak-cli", 8) == 0)
            g_component = "配置工具";
        else if (std::strncmp(ident, "ovak-daemon", 11) == 0)
            g_component = "监测软件";
    }
    g_userId = static_cast<quint32>(::getuid());
    ::openlog(ident, LOG_NDELAY | LOG_NOWAIT, LOG_USER);
}

const char *userLogComponent() { return g_component.load(); }

quint32 userLogUserId() { return g_userId.load(); }
