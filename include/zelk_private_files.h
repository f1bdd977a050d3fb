// The modes of what Kestrin writes for its user: files 0600 and folders 0700
// whatever the umask, and one found wider (left by an older version, or made
// by hand) narrowed when it is next written. Modes are only ever narrowed,
// and only on what belongs to the process's user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qev_accounts.h"
#include "zelk_fd.h"
#include "zelk_path_walk.h"
#include "zelk_user_name.h"

inline constexpr mode_t ZELK_PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t ZELK_PRIVATE_FOLDER_MODE = 0700;

// The extended attributes that hold an entry's POSIX ACLs: the access ACL,
// and a folder's default one that new entries in it inherit.
inline constexpr char ZELK_ACL_ACCESS[] = "system.posix_acl_access";
inline constexpr char ZELK_ACL_DEFAULT[] = "system.posix_acl_default";

// Clears the bits of the open `fd` outside `allowed`: true when none is left
// outside them; false when it cannot be done (errno EPERM for what belongs
// to another user). The named users and groups of an ACL live under the
// group bits (its mask): an entry of the user's loses its ACLs, so that a
// later chmod cannot bring them back, also where the mask keeps them from
// any right today (as on what was made in a folder whose default ACL names
// another user).
inline bool ZELK_NarrowOpen(int fd, mode_t allowed)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return false;
    const mode_t mode = info.st_mode & 07777;
    if (info.st_uid != geteuid()) {
        if ((mode & ~allowed) == 0)
            return true;
        errno = EPERM;
        return false;
    }
    // A file system that keeps no ACLs, or cannot be written, has none to
    // bring to life.
    const auto drop = [fd](const char* acl) {
        return fremovexattr(fd, acl) == 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP
               || errno == EROFS;
    };
    return drop(ZELK_ACL_ACCESS) && (!S_ISDIR(info.st_mode) || drop(ZELK_ACL_DEFAULT))
           && ((mode & ~allowed) == 0 || fchmod(fd, mode & allowed) == 0);
}

// Makes the folder `name` in the open folder `at`: 0700 whatever the umask,
// and with no ACL entries but its own, whatever a default ACL of `at` would
// hand down (its named users and groups, masked to nothing by the mode, come
// to life at the user's next chmod g+rwx). True when made; false with errno
// otherwise (EEXIST for a name already there).
inline bool ZELK_MakeFolderAt(int at, const char* name)
{
    if (mkdirat(at, name, ZELK_PRIVATE_FOLDER_MODE) != 0)
        return false;
    // By its name first: a umask of 0777 leaves it no bit to be opened with.
    const int made = fchmodat(at, name, ZELK_PRIVATE_FOLDER_MODE, 0) == 0
                         ? openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : -1;
    const kestrin::runtime::Fd held(made);
    if (made < 0 || !ZELK_NarrowOpen(made, ZELK_PRIVATE_FOLDER_MODE)) {
        // Nothing else could have made it: it is this user's to take back.
        const int error = errno;
        unlinkat(at, name, AT_REMOVEDIR);
        errno = error == EEXIST ? EACCES : error;
        return false;
    }
    return true;
}

// Opens the entry `name` of the open folder `folder` (AT_FDCWD: `name` as
// a path) with `flags`, made 0600 with O_CREAT, and narrows an existing
// one to 0600; a link is not followed (ELOOP). The descriptor, or -1 with
// errno, also for a file others can read that cannot be narrowed.
inline int ZELK_OpenPrivateAt(int folder, const char* name, int flags)
{
    const int fd = openat(folder, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, ZELK_PRIVATE_FILE_MODE);
    if (fd < 0 || ZELK_NarrowOpen(fd, ZELK_PRIVATE_FILE_MODE))
        return fd;
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

// Opens the file `path` with `flags`, creating it 0600 and narrowing an
// existing one to 0600; a link is not followed. The descriptor, or -1 with
// errno, also for a file others can read that cannot be narrowed.
inline int ZELK_OpenPrivate(const char* path, int flags)
{
    return ZELK_OpenPrivateAt(AT_FDCWD, path, flags | O_CREAT);
}

// The entry `name` of the open folder `folder` by the folder's descriptor
// ("/proc/self/fd/N/name"): whatever is renamed on the way to the folder,
// it names that folder's entry, for a library that takes only a path.
inline std::string ZELK_InFolder(int folder, const std::string& name)
{
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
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
// narrowed to 0700 where they were wider, and are never links. Each name is
// made and opened in the folder held before it, so what is made or narrowed
// is what the path names, however its folders are renamed meanwhile. False
// when `path` is no folder then, or one of its own folders cannot be
// narrowed.
inline bool ZELK_MakePrivateFolders(const std::string& path, const std::string& own)
{
    if (path.empty() || path[0] != '/' || own.empty())
        return false;
    kestrin::runtime::Fd at(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t from = 1; at.get() >= 0 && from <= path.size();) {
        size_t end = path.find('/', from);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(from, end - from);
        from = end + 1;
        if (name.empty())
            continue;
        const std::string part = path.substr(0, end);
        const bool ours = part.size() >= own.size() && part.compare(0, own.size(), own) == 0
                          && (part.size() == own.size() || part[own.size()] == '/');
        if (!ZELK_MakeFolderAt(at.get(), name.c_str()) && errno != EEXIST)
            return false;
        at.reset(openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (ours ? O_NOFOLLOW : 0)));
        if (at.get() >= 0 && ours && !ZELK_NarrowOpen(at.get(), ZELK_PRIVATE_FOLDER_MODE))
            return false;
    }
    return at.get() >= 0;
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
    const std::string group = "its group " + ZELK_GroupText(gid);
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
                // Named once the walk has ended: the member is looked up then.
                other = "\"" + std::string(next->gr_name) + "\" (gid " + std::to_string(gid) + ")\n" + *member;
        }
    }
    endgrent();
    // ENOENT ends the database; anything else leaves it unread. An
    // enumeration that missed the entry found by its gid did not read it all.
    if ((rc != 0 && rc != ENOENT) || entries == 0)
        return verdict(ZELK_GroupMembers::Unreadable, "the group database could not be read whole");
    if (!other.empty()) {
        const size_t split = other.find('\n');
        return verdict(ZELK_GroupMembers::Others, "its group " + other.substr(0, split) + " lists "
                                                      + ZELK_MemberText(other.substr(split + 1).c_str())
                                                      + ", who is not this user");
    }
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
            other = group + " is the primary group of \"" + std::string(next->pw_name) + "\" (uid "
                    + std::to_string(next->pw_uid) + "), who is not this user";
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

// Who, besides root and `owner`, may write the entry `entry` (lstat gave
// `info`) through its group's bits: its group, or, where it has an access
// ACL (as setfacl sets it), the group bits are that ACL's mask over its
// group and the users and groups it names. Said after the entry's name
// ("which ..."); empty when no one else may. A named user other than root
// and `owner` or a named group with another member that the mask lets
// write counts; an entry that only lets them read does not. A file system
// that keeps no ACLs has none.
inline std::string ZELK_GroupClassWriter(const std::string& entry, const struct stat& info, uid_t owner)
{
    constexpr uint16_t kNamedUser = 0x02, kOwningGroup = 0x04, kNamedGroup = 0x08, kMask = 0x10;
    constexpr uint16_t kWrite = 0x02;
    constexpr size_t kHeader = 4, kEntry = 8;
    constexpr uint32_t kVersion = 2;
    if ((info.st_mode & S_IWGRP) == 0)
        return std::string();
    const auto group = [owner](gid_t gid, const std::string& how) {
        std::string why;
        return ZELK_GroupMembersOf(gid, owner, &why) == ZELK_GroupMembers::OwnerAlone ? std::string()
                                                                                      : how + " (" + why + ")";
    };
    const std::string byGroup = "which can be written by its group without the sticky bit";
    std::vector<unsigned char> acl(kHeader + 32 * kEntry);
    ssize_t size = -1;
    while ((size = lgetxattr(entry.c_str(), ZELK_ACL_ACCESS, acl.data(), acl.size())) < 0 && errno == ERANGE) {
        const ssize_t needed = lgetxattr(entry.c_str(), ZELK_ACL_ACCESS, nullptr, 0);
        if (needed < 0 || needed > (1 << 20))
            break;
        acl.resize(static_cast<size_t>(needed) + kEntry);
    }
    if (size < 0 && (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP))
        return group(info.st_gid, byGroup);
    if (size < 0)
        return std::string("which has an ACL that cannot be read (") + std::strerror(errno) + ")";
    // Little-endian, whatever the machine: a version, then tag, permissions
    // and id of each entry.
    const auto at16 = [&](size_t at) { return static_cast<uint16_t>(acl[at] | acl[at + 1] << 8); };
    const auto at32 = [&](size_t at) {
        return static_cast<uint32_t>(acl[at]) | static_cast<uint32_t>(acl[at + 1]) << 8
               | static_cast<uint32_t>(acl[at + 2]) << 16 | static_cast<uint32_t>(acl[at + 3]) << 24;
    };
    if (static_cast<size_t>(size) < kHeader || (static_cast<size_t>(size) - kHeader) % kEntry != 0
        || at32(0) != kVersion)
        return "which has an ACL that cannot be read (it is not one this system writes)";
    uint16_t mask = kWrite;
    for (size_t at = kHeader; at < static_cast<size_t>(size); at += kEntry)
        if (at16(at) == kMask)
            mask = at16(at + 2);
    for (size_t at = kHeader; at < static_cast<size_t>(size); at += kEntry) {
        const uint16_t tag = at16(at);
        if ((at16(at + 2) & mask & kWrite) == 0)
            continue;
        const uint32_t id = at32(at + 4);
        std::string who;
        if (tag == kOwningGroup)
            who = group(info.st_gid, byGroup);
        else if (tag == kNamedUser && id != 0 && id != owner)
            who = "which has an ACL that lets " + ZELK_UserText(id) + " write";
        else if (tag == kNamedGroup)
            who = group(id, "which has an ACL that lets group " + ZELK_GroupText(id) + " write");
        if (!who.empty())
            return who;
    }
    return std::string();
}

// Whether the folder entry `entry` (lstat gave `info`) is one that only
// root and `owner` can change: owned by one of them, and writable by others
// only with the sticky bit (as /tmp), through its group's bits (its group,
// and the users and groups its ACL names) only with the sticky bit or when
// no one but `owner` is among those (see ZELK_GroupClassWriter). Whoever
// else can rename entries in a folder can swap what lies below it between a
// check and an open.
inline bool ZELK_IsTrustedEntry(const std::string& entry, const struct stat& info, uid_t owner)
{
    if (info.st_uid != 0 && info.st_uid != owner)
        return false;
    if (S_ISLNK(info.st_mode) || (info.st_mode & S_ISVTX) != 0)
        return true;
    if ((info.st_mode & S_IWOTH) != 0)
        return false;
    return ZELK_GroupClassWriter(entry, info, owner).empty();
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
// empty when a folder above it is missing. `missing` (if given) gets the
// first of the path's own names found missing, in the folder the walk
// reached, links resolved; empty when none is.
inline std::string ZELK_UntrustedFolderOnPath(const std::string& path, uid_t owner, ZELK_PathFault* fault = nullptr,
                                              std::string* reached = nullptr, std::string* missing = nullptr)
{
    if (reached != nullptr)
        reached->clear();
    if (missing != nullptr)
        missing->clear();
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
    if (!ZELK_IsTrustedEntry("/", root, owner))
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
            if (missing != nullptr && walk.Link().empty())
                *missing = entry;
            return stop(ZELK_PathFault::LeadsNowhere, walk.Link());
        }
        if (!ZELK_IsTrustedEntry(entry, info, owner))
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
    const std::string user = ZELK_UserText(info.st_uid);
    if (S_ISLNK(info.st_mode))
        return "a link of another user's, " + user + ", who can make it lead elsewhere";
    if (info.st_uid != 0 && info.st_uid != owner)
        return "which belongs to another user, " + user;
    if ((info.st_mode & S_IWOTH) != 0)
        return "which can be written by others without the sticky bit";
    return ZELK_GroupClassWriter(entry, info, owner);
}

// Why the entry found (lstat gave `info`) where Kestrin makes a file of
// `owner`'s is not such a file, said after the entry's name ("it ..."); empty
// when it is a regular file of `owner`'s. Another user's entry names them.
inline std::string ZELK_NotOwnFileWhy(const struct stat& info, uid_t owner)
{
    if (info.st_uid != owner)
        return S_ISLNK(info.st_mode) ? "it is a link of another user's, " + ZELK_UserText(info.st_uid)
                                           + ", who can make it lead elsewhere"
                                     : "it belongs to another user, " + ZELK_UserText(info.st_uid);
    if (S_ISLNK(info.st_mode))
        return "it is a link, which Kestrin does not follow to its own files";
    if (!S_ISREG(info.st_mode))
        return "it is not a regular file";
    return std::string();
}

// What a refusal of `path` says after its colon of `entry`, which
// ZELK_UntrustedFolderOnPath named with `fault`: "it is reached through
// <entry>, which ..." (or, where the entry is `path` itself, "it is a link
// that leads nowhere"), and what the user can do about it. `aFile`: `path`
// names a file, which a link in its place must lead to; else a folder.
inline std::string ZELK_UntrustedCause(const std::string& path, const std::string& entry, uid_t owner,
                                       ZELK_PathFault fault, bool aFile = false)
{
    const std::string what = ZELK_UntrustedWhy(entry, owner, fault);
    const bool itself = entry == path;
    const std::string said = !itself                      ? "it is reached through " + entry + ", " + what
                             : what.starts_with("which ") ? "it " + what.substr(6)
                                                          : "it is " + what;
    switch (fault) {
    case ZELK_PathFault::LeadsNowhere:
        return said
               + (itself ? std::string("; make it lead to a ") + (aFile ? "file" : "folder")
                               + " of this user's own, or remove it"
                         : "; make that link lead to a folder of this user's own, or remove it");
    case ZELK_PathFault::TooManyLinks:
        return said + "; reach it through fewer links";
    case ZELK_PathFault::NoFolder:
        return said + "; a path leads only through folders and links to them";
    case ZELK_PathFault::Unexamined:
        return said;
    default:
        break;
    }
    if (!itself)
        return said + "; keep it, and any link to it, under folders that only root and this user can write";
    // Another user's entry in a sticky folder (as /tmp) is theirs to remove:
    // this user can only use another path.
    struct stat entryInfo {};
    struct stat folderInfo {};
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (owner != 0 && lstat(path.c_str(), &entryInfo) == 0 && entryInfo.st_uid != owner
        && lstat(folder.c_str(), &folderInfo) == 0 && (folderInfo.st_mode & S_ISVTX) != 0 && folderInfo.st_uid != owner)
        return said + "; only that user or root can remove it";
    return said + "; replace it with one of this user's own";
}

// Opens `path` with `flags` once nothing on the way to it, as the kernel
// resolves it, can be changed by another user: "/", every folder and link
// met, and the entry itself (see ZELK_UntrustedFolderOnPath); the entry the
// walk reached is opened (or made) in its folder, held, and is then made
// sure to be the one the path names. With O_CREAT the file is the user's
// private one: made with ZELK_PRIVATE_FILE_MODE, and a file of the user's
// found wider is narrowed to it rather than refused. The descriptor, or -1
// with errno; a path refused answers EACCES with `why` saying which entry
// others can change and how.
inline int ZELK_OpenJudged(const std::string& path, int flags, std::string* why)
{
    const uid_t owner = geteuid();
    ZELK_PathFault fault = ZELK_PathFault::None;
    std::string reached;
    const std::string untrusted = ZELK_UntrustedFolderOnPath(path, owner, &fault, &reached);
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
        *why = ZELK_UntrustedCause(path, untrusted, owner, fault, (flags & O_DIRECTORY) == 0);
        errno = EACCES;
        return -1;
    }
    const std::string& found = narrowed ? untrusted : reached;
    if (found.empty()) {
        errno = ENOENT;
        return -1;
    }
    const size_t slash = found.rfind('/');
    const kestrin::runtime::Fd folder(
        open(slash == 0 ? "/" : found.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = slash + 1 < found.size() ? found.substr(slash + 1) : std::string(".");
    const int fd = folder.get() < 0 ? -1
                                    : openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                             ZELK_PRIVATE_FILE_MODE);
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

// Whether the folder `entry`, met by a walk on the way to a path below
// `own`, is `own` as the walk reaches it or one below that: one of
// Kestrin's own folders, which it narrows rather than refuses.
inline bool ZELK_IsOwnFolder(const std::string& entry, const std::string& own, uid_t owner)
{
    struct stat info {};
    if (own.empty() || lstat(entry.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != owner)
        return false;
    std::string reached;
    const std::string untrusted = ZELK_UntrustedFolderOnPath(own, owner, nullptr, &reached);
    // The walk stopped there, every entry before it trusted: it is `own`
    // when the path leads to it, as nothing can be swapped in its place.
    struct stat named {};
    if (!untrusted.empty())
        return untrusted == entry && stat(own.c_str(), &named) == 0 && named.st_dev == info.st_dev
               && named.st_ino == info.st_ino;
    return !reached.empty() && entry.compare(0, reached.size(), reached) == 0
           && (entry.size() == reached.size() || entry[reached.size()] == '/');
}

// Holds the folder `path` once nothing on the way to it, as the kernel
// resolves it, can be changed by another user (see
// ZELK_UntrustedFolderOnPath), the folder itself included. With `make`,
// each missing folder is made 0700 in the folder the walk judged and holds,
// and Kestrin's own folders (`own` and those below it; none when `own` is
// empty) are narrowed to 0700 through their descriptors rather than
// refused where they are this user's but wider; then the walk judges the
// path again. Nothing is made or narrowed in a folder before the whole way
// to it is judged. The descriptor; -1 with errno otherwise: EACCES when
// refused, with the entry that others can change in *untrusted and why in
// *fault; ENOENT for a folder missing without `make`. Judged for `owner`,
// the process's user unless given.
inline int ZELK_HoldJudgedFolder(const std::string& path, const std::string& own, bool make, std::string* untrusted,
                                 ZELK_PathFault* fault, uid_t owner = geteuid())
{
    using kestrin::runtime::Fd;
    const auto under = [](const std::string& part, const std::string& top) {
        return !top.empty() && part.compare(0, top.size(), top) == 0
               && (part.size() == top.size() || part[top.size()] == '/');
    };
    // Kestrin's own folders on the way, from `own` down, are narrowed first.
    if (make && under(path, own) && path.size() > own.size()) {
        const size_t slash = path.rfind('/');
        Fd above(ZELK_HoldJudgedFolder(path.substr(0, slash), own, make, untrusted, fault, owner));
        if (above.get() < 0)
            return -1;
    }
    // Each round makes or narrows one folder; each name of the path, and of
    // the links it meets, is at most one of those.
    for (int round = 0; round <= 2 * ZELK_PathWalk::kMaxLinks + static_cast<int>(path.size()); ++round) {
        std::string reached;
        std::string missing;
        *untrusted = ZELK_UntrustedFolderOnPath(path, owner, fault, &reached, &missing);
        if (!untrusted->empty()) {
            Fd ours(make && *fault == ZELK_PathFault::Changeable && ZELK_IsOwnFolder(*untrusted, own, owner)
                        ? open(untrusted->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                        : -1);
            if (ours.get() >= 0 && ZELK_NarrowOpen(ours.get(), ZELK_PRIVATE_FOLDER_MODE))
                continue;
            errno = EACCES;
            return -1;
        }
        if (!missing.empty()) {
            if (!make) {
                errno = ENOENT;
                return -1;
            }
            const size_t slash = missing.rfind('/');
            const std::string name = missing.substr(slash + 1);
            Fd folder(open(slash == 0 ? "/" : missing.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (folder.get() < 0)
                return -1;
            if (!ZELK_MakeFolderAt(folder.get(), name.c_str()) && errno != EEXIST)
                return -1;
            continue;
        }
        Fd held(open(reached.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        struct stat named {};
        if (held.get() < 0 || fstat(held.get(), &opened) != 0)
            return -1;
        // What is held is what the walk judged.
        if (lstat(reached.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
            errno = EAGAIN;
            continue;
        }
        if (make && under(path, own) && !ZELK_NarrowOpen(held.get(), ZELK_PRIVATE_FOLDER_MODE))
            return -1;
        return held.release();
    }
    return -1;
}

// Makes the folders of `path` as ZELK_HoldJudgedFolder does with `make`.
// False when it is refused (`why` says which entry others can change and
// how) or cannot be made (`why` left empty).
inline bool ZELK_MakeJudgedFolders(const std::string& path, const std::string& own, std::string* why)
{
    std::string untrusted;
    ZELK_PathFault fault = ZELK_PathFault::None;
    const kestrin::runtime::Fd held(ZELK_HoldJudgedFolder(path, own, true, &untrusted, &fault));
    if (!untrusted.empty())
        *why = ZELK_UntrustedCause(path, untrusted, geteuid(), fault);
    return held.get() >= 0;
}
