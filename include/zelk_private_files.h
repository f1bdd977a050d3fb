// The modes of what Kestrin writes for its user: files 0600 and folders 0700
// whatever the umask, and one found wider (left by an older version, or made
// by hand) narrowed when it is next written. Modes are only ever narrowed,
// and only on what belongs to the process's user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qev_accounts.h"
#include "zelk_path_walk.h"

inline constexpr mode_t ZELK_PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t ZELK_PRIVATE_FOLDER_MODE = 0700;

// Clears the bits of the open `fd` outside `allowed`: true when none is left
// outside them; false when it cannot be done (errno EPERM for what belongs
// to another user).
inline bool ZELK_NarrowOpen(int fd, mode_t allowed)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return false;
    const mode_t mode = info.st_mode & 07777;
    if ((mode & ~allowed) == 0)
        return true;
    if (info.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    return fchmod(fd, mode & allowed) == 0;
}

// Opens the file `path` with `flags`, creating it 0600 and narrowing an
// existing one to 0600; a link is not followed. The descriptor, or -1 with
// errno, also for a file others can read that cannot be narrowed.
inline int ZELK_OpenPrivate(const char* path, int flags)
{
    const int fd = open(path, flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, ZELK_PRIVATE_FILE_MODE);
    if (fd < 0 || ZELK_NarrowOpen(fd, ZELK_PRIVATE_FILE_MODE))
        return fd;
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

// Narrows the folder `path` to 0700; a link is not followed. False when it is
// no folder or cannot be narrowed.
inline bool ZELK_NarrowFolder(const char* path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool narrowed = ZELK_NarrowOpen(fd, ZELK_PRIVATE_FOLDER_MODE);
    close(fd);
    return narrowed;
}

// Whether `path` is a folder of `owner` that no one else may enter: not a
// link, that owner, no bits for group or others.
inline bool ZELK_IsPrivateFolder(const char* path, uid_t owner)
{
    struct stat info {};
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner && (info.st_mode & 077) == 0;
}

// Creates the folders of `path` that are missing, parents too, 0700 whatever
// the umask; Kestrin's own ones, `own` and those below it on the path, are
// narrowed to 0700 where they were wider. False when `path` is no folder
// then, or one of its own folders cannot be narrowed.
inline bool ZELK_MakePrivateFolders(const std::string& path, const std::string& own)
{
    if (path.empty() || own.empty())
        return false;
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), ZELK_PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST)
            return false;
        if (part.size() >= own.size() && part.compare(0, own.size(), own) == 0 && !ZELK_NarrowFolder(part.c_str()))
            return false;
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Who may write what the group `gid` may (see ZELK_GroupMembersOf).
enum class ZELK_GroupMembers {
    OwnerAlone,  // `owner` only
    Others,      // someone else too, or no one
    Unreadable,  // the user or group database could not be read
};

// Whether the group `gid` has exactly one member, `owner`: every entry of
// the user database with it as primary group is `owner`'s, no entry of the
// group database with that gid lists anyone but `owner` (login gives each
// listed user the gid, whichever of the entries lists them), and `owner` is
// in it one way or the other. Such a group (a group per user, which a umask
// of 002 makes folders writable by) can change nothing its user could not.
// A group without members is not one: whoever is given it later could.
// Otherwise `why` (when given) says who else is a member, or which database
// could not be read.
inline ZELK_GroupMembers ZELK_GroupMembersOf(gid_t gid, uid_t owner, std::string* why = nullptr)
{
    const auto verdict = [why](ZELK_GroupMembers members, const std::string& text) {
        if (why != nullptr)
            *why = text;
        return members;
    };
    const std::string group = "its group " + std::to_string(gid);
    // The files behind the databases tell what a look-up that found nothing
    // cannot: whether the database could be read at all.
    const auto unread = [&](const char* which, const char* file, int error) {
        if (error == 0 && access(file, R_OK) != 0)
            error = errno;
        if (error == 0)
            return std::string();
        return std::string("the ") + which + " database could not be read (" + file + ": " + std::strerror(error) + ")";
    };
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    const long groupSize = sysconf(_SC_GETGR_R_SIZE_MAX);
    size = std::max({size, groupSize, 16384L});
    std::vector<char> buffer;
    struct passwd user {};
    struct passwd* found = nullptr;
    struct group entry {};
    struct group* first = nullptr;
    int rc = ERANGE;
    for (; rc == ERANGE && size <= (1L << 24); size *= 2) {
        buffer.resize(static_cast<size_t>(size));
        rc = getpwuid_r(owner, &user, buffer.data(), buffer.size(), &found);
    }
    if (rc != 0 || found == nullptr) {
        const std::string cause = unread("user", "/etc/passwd", rc);
        return !cause.empty() ? verdict(ZELK_GroupMembers::Unreadable, cause)
                              : verdict(ZELK_GroupMembers::Others, "this user (uid " + std::to_string(owner)
                                                                       + ") has no entry in the user database");
    }
    const std::string name = found->pw_name;
    for (rc = ERANGE; rc == ERANGE && size <= (1L << 24); size *= 2) {
        buffer.resize(static_cast<size_t>(size));
        rc = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &first);
    }
    if (rc != 0 || first == nullptr) {
        const std::string cause = unread("group", "/etc/group", rc);
        return !cause.empty() ? verdict(ZELK_GroupMembers::Unreadable, cause)
                              : verdict(ZELK_GroupMembers::Others, group + " has no entry in the group database");
    }
    // The enumerations of the databases are one per process, whichever
    // deliverable of it walks them.
    const ZELK_AccountsWalkLock lock;
    // Every entry of the gid, whatever its name.
    bool listed = false;
    size_t entries = 0;
    std::string other;
    setgrent();
    for (;;) {
        struct group* next = nullptr;
        rc = getgrent_r(&entry, buffer.data(), buffer.size(), &next);
        if (rc == ERANGE && buffer.size() < (1U << 24)) {
            // Read again from the start, with room for the longest entry.
            buffer.resize(buffer.size() * 2);
            endgrent();
            setgrent();
            listed = false;
            entries = 0;
            other.clear();
            continue;
        }
        if (rc != 0 || next == nullptr)
            break;
        if (next->gr_gid != gid)
            continue;
        ++entries;
        for (char** member = next->gr_mem; member != nullptr && *member != nullptr; ++member) {
            if (name == *member)
                listed = true;
            else if (other.empty())
                other = "its group \"" + std::string(next->gr_name) + "\" (" + std::to_string(gid) + ") lists \""
                        + *member + "\", who is not this user";
        }
    }
    endgrent();
    // ENOENT ends the database; anything else leaves it unread. An
    // enumeration that missed the entry found by its gid did not read it all.
    if ((rc != 0 && rc != ENOENT) || entries == 0)
        return verdict(ZELK_GroupMembers::Unreadable, "the group database could not be read whole");
    if (!other.empty())
        return verdict(ZELK_GroupMembers::Others, other);
    bool primary = false;
    bool self = false;
    setpwent();
    for (;;) {
        struct passwd* next = nullptr;
        rc = getpwent_r(&user, buffer.data(), buffer.size(), &next);
        if (rc == ERANGE && buffer.size() < (1U << 24)) {
            buffer.resize(buffer.size() * 2);
            endpwent();
            setpwent();
            primary = false;
            self = false;
            other.clear();
            continue;
        }
        if (rc != 0 || next == nullptr)
            break;
        self = self || next->pw_uid == owner;
        if (next->pw_gid != gid)
            continue;
        primary = true;
        if (next->pw_uid != owner && other.empty())
            other = group + " is the primary group of \"" + std::string(next->pw_name) + "\", who is not this user";
    }
    endpwent();
    if ((rc != 0 && rc != ENOENT) || !self)
        return verdict(ZELK_GroupMembers::Unreadable, "the user database could not be read whole");
    if (!other.empty())
        return verdict(ZELK_GroupMembers::Others, other);
    if (!primary && !listed)
        return verdict(ZELK_GroupMembers::Others, group + " has no member");
    return ZELK_GroupMembers::OwnerAlone;
}

inline bool ZELK_GroupIsOwnerAlone(gid_t gid, uid_t owner)
{
    return ZELK_GroupMembersOf(gid, owner) == ZELK_GroupMembers::OwnerAlone;
}

// Whether the folder entry `info` is one that only root and `owner` can
// change: owned by one of them, and writable by others only with the sticky
// bit (as /tmp), by its group only with the sticky bit or when the group's
// only member is `owner`. Whoever else can rename entries in a folder can
// swap what lies below it between a check and an open.
inline bool ZELK_IsTrustedEntry(const struct stat& info, uid_t owner)
{
    if (info.st_uid != 0 && info.st_uid != owner)
        return false;
    if (S_ISLNK(info.st_mode) || (info.st_mode & S_ISVTX) != 0)
        return true;
    if ((info.st_mode & S_IWOTH) != 0)
        return false;
    return (info.st_mode & S_IWGRP) == 0 || ZELK_GroupIsOwnerAlone(info.st_gid, owner);
}

// Why ZELK_UntrustedFolderOnPath stopped at the entry it names.
enum class ZELK_PathFault {
    None,
    Changeable,    // someone other than root and the owner can change it (see ZELK_IsTrustedEntry)
    LeadsNowhere,  // a link whose target is missing
    TooManyLinks,  // the walk met more links than the system follows: the entry is the first past the bound
    NoFolder,      // it is neither a folder nor a link, yet more of the path lies below it
    Unexamined,    // it could not be looked at, or a link in it could not be read (errno)
};

// The first entry on the way to `path`, as the kernel resolves it (see
// ZELK_PathWalk), that is not trusted for `owner` (see ZELK_IsTrustedEntry);
// empty when every one that exists is. "/" and each folder met are judged,
// and each link met, wherever it is met: on the path or in the target of
// another link (the folder that holds it is one met before). A link that
// leads nowhere is not trusted, as whoever can make what it names would
// choose where it leads. Parts of `path` itself that do not exist yet end
// the walk: they are made by the caller, 0700. Why the entry was named goes
// to *fault when given, so that what is said of it is what was found. When
// every entry is trusted, `reached` (if given) gets what the walk reached,
// links resolved: the entry `path` names, whether or not it exists yet;
// empty when a folder above it is missing.
inline std::string ZELK_UntrustedFolderOnPath(const std::string& path, uid_t owner, ZELK_PathFault* fault = nullptr,
                                              std::string* reached = nullptr)
{
    if (reached != nullptr)
        reached->clear();
    const auto stop = [&](ZELK_PathFault why, const std::string& entry) {
        if (fault != nullptr)
            *fault = entry.empty() ? ZELK_PathFault::None : why;
        return entry;
    };
    if (path.empty() || path[0] != '/')
        return stop(ZELK_PathFault::Unexamined, path);
    struct stat root {};
    if (lstat("/", &root) != 0)
        return stop(ZELK_PathFault::Unexamined, "/");
    if (!ZELK_IsTrustedEntry(root, owner))
        return stop(ZELK_PathFault::Changeable, "/");
    ZELK_PathWalk walk(path);
    while (walk.More()) {
        const std::string entry = walk.Entry();
        struct stat info {};
        if (lstat(entry.c_str(), &info) != 0) {
            if (errno != ENOENT)
                return stop(ZELK_PathFault::Unexamined, entry);
            if (reached != nullptr && walk.Last() && walk.Link().empty())
                *reached = entry;
            return stop(ZELK_PathFault::LeadsNowhere, walk.Link());
        }
        if (!ZELK_IsTrustedEntry(info, owner))
            return stop(ZELK_PathFault::Changeable, entry);
        if (S_ISLNK(info.st_mode)) {
            if (!walk.Follow())
                return stop(walk.TooManyLinks() ? ZELK_PathFault::TooManyLinks : ZELK_PathFault::Unexamined, entry);
        } else if (S_ISDIR(info.st_mode)) {
            walk.Enter();
        } else {
            // Nothing can be below what is no folder.
            if (!walk.Last())
                return stop(ZELK_PathFault::NoFolder, entry);
            if (reached != nullptr)
                *reached = entry;
            return stop(ZELK_PathFault::None, std::string());
        }
    }
    if (reached != nullptr)
        *reached = walk.Folder();
    return stop(ZELK_PathFault::None, std::string());
}

// What makes the entry `entry`, met on the way to a file of `owner`'s and
// named by ZELK_UntrustedFolderOnPath with `fault`, untrusted, said after
// its name ("which ..."): what was found, not what a link's own mode says.
inline std::string ZELK_UntrustedWhy(const std::string& entry, uid_t owner, ZELK_PathFault fault)
{
    if (fault == ZELK_PathFault::TooManyLinks)
        return "which is one link more than the " + std::to_string(ZELK_PathWalk::kMaxLinks)
               + " the system follows on a path";
    struct stat info {};
    if (fault == ZELK_PathFault::Unexamined || lstat(entry.c_str(), &info) != 0)
        return std::string("which cannot be examined (") + std::strerror(errno) + ")";
    if (fault == ZELK_PathFault::LeadsNowhere)
        return "a link that leads nowhere";
    if (fault == ZELK_PathFault::NoFolder)
        return "which is not a folder";
    const std::string uid = std::to_string(info.st_uid);
    if (S_ISLNK(info.st_mode))
        return "a link of another user's (uid " + uid + "), who can make it lead elsewhere";
    if (info.st_uid != 0 && info.st_uid != owner)
        return "which belongs to another user (uid " + uid + ")";
    if ((info.st_mode & S_IWOTH) != 0)
        return "which can be written by others without the sticky bit";
    std::string why;
    ZELK_GroupMembersOf(info.st_gid, owner, &why);
    return "which can be written by its group without the sticky bit (" + why + ")";
}

// What a refusal of `path` says after its colon of `entry`, which
// ZELK_UntrustedFolderOnPath named with `fault`: "it is reached through
// <entry>, which ..." (or, where the entry is `path` itself, "it is a link
// that leads nowhere"), and what the user can do about it.
inline std::string ZELK_UntrustedCause(const std::string& path, const std::string& entry, uid_t owner,
                                       ZELK_PathFault fault)
{
    const std::string what = ZELK_UntrustedWhy(entry, owner, fault);
    const bool itself = entry == path;
    const std::string said = !itself                      ? "it is reached through " + entry + ", " + what
                             : what.starts_with("which ") ? "it " + what.substr(6)
                                                          : "it is " + what;
    switch (fault) {
    case ZELK_PathFault::LeadsNowhere:
        return said
               + (itself ? "; make it lead to a file or folder of this user's own, or remove it"
                         : "; make that link lead to a folder of this user's own, or remove it");
    case ZELK_PathFault::TooManyLinks:
        return said + "; reach it through fewer links";
    case ZELK_PathFault::NoFolder:
        return said + "; a path leads only through folders and links to them";
    case ZELK_PathFault::Unexamined:
        return said;
    default:
        return said
               + (itself ? "; replace it with one of this user's own"
                         : "; keep it, and any link to it, under folders that only root and this user can write");
    }
}

// Opens `path` with `flags` once nothing on the way to it, as the kernel
// resolves it, can be changed by another user: "/", every folder and link
// met, and the entry itself (see ZELK_UntrustedFolderOnPath); then makes
// sure the entry opened is the one the path names. With O_CREAT the file is
// the user's private one: made with ZELK_PRIVATE_FILE_MODE, and a file of
// the user's found wider is narrowed to it rather than refused. The
// descriptor, or -1 with errno; a path refused answers EACCES with `why`
// saying which entry others can change and how.
inline int ZELK_OpenJudged(const std::string& path, int flags, std::string* why)
{
    const uid_t owner = geteuid();
    ZELK_PathFault fault = ZELK_PathFault::None;
    const std::string untrusted = ZELK_UntrustedFolderOnPath(path, owner, &fault);
    struct stat named {};
    const bool follows = (flags & O_NOFOLLOW) == 0;
    const auto look = [&](struct stat* info) {
        return (follows ? stat(path.c_str(), info) : lstat(path.c_str(), info)) == 0;
    };
    // The file itself, the user's, is the one entry that narrowing mends.
    struct stat entry {};
    const bool narrowed = (flags & O_CREAT) != 0 && !untrusted.empty() && lstat(untrusted.c_str(), &entry) == 0
                          && S_ISREG(entry.st_mode) && entry.st_uid == owner && look(&named)
                          && named.st_dev == entry.st_dev && named.st_ino == entry.st_ino;
    if (!untrusted.empty() && !narrowed) {
        *why = ZELK_UntrustedCause(path, untrusted, owner, fault);
        errno = EACCES;
        return -1;
    }
    const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, ZELK_PRIVATE_FILE_MODE);
    if (fd < 0)
        return -1;
    struct stat opened {};
    if (fstat(fd, &opened) == 0 && look(&named) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino
        && ((flags & O_CREAT) == 0 || ZELK_NarrowOpen(fd, ZELK_PRIVATE_FILE_MODE)))
        return fd;
    const int error = errno;
    close(fd);
    *why = "\"" + path + "\" was replaced while it was opened, or is not this user's";
    errno = error == 0 ? EACCES : error;
    return -1;
}

// Makes the folders of `path` as ZELK_MakePrivateFolders does, once nothing
// on the way to it can be changed by another user; one of Kestrin's own
// folders (`own` and those below it) that is the user's but wider is
// narrowed rather than refused. False when it is refused (`why` says which
// entry others can change and how) or cannot be made (`why` left empty).
inline bool ZELK_MakeJudgedFolders(const std::string& path, const std::string& own, std::string* why)
{
    const uid_t owner = geteuid();
    ZELK_PathFault fault = ZELK_PathFault::None;
    std::string untrusted = ZELK_UntrustedFolderOnPath(path, owner, &fault);
    struct stat info {};
    const bool ours = !untrusted.empty() && untrusted.compare(0, own.size(), own) == 0
                      && (untrusted.size() == own.size() || untrusted[own.size()] == '/')
                      && lstat(untrusted.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner;
    if (untrusted.empty() || ours) {
        if (!ZELK_MakePrivateFolders(path, own))
            return false;
        untrusted = ZELK_UntrustedFolderOnPath(path, owner, &fault);
    }
    if (untrusted.empty())
        return true;
    *why = ZELK_UntrustedCause(path, untrusted, owner, fault);
    return false;
}
