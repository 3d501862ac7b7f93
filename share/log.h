#pragma once
// Console log lines: "[E]"/"[I]"/"[D]" then "[<source>, <line>, <function>] ".
// The format is always a literal; text from outside goes in as an argument
// ("%s"), never as the format itself.
#include <cstdio>

namespace ovaklog {
// "/abs/root/share/setting.cpp" -> "../share/setting"
const char *sourcePath(const char *file);
}

#define OVAK_LOG(level, fmt, ...)                                                        \
    do {                                                                                 \
        std::printf("[" level "][%s, %d, %s] " fmt, ::ovaklog::sourcePath(__FILE__), __LINE__, \
                    __func__, ##__VA_ARGS__);                                           \
        std::fflush(stdout);                                                             \
    } while (0)

#define LOG_E(fmt, ...) OVAK_LOG("E", fmt, ##__VA_ARGS__)
#define LOG_I(fmt, ...) OVAK_LOG("I", fmt, ##__VA_ARGS__)
#define LOG_D(fmt, ...) OVAK_LOG("D", fmt, ##__VA_ARGS__)
