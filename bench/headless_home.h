// A temporary home for a benchmark's KestrinClient and its clients: its own
// XDG folders and no display, so that the service runs headless and finds
// nothing of the user's.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>

namespace kestrin::bench {

// Makes the home under /tmp (`prefix` + a unique ending) with the folders
// "run", "data", "config", "state" and `more`, and points this process's
// environment at it. Its path, or empty when no folder could be made.
inline std::string HeadlessHome(const std::string& prefix, std::initializer_list<const char*> more = {})
{
    std::string home = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(home.data()) == nullptr)
        return {};
    for (const char* sub : {"/run", "/data", "/config", "/state"})
        mkdir((home + sub).c_str(), 0700);
    for (const char* sub : more)
        mkdir((home + sub).c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("QEV_KVWC_MODE");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return home;
}

}  // namespace kestrin::bench
