// The login name of a user id, and how lines name users and groups, for the
// lines that tell a person whose file or folder is in the way.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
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

// How every line names a user: "\"name\" (uid N)", or "uid N" for a user
// without a name, so that the person reading it knows whom to ask and the
// number tells two accounts of one name apart. The name is as the database
// holds it: a line that reaches a terminal is escaped whole.
inline std::string ZELK_UserText(uid_t uid)
{
    const std::string id = "uid " + std::to_string(uid);
    const std::string name = ZELK_UserName(uid);
    return name.empty() ? id : "\"" + name + "\" (" + id + ")";
}

// The same for a group: "\"name\" (gid N)", or "gid N".
inline std::string ZELK_GroupText(gid_t gid)
{
    const std::string id = "gid " + std::to_string(gid);
    const long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    group entry {};
    group* found = nullptr;
    int rc = ERANGE;
    while ((rc = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE && buffer.size() < (1U << 24))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || found == nullptr || found->gr_name == nullptr || found->gr_name[0] == '\0')
        return id;
    return "\"" + std::string(found->gr_name) + "\" (" + id + ")";
}

// A member a group lists by name: as ZELK_UserText names the user of that
// name, or the name alone where no user has it.
inline std::string ZELK_MemberText(const char* name)
{
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return "\"" + std::string(name) + "\"";
    return "\"" + std::string(name) + "\" (uid " + std::to_string(found->pw_uid) + ")";
}
