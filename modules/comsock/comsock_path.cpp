#include "comsock_path.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "comsock_identity.h"
#include "qev_fork.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_data_folder.h"
#include "zelk_fd.h"
#include "zelk_gui.h"
#include "zelk_policy_client.h"
#include "zelk_private_files.h"
#include "zelk_trace.h"

// The policy store, bound when the module starts.
ZELK_POLICY_CLIENT_BINDING();

namespace ZELK::PSESVC::COMSOCK {

namespace {

std::mutex s_singleUserLock;
ZELK_ForkHandled s_singleUserLockForked(s_singleUserLock);
char s_singleUser[kSocketPathSize];

// The application's session id; false without the application's object.
bool ApplicationSessionId(char* name, size_t size)
{
    ZELK::PSESVC::IGUI* gui = nullptr;
    if (ZELK_CreateObject("zelkgui", "zelk.nogui", IID_IGUI, reinterpret_cast<void**>(&gui)) < 0 || !gui)
        return false;
    char* id = nullptr;
    gui->GetSessionId(&id);
    gui->Release();
    snprintf(name, size, "%s", id ? id : "");
    sec_free(id);
    return true;
}

// Whether `path` leads to a folder of `uid`, through the links on its way as
// the data folder's path is followed. Who may change those links and the
// folders they lead to is judged where the socket folder is made, which
// refuses the start with a line naming the one that others can change.
bool IsOwnedDirectory(const char* path, uid_t uid)
{
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid;
}

}  // namespace

bool ReadSingleUser(char* name, size_t size)
{
    name[0] = 0;
    ZELK_IPolicy* policy = nullptr;
    if (ZELK_PolOpen(POL::PERMISSIONS::REG_PATH, &policy) < 0 || policy == nullptr)
        return false;
    char* value = nullptr;
    if (ZELK_PolGetString(policy, POL::PERMISSIONS::SINGLE_USER, &value) >= 0 && value)
        snprintf(name, size, "%s", value);
    sec_free(value);
    ZELK_PolClose(&policy);
    if (name[0] == 0)
        return false;
    std::lock_guard<std::mutex> lock(s_singleUserLock);
    snprintf(s_singleUser, sizeof(s_singleUser), "%s", name);
    return true;
}

const char* SingleUserName()
{
    std::lock_guard<std::mutex> lock(s_singleUserLock);
    return s_singleUser;
}

std::string SocketFolder(uid_t uid, bool singleUser)
{
    if (singleUser)
        return "/tmp/kestrin-" + std::to_string(uid);
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && IsOwnedDirectory(runtime, uid))
        return std::string(runtime) + "/kestrin";
    // Without a runtime folder of the user's (cron, "su -"), a folder beside
    // the user data folder: a name in a folder that everyone can write, as
    // /tmp, another user could take first.
    if (uid != geteuid())
        return "/tmp/kestrin-" + std::to_string(uid);
    const std::string home = ZELK_DataHome();
    return home.empty() ? std::string() : home + "/" + kFallbackSocketFolder;
}

HRESULT EnsurePrivateFolder(const std::string& folder, uid_t owner, gid_t group, PrivateFolder* found, bool makeAbove,
                            bool makeFolder)
{
    *found = PrivateFolder();
    const size_t slash = folder.rfind('/');
    const std::string name = folder.substr(slash + 1);
    // The folder above, judged whole, is held: the socket folder is made
    // and opened in it. Missing folders above one in the user's own home (a
    // fresh account's data folder) are made there first.
    const kestrin::runtime::Fd above(ZELK_HoldJudgedFolder(slash == 0 ? "/" : folder.substr(0, slash), std::string(),
                                                           makeAbove && owner == geteuid(), &found->untrusted,
                                                           &found->fault, owner));
    found->missingAbove = above.get() < 0 && errno == ENOENT && found->untrusted.empty();
    if (!found->untrusted.empty()) {
        SECTRACE_FormatLn(nullptr, 1, "folder %s above the socket folder can be changed by others, refused",
                          found->untrusted.c_str());
        return E_ACCESSDENIED;
    }
    if (above.get() >= 0 && !makeFolder) {
        struct stat there {};
        int looked = -1;
        int error = 0;
        AsUser(owner, group, [&] {
            looked = fstatat(above.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW);
            error = errno;
        });
        found->missing = looked != 0 && error == ENOENT;
        if (found->missing)
            return E_ACCESSDENIED;
    }
    int made = -1;
    if (above.get() < 0 || (makeFolder && (!AsUser(owner, group, [&] {
                                made = ZELK_MakeFolderAt(above.get(), name.c_str()) ? 0 : -1;
                            }) || (made != 0 && errno != EEXIST)))) {
        SECTRACE_FormatLn(nullptr, 1, "socket folder %s can not be created: %s", folder.c_str(), strerror(errno));
        return E_ACCESSDENIED;
    }
    struct stat info {};
    int named = -1;
    int fd = -1;
    AsUser(owner, group, [&] {
        named = fstatat(above.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
        fd = openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (named == 0) {
        found->exists = true;
        found->foundOwner = info.st_uid;
    }
    // The way to it judged, a folder of the user's found wider (made by
    // hand, or by a umask of 022) is narrowed as Kestrin's other folders
    // are, through the descriptor that is then used.
    if (fd >= 0 && fstat(fd, &info) == 0 && info.st_uid == owner)
        AsUser(owner, group, [&] { ZELK_NarrowOpen(fd, ZELK_PRIVATE_FOLDER_MODE); });
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_uid != owner || (info.st_mode & 077) != 0) {
        if (fd >= 0)
            close(fd);
        SECTRACE_FormatLn(nullptr, 1, "socket folder %s is not a private folder of %s, refused", folder.c_str(),
                          ZELK_UserText(owner).c_str());
        return E_ACCESSDENIED;
    }
    found->fd = fd;
    return S_OK;
}

HRESULT BuildSocketPath(const std::string& folder, const char* session, char* path)
{
    if (folder.empty()) {
        SECTRACE_WriteLn(nullptr, 1, "this user has no home folder for the socket, and no XDG_RUNTIME_DIR");
        path[0] = 0;
        return E_FAIL;
    }
    int n = snprintf(path, kSocketPathSize, "%s/%s.%s", folder.c_str(), kApplicationId, session);
    if (n < 0 || static_cast<size_t>(n) >= kSocketPathSize) {
        SECTRACE_FormatLn(nullptr, 1, "socket path in %s is too long for a Unix-domain socket", folder.c_str());
        path[0] = 0;
        return E_FAIL;
    }
    return S_OK;
}

socklen_t UnixAddress(const char* path, sockaddr_storage* address)
{
    *address = {};
    auto* local = reinterpret_cast<sockaddr_un*>(address);
    local->sun_family = AF_UNIX;
    memcpy(local->sun_path, path, sizeof(local->sun_path));
    return sizeof(sockaddr_un);
}

socklen_t LoopbackAddress(uint16_t port, sockaddr_storage* address)
{
    *address = {};
    auto* inet = reinterpret_cast<sockaddr_in*>(address);
    inet->sin_family = AF_INET;
    inet->sin_port = htons(port);
    inet->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
}

HRESULT LookupUser(const char* user, uid_t* uid, gid_t* gid)
{
    if (user == nullptr || user[0] == 0)
        return E_FAIL;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return E_FAIL;
    *uid = found->pw_uid;
    *gid = found->pw_gid;
    return S_OK;
}

uid_t SocketOwner()
{
    char name[kSocketPathSize];
    uid_t uid = 0;
    gid_t gid = 0;
    if (ReadSingleUser(name, sizeof(name)) && LookupUser(name, &uid, &gid) == S_OK)
        return uid;
    return getuid();
}

HRESULT CreateSocketPath(char* path)
{
    if (path == nullptr)
        return E_INVALIDARG;
    char session[kSocketPathSize];
    if (ReadSingleUser(session, sizeof(session))) {
        uid_t uid = getuid();
        gid_t gid = 0;
        LookupUser(session, &uid, &gid);
        return BuildSocketPath(SocketFolder(uid, true), session, path);
    }
    if (!ApplicationSessionId(session, sizeof(session)))
        snprintf(session, sizeof(session), "%u", static_cast<unsigned>(getuid()));
    return BuildSocketPath(SocketFolder(getuid(), false), session, path);
}

HRESULT CreateSocketPathFor(uid_t uid, char* path)
{
    if (path == nullptr)
        return E_INVALIDARG;
    char session[32];
    snprintf(session, sizeof(session), "%u", static_cast<unsigned>(uid));
    return BuildSocketPath(SocketFolder(uid, false), session, path);
}

}  // namespace ZELK::PSESVC::COMSOCK
