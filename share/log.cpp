/*
 * Shortens a compiled-in source path for log lines: a path under OVAK_SOURCE_ROOT becomes relative
 * as "../", the extension is dropped, and each result is cached under a mutex so the returned text
 * stays valid.
 */
#include "share/log.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace ovaklog {

const char *sourcePath(const char *file)
{
    // __FILE__ is a literal with static storage: cache one converted text per file.
    static std::mutex m;
    // Keyed by pointer, not text; entries are never erased, so returned c_str pointers stay valid.
    static std::unordered_map<const char *, std::string> cache;
    std::lock_guard<std::mutex> lock(m);
    auto it = cache.find(file);
    if (it != cache.end())
        return it->second.c_str();
    std::string s(file);
    const std::string root = OVAK_SOURCE_ROOT;
    if (s.compare(0, root.size(), root) == 0)
        s = "../" + s.substr(root.size());
    auto slash = s.rfind('/');
    auto dot = s.rfind('.');
    // Only a dot after the last slash counts, so "dir.v2/file" keeps its name whole.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        s.erase(dot);
    return cache.emplace(file, s).first->second.c_str();
}

} // namespace ovaklog
