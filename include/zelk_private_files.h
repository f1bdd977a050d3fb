// The modes of what Kestrin writes for its user: files 0600 and folders 0700
// whatever the umask, and one found wider (left by an older version, or made
// by hand) narrowed when it is next written. Modes are only ever narrowed,
// and only on what belongs to the process's user.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

// Whether the folder entry `info` is one that only root and `owner` can
// change: owned by one of them, and writable by group or others only with
// the sticky bit (as /tmp). Whoever else can rename entries in a folder can
// swap what lies below it between a check and an open.
inline bool ZELK_IsTrustedEntry(const struct stat& info, uid_t owner)
{
    if (info.st_uid != 0 && info.st_uid != owner)
        return false;
    if (S_ISLNK(info.st_mode))
        return true;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
}

// The first folder on the way to `path`, from "/" down to `path` itself,
// that is not trusted for `owner` (see ZELK_IsTrustedEntry); empty when
// every one that exists is. A link on the way is judged itself and the
// folders it leads to as well; a link that leads nowhere is not trusted, as
// whoever can make what it names would choose where it leads. Parts that do
// not exist yet end the walk: they are made by the caller, 0700.
inline std::string ZELK_UntrustedFolderOnPath(const std::string& path, uid_t owner)
{
    if (path.empty() || path[0] != '/')
        return path;
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        struct stat info {};
        if (lstat(part.c_str(), &info) != 0)
            return errno == ENOENT ? std::string() : part;
        if (!ZELK_IsTrustedEntry(info, owner))
            return part;
        if (S_ISLNK(info.st_mode)) {
            char* resolved = realpath(part.c_str(), nullptr);
            if (resolved == nullptr)
                return part;
            const std::string target(resolved);
            free(resolved);
            std::string untrusted = ZELK_UntrustedFolderOnPath(target, owner);
            if (!untrusted.empty())
                return untrusted;
        }
    }
    struct stat root {};
    if (lstat("/", &root) != 0 || !ZELK_IsTrustedEntry(root, owner))
        return "/";
    return std::string();
}
