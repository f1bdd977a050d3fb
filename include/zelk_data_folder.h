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

// One spelling of the absolute `path` for every way of writing the same
// folder, so that every process names it alike (the running service's name
// stands for it): no "//", "/./" or trailing "/", and ".." takes away the
// name before it, as the system does where that name is a folder. Where it
// is a link, ".." leads to the folder above where the link leads: the link
// is resolved first, or, leading nowhere, the ".." is kept.
inline std::string ZELK_OneSpelling(const std::string& path)
{
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name != "..") {
            out += "/" + name;
            continue;
        }
        struct stat entry {};
        if (!out.empty() && lstat(out.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
            char* resolved = realpath(out.c_str(), nullptr);
            if (resolved == nullptr) {
                out += "/..";
                continue;
            }
            out = resolved;
            std::free(resolved);
        }
        out.resize(out.empty() ? 0 : out.rfind('/'));
    }
    return out.empty() ? "/" : out;
}

// The folder "kestrin" is below; empty when the user has no home.
inline std::string ZELK_DataHome()
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/')
        return ZELK_OneSpelling(dataHome);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return ZELK_OneSpelling(std::string(home) + "/.local/share");
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr || found->pw_dir == nullptr
        || found->pw_dir[0] != '/')
        return std::string();
    return ZELK_OneSpelling(std::string(found->pw_dir) + "/.local/share");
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
