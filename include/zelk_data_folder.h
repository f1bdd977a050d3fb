// The user data folder, where the key store, the PSE file and the running
// service's claim live: "$XDG_DATA_HOME/kestrin", or
// "~/.local/share/kestrin" when that variable is unset or relative (HOME, or
// the user database's home when HOME is not absolute either).
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// The folder "kestrin" is below; empty when the user has no home.
inline std::string ZELK_DataHome()
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/')
        return dataHome;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/share";
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr || found->pw_dir == nullptr
        || found->pw_dir[0] != '/')
        return std::string();
    return std::string(found->pw_dir) + "/.local/share";
}

// The key store's file in the user data folder.
inline constexpr char ZELK_KEY_STORE_FILE[] = "keystore.db";

// "<data home>/kestrin"; empty when the user has no home.
inline std::string ZELK_DataFolder()
{
    const std::string home = ZELK_DataHome();
    return home.empty() ? home : home + "/kestrin";
}

// The folder beside the data folder that holds the service's socket where
// the session has no runtime folder of the user's (cron, ssh without
// logind, su -): a folder of the user's alone, which the service makes.
inline constexpr char ZELK_SOCKET_FALLBACK_FOLDER[] = "kestrin-socket";

// A folder of this session where only the user writes: the runtime folder
// where XDG_RUNTIME_DIR names a folder of the user's, else the socket's
// folder beside the data folder; empty where the user has neither.
inline std::string ZELK_PrivateSessionFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime != nullptr && runtime[0] == '/' && stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == geteuid())
        return runtime;
    const std::string home = ZELK_DataHome();
    return home.empty() ? home : home + "/" + ZELK_SOCKET_FALLBACK_FOLDER;
}
