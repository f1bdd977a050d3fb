// The store's folder: made 0700 when missing, refused under a folder that
// another user can change, and held open by a descriptor through which
// SQLite names the files in it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db.h"
#include "held_folders.h"
#include "zelk_fd.h"
#include "zelk_private_files.h"
#include "zelk_user_name.h"

namespace kestrin::keystore::detail {
namespace {

constexpr char kDescriptorFolder[] = "/proc/self/fd/";

// SQLite's unix VFS resolves the links on a path before it opens it, and
// /proc/self/fd/N is one: the folder's name would be opened again, and the
// descriptor's pin lost. Names through a descriptor are taken as they are.
sqlite3_vfs* s_unix = nullptr;

int PinnedFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    if (std::strncmp(name, kDescriptorFolder, sizeof kDescriptorFolder - 1) != 0)
        return s_unix->xFullPathname(s_unix, name, size, out);
    const size_t length = std::strlen(name);
    if (size <= 0 || length >= static_cast<size_t>(size))
        return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

// SQLite keeps the registered VFS in its own list, while this one lives in
// whichever module links the key store: each copy registers under a name of
// its own and leaves the list when its module is unloaded.
class PinnedVfsRegistration {
public:
    PinnedVfsRegistration()
    {
        s_unix = sqlite3_vfs_find("unix");
        if (s_unix == nullptr)
            return;
        std::snprintf(name_, sizeof name_, "kestrin-pinned-%p", static_cast<void*>(this));
        vfs_ = *s_unix;
        vfs_.pNext = nullptr;
        vfs_.zName = name_;
        vfs_.xFullPathname = PinnedFullPathname;
        registered_ = sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK;
    }
    ~PinnedVfsRegistration()
    {
        if (registered_)
            sqlite3_vfs_unregister(&vfs_);
    }
    PinnedVfsRegistration(const PinnedVfsRegistration&) = delete;
    PinnedVfsRegistration& operator=(const PinnedVfsRegistration&) = delete;

    const char* Name() const { return registered_ ? name_ : nullptr; }

private:
    sqlite3_vfs vfs_ {};
    char name_[48] {};
    bool registered_ = false;
};

// What to say of `entry`, found where a folder on the way to the store's
// folder should be, as the store's own folder in its place is told.
std::string NotAFolder(const std::string& entry, const struct stat& info)
{
    return "\"" + entry + "\" above it is " + (S_ISREG(info.st_mode) ? "a file" : "no folder")
           + " where a folder should be; move it elsewhere, or set XDG_DATA_HOME to a folder of this user's own";
}

// The first entry on the way to `folder` that is there but no folder (links
// followed, as the way is walked), said as NotAFolder says it; empty where
// there is none.
std::string NotAFolderOnPath(const std::string& folder)
{
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string entry = folder.substr(0, slash);
        struct stat info {};
        if (stat(entry.c_str(), &info) != 0)
            return std::string();
        if (!S_ISDIR(info.st_mode))
            return NotAFolder(entry, info);
        if (slash == std::string::npos)
            return std::string();
    }
}

// What is wrong with the entry `folder` on the way to the store's folder, as
// `fault` found it, and what to do.
std::string UntrustedCause(const std::string& folder, ZELK_PathFault fault)
{
    if (fault == ZELK_PathFault::TooManyLinks)
        return "the path to it goes through too many links (the system follows "
               + std::to_string(ZELK_PathWalk::kMaxLinks) + "; the next one is \"" + folder
               + "\"); set XDG_DATA_HOME to a folder of this user's own that is reached through fewer links";
    struct stat info {};
    const std::string named = "the folder \"" + folder + "\" above it ";
    if (lstat(folder.c_str(), &info) != 0)
        return ErrnoText(named + "cannot be examined");
    if (fault == ZELK_PathFault::LeadsNowhere)
        return named + "is a link that leads to no folder; make it lead to a folder of this user's own";
    if (fault == ZELK_PathFault::Unexamined)
        return named + "cannot be examined";
    if (fault == ZELK_PathFault::NoFolder)
        return NotAFolder(folder, info);
    const std::string elsewhere = "set XDG_DATA_HOME to a folder of this user's own under folders that only root "
                                  "and this user can write";
    const std::string swap = ", so another user could put a folder of their own in place of the store's; ";
    // A link's own mode says nothing: its owner can make it lead elsewhere.
    if (S_ISLNK(info.st_mode))
        return "the link \"" + folder + "\" above it belongs to " + ZELK_UserText(info.st_uid)
               + ", who can make it lead to a folder of their own in place of the store's; " + elsewhere;
    if (info.st_uid != 0 && info.st_uid != geteuid())
        return named + "belongs to " + ZELK_UserText(info.st_uid) + swap + elsewhere;
    // The command names the folder, quoted for a shell, so that it can be pasted.
    std::string quoted = "'";
    for (const char c : folder)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string remedy =
        info.st_uid == geteuid() ? "make it writable by this user alone (chmod go-w " + quoted + "), or "
                                 : "have root make it writable by root alone or sticky (chmod +t " + quoted + "), or ";
    if ((info.st_mode & S_IWOTH) != 0)
        return named + "can be written by others without the sticky bit" + swap + remedy + elsewhere;
    // A user or group that its ACL names may write it.
    const std::string writer = ZELK_GroupClassWriter(folder, info, geteuid());
    const std::string acl = "which has an ACL";
    if (writer.compare(0, acl.size(), acl) == 0)
        return named + writer.substr(std::string("which ").size()) + swap + remedy + elsewhere;
    // Its group may write it: who else is in that group, or what kept it from being told.
    std::string why;
    if (ZELK_GroupMembersOf(info.st_gid, geteuid(), &why) == ZELK_GroupMembers::Unreadable)
        return named + "could not be checked: its group " + ZELK_GroupText(info.st_gid)
               + " may write it, and whether this user is the group's only member is not known: " + why + "; " + remedy
               + elsewhere;
    return named + "can be written by its group without the sticky bit (" + why + ")" + swap + remedy + elsewhere;
}

// What keeps the folder `what` from being made, from errno.
HRESULT NotMade(const std::string& what, std::string* cause)
{
    const int error = errno;
    *cause = ErrnoText("cannot create \"" + what + "\"");
    return error == ENOSPC || error == EDQUOT                    ? KEYSTORE_E_DISK_FULL
           : error == EROFS || error == EACCES || error == EPERM ? KEYSTORE_E_READ_ONLY
                                                                 : E_ACCESSDENIED;
}

}  // namespace

std::string ErrnoText(const std::string& what)
{
    const int error = errno;
    return what + ": " + std::strerror(error);
}

// Those that do not exist yet are made by this process, 0700.
HRESULT CheckAbove(const std::string& dir, std::string* cause)
{
    const size_t slash = dir.rfind('/');
    const std::string above = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    ZELK_PathFault fault = ZELK_PathFault::None;
    const std::string untrusted = ZELK_UntrustedFolderOnPath(above, geteuid(), &fault);
    if (untrusted.empty())
        return S_OK;
    *cause = UntrustedCause(untrusted, fault);
    return KEYSTORE_E_UNSAFE_PATH;
}

const char* PinnedVfs()
{
    static PinnedVfsRegistration registration;
    return registration.Name();
}

StoreFolder::~StoreFolder()
{
    Close();
}

void StoreFolder::Close()
{
    ReleaseFolder(fd_);
    fd_ = -1;
}

std::string StoreFolder::Name(const std::string& name) const
{
    return kDescriptorFolder + std::to_string(fd_) + (name.empty() ? "" : "/" + name);
}

HRESULT StoreFolder::Open(const std::string& dir, bool make, std::string* cause, bool makeAbove)
{
    Close();
    std::string absolute = dir;
    if (absolute.empty() || absolute[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) {
            *cause = ErrnoText("cannot find the current folder");
            return E_ACCESSDENIED;
        }
        absolute = std::string(cwd) + "/" + absolute;
        free(cwd);
    }
    while (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    // The whole way to the folder above is judged before anything is made
    // there; the folders missing on it are made 0700 (existing ones keep
    // their modes: a folder above the store may be shared, as /tmp), and the
    // store's folder is made and opened, in the folder judged and held.
    const size_t slash = absolute.rfind('/');
    const std::string above = slash == 0 ? "/" : absolute.substr(0, slash);
    const std::string name = absolute.substr(slash + 1);
    std::string untrusted;
    ZELK_PathFault fault = ZELK_PathFault::None;
    const runtime::Fd parent(ZELK_HoldJudgedFolder(above, std::string(), make && makeAbove, &untrusted, &fault));
    if (!untrusted.empty()) {
        *cause = UntrustedCause(untrusted, fault);
        return KEYSTORE_E_UNSAFE_PATH;
    }
    if (parent.get() < 0 && errno == ENOENT && !(make && makeAbove)) {
        *cause = "its folder \"" + dir + "\" is not there";
        return KEYSTORE_E_NOT_FOUND;
    }
    if (parent.get() < 0 && errno == ENOTDIR) {
        if (std::string said = NotAFolderOnPath(above); !said.empty()) {
            *cause = said;
            return KEYSTORE_E_UNSAFE_PATH;
        }
    }
    if (parent.get() < 0)
        return NotMade(above, cause);
    if (make && !ZELK_MakeFolderAt(parent.get(), name.c_str()) && errno != EEXIST)
        return NotMade(absolute, cause);
    // Another user's folder (one that user made first in a folder that
    // others may write, as a shared sticky one) is not this user's to
    // remove: its owner is named, and another data folder is the way out.
    const auto refusal = [&](const struct stat& found) {
        if (found.st_uid != geteuid())
            return "its folder \"" + dir + "\" belongs to another user, " + ZELK_UserText(found.st_uid)
                   + ", and this user cannot remove it; set XDG_DATA_HOME to a folder of this user's own, or have "
                     "that user or root remove it";
        const std::string elsewhere = ", or set XDG_DATA_HOME to a folder of this user's own";
        if (S_ISLNK(found.st_mode))
            return "its folder \"" + dir + "\" is not a private folder of this user but a symbolic link; put a folder "
                   + "of this user's own in its place" + elsewhere;
        if (!S_ISDIR(found.st_mode))
            return "its folder \"" + dir + "\" is " + (S_ISREG(found.st_mode) ? "a file" : "no folder")
                   + " where the folder should be; move it elsewhere, and the folder is made anew" + elsewhere;
        return "its folder \"" + dir + "\" is not a private folder of this user; make it private (chmod 700)"
               + elsewhere;
    };
    const int fd = openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT && !make) {
            *cause = "its folder \"" + dir + "\" is not there";
            return KEYSTORE_E_NOT_FOUND;
        }
        struct stat entry {};
        if (fstatat(parent.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0
            && (!S_ISDIR(entry.st_mode) || entry.st_uid != geteuid())) {
            *cause = refusal(entry);
            return KEYSTORE_E_UNSAFE_PATH;
        }
        errno = error;
        *cause = ErrnoText("cannot open \"" + dir + "\"");
        return E_ACCESSDENIED;
    }
    // A folder of an older version, or made by hand, is narrowed. One of
    // another user is refused: whoever may write in it can plant journal
    // files that SQLite would read as the store's.
    ZELK_NarrowOpen(fd, ZELK_PRIVATE_FOLDER_MODE);
    struct stat held {};
    if (fstat(fd, &held) != 0 || held.st_uid != geteuid() || (held.st_mode & 077) != 0) {
        close(fd);
        *cause = refusal(held);
        return KEYSTORE_E_UNSAFE_PATH;
    }
    fd_ = HoldFolder(fd, held);
    if (fd_ < 0) {
        *cause = "cannot record its folder \"" + dir + "\" as held";
        return E_OUTOFMEMORY;
    }
    // What is held is what the path names, under folders that are still
    // only root's and this user's (a link above may have led elsewhere).
    struct stat named {};
    HRESULT hr = CheckAbove(absolute, cause);
    if (SUCCEEDED(hr)
        && (lstat(absolute.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)) {
        *cause = "its folder \"" + dir + "\" was replaced while it was opened; nothing was read";
        hr = KEYSTORE_E_UNSAFE_PATH;
    }
    if (FAILED(hr))
        Close();
    return hr;
}

}  // namespace kestrin::keystore::detail
