// The login name of a user id, for the lines that tell a person whose file
// or folder is in the way.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

// The name of `uid`, empty for a user without one.
inline std::string ZELK_UserName(uid_t uid)
{
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr
        || found->pw_name == nullptr)
        return std::string();
    return found->pw_name;
}

// How every line names a user: "name (uid N)", or "uid N" for a user without
// a name, so that the person reading it knows whom to ask and the number
// tells two accounts of one name apart.
inline std::string ZELK_UserText(uid_t uid)
{
    const std::string id = "uid " + std::to_string(uid);
    const std::string name = ZELK_UserName(uid);
    return name.empty() ? id : name + " (" + id + ")";
}
