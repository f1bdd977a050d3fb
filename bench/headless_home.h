// A temporary home for a benchmark's KestrinClient and its clients: its own
// XDG folders and no display, so that the service runs headless and finds
// nothing of the user's.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "test_process.h"

namespace kestrin::bench {

// Makes the home under $TMPDIR, else /tmp (`prefix` + a unique ending) with the folders
// "run", "data", "config", "state" and `more`, and points this process's
// environment at it. Its path, or empty when no folder could be made.
inline std::string HeadlessHome(const std::string& prefix, std::initializer_list<const char*> more = {})
{
    const char* base = getenv("TMPDIR");
    std::string home = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(home.data()) == nullptr || !testsupport::UseHeadlessHome(home))
        return {};
    for (const char* sub : more)
        mkdir((home + sub).c_str(), 0700);
    return home;
}

}  // namespace kestrin::bench
