#include "server.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comsock_identity.h"
#include "comsock_io.h"
#include "comsock_peer.h"
#include "qev_keystore_watch.h"
#include "zelk_class.h"
#include "zelk_fd.h"
#include "zelk_refusal.h"
#include "zelk_running_service.h"
#include "zelk_socket_name.h"
#include "zelk_trace.h"
#include "zelk_user_name.h"

namespace ZELK::PSESVC::COMSOCK {

char Server::s_szSockPath[kSocketPathSize];

namespace {

// Not fork-handled: the service's alone, and the service forks no child.
std::mutex s_sockPathLock;

// How long a start waits for the lock file beside the socket, which services
// that start at once hold for a few steps each, and how often it looks.
constexpr int kLockPatienceSeconds = 10;
constexpr int kLockPauseMilliseconds = 20;

// True when a service listens on the Unix-domain socket `path` (or cannot be
// asked without waiting: its queue is full); its process id in *pid when
// the socket tells it, else 0. A socket the caller may not connect to
// serves no one the caller serves. The path is reached as `uid` and `gid`.
bool SocketIsLive(const char* path, uid_t uid, gid_t gid, pid_t* pid)
{
    *pid = 0;
    sockaddr_storage address {};
    socklen_t length = UnixAddress(path, &address);
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = -1;
    const bool asked =
        probe >= 0 && AsUser(uid, gid, [&] { rc = connect(probe, reinterpret_cast<sockaddr*>(&address), length); });
    const bool connected = asked && rc == 0;
    const bool live = connected || (asked && (errno == EAGAIN || errno == EINPROGRESS));
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (connected && getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
        *pid = credentials.pid;
    CloseFd(probe);
    return live;
}

using kestrin::runtime::Fd;

// A socket listening on `name` in the abstract namespace, or -1 with errno.
int ListenOnName(const std::string& name)
{
    sockaddr_un address {};
    const socklen_t length = ZELK_UnixAddress(name, &address);
    Fd fd {socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (fd.get() < 0 || length == 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0
        || listen(fd.get(), kListenBacklog) != 0)
        return -1;
    return fd.release();
}

// The name of the entry `path` in its folder.
std::string BaseName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Removes the names "<base>~<pid>" in `folder` left by services that no
// longer run, as `uid` and `gid`: each service binds one and removes it once
// linked, but a service killed in between leaves it behind.
void RemoveStaleNames(int folder, const std::string& base, uid_t uid, gid_t gid)
{
    const int copy = dup(folder);
    DIR* entries = copy >= 0 ? fdopendir(copy) : nullptr;
    if (entries == nullptr) {
        CloseFd(copy);
        return;
    }
    const std::string prefix = base + "~";
    while (const dirent* entry = readdir(entries)) {
        const char* name = entry->d_name;
        if (strncmp(name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const char* digits = name + prefix.size();
        char* end = nullptr;
        errno = 0;
        const long pid = strtol(digits, &end, 10);
        if (digits[0] < '1' || digits[0] > '9' || *end != 0 || errno != 0 || pid > INT32_MAX || pid == getpid())
            continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            int removed = -1;
            AsUser(uid, gid, [&] { removed = unlinkat(folder, name, 0); });
            if (removed == 0)
                SECTRACE_FormatLn(nullptr, 4, "stale socket name %s removed", name);
        }
    }
    closedir(entries);
}

// The owner of process `pid` (its /proc entry); false when it is gone.
bool ProcessOwner(uint32_t pid, uid_t* uid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u", pid);
    struct stat info {};
    if (pid == 0 || stat(path, &info) != 0)
        return false;
    *uid = info.st_uid;
    return true;
}

}  // namespace

Server::Server() : m_pool(&m_host, nullptr)
{
    CreateSocketName();
}

Server::~Server()
{
    LeaveSocketWatches();
    m_pool.Stop();
    m_pool.Join();
    CloseFd(m_claimed);
    CloseFd(m_claimedName);
    std::lock_guard<std::mutex> lock(m_pathLock);
    if (m_ownsFile) {
        RemoveSocketFile();
        SECTRACE_FormatLn(nullptr, 4, "communication ends, delete socket file %s", m_socketPath);
    }
}

HRESULT Server::CreateSocketPath(char* path)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "Server::CreateSocketPath");
    if (path == nullptr)
        return trace.result = E_INVALIDARG;
    trace.result = COMSOCK::CreateSocketPath(path);
    if (SUCCEEDED(trace.result)) {
        std::lock_guard<std::mutex> lock(s_sockPathLock);
        memcpy(s_szSockPath, path, kSocketPathSize);
    }
    return trace.result;
}

HRESULT Server::CreateSocketName()
{
    char path[kSocketPathSize] = {};
    HRESULT hr = CreateSocketPath(path);
    std::lock_guard<std::mutex> lock(m_pathLock);
    memcpy(m_socketPath, path, sizeof(path));
    return hr;
}

HRESULT Server::GetUID(const char* user, unsigned int& uid, unsigned int& gid)
{
    uid_t u = 0;
    gid_t g = 0;
    if (LookupUser(user, &u, &g) != S_OK) {
        SECTRACE_FormatLn(nullptr, 1, "user %s can not be found in password database, abort user switch",
                          user ? user : "");
        return E_FAIL;
    }
    uid = u;
    gid = g;
    return S_OK;
}

ZELK_PTR(ITunnelCallback) Server::Callback()
{
    std::lock_guard<std::mutex> lock(m_refsLock);
    return m_callback;
}

HRESULT Server::Connect(IUnknown* source)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "Server::Connect");
    if (source == nullptr) {
        {
            std::lock_guard<std::mutex> lock(m_claimLock);
            if (m_claimed >= 0 || m_pool.IsListening())
                return trace.result = S_OK;
            trace.result = OpenListener(&m_claimed);
            if (FAILED(trace.result))
                return trace.result;
            m_claimedName = OpenServiceName();
        }
        // The path may have changed between the socket's making and its
        // watch's start (a runtime folder removed at a logout).
        SocketPathChanged();
        return trace.result;
    }
    ZELK_PTR(ITunnel) direct;
    ZELK_PTR(IClassFactory) factory;
    ZELK_PTR(ITunnelCallback) callback;
    direct = source;
    factory = source;
    callback = factory.getObject();
    {
        std::lock_guard<std::mutex> lock(m_refsLock);
        m_direct = direct;
        m_factory = factory;
        m_callback = callback;
        m_hasCallback = static_cast<bool>(callback);
    }
    if (callback)
        callback->SetTunnelSource(static_cast<ITunnelSource*>(this));
    if (!direct && !factory)
        return trace.result = E_INVALIDARG;

    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(m_claimLock);
        if (!m_pool.IsListening()) {
            int fd = std::exchange(m_claimed, -1);
            int name = std::exchange(m_claimedName, -1);
            opened = fd < 0;
            HRESULT hr = fd >= 0 ? S_OK : OpenListener(&fd);
            if (FAILED(hr)) {
                CloseFd(name);
                return trace.result = hr;
            }
            if (opened)
                name = OpenServiceName();
            m_sessions.Open();
            hr = m_pool.Start(fd, name);
            if (FAILED(hr))
                return trace.result = hr;
        }
    }
    if (opened)
        SocketPathChanged();
    return trace.result = S_OK;
}

int Server::OpenServiceName()
{
    if (m_family != AF_UNIX || SingleUserName()[0] != 0)
        return -1;
    // Only the service that holds the key store's claim goes by its name.
    ZELK_RunningService claim;
    if (ZELK_FindRunningService(&claim) != S_OK || claim.pid != getpid())
        return -1;
    const std::string name = ZELK_ServiceName();
    Fd fd {ListenOnName(name)};
    if (fd.get() >= 0)
        return fd.release();
    const std::string cause = strerror(errno);
    const ZELK_NamedService holder = ZELK_ServiceOnName();
    if (holder.heldByOther && !holder.runs) {
        // Another user took the name first: a name of the service's own
        // beside it, which nobody can guess to take it first, is found by
        // clients through the kernel's word of who listens there.
        for (int attempt = 0; attempt < 3; ++attempt) {
            uint64_t random = 0;
            if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
                break;
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random));
            fd.reset(ListenOnName(name + suffix));
            if (fd.get() >= 0) {
                SECTRACE_FormatLn(nullptr, 1, "the service's name %s is held by another user; it listens on %s%s",
                                  name.c_str(), name.c_str(), suffix);
                return fd.release();
            }
        }
    }
    // Clients still find the service by its socket and its claim; only
    // while its data folder is away they do not.
    SECTRACE_FormatLn(nullptr, 1, "the service's name %s cannot be had (%s)%s", name.c_str(), cause.c_str(),
                      holder.pid > 0 ? (", process " + std::to_string(holder.pid) + " of this user holds it").c_str()
                      : holder.heldByOther ? ", another user holds it"
                                           : "");
    return -1;
}

HRESULT Server::OpenListener(int* out, bool remaking, bool* joined)
{
    int fd = socket(m_family, m_type | SOCK_NONBLOCK | SOCK_CLOEXEC, m_protocol);
    if (fd < 0) {
        const int error = errno;
        SECTRACE_FormatLn(nullptr, 1, "socket can not be created: %s", strerror(error));
        ZELK_SayStartRefusal(
            "no socket can be made for the service (%s); close other programs or raise the limit on open "
            "files, and start it again",
            strerror(error));
        return -1;
    }
    HRESULT hr = S_OK;
    if (m_family == AF_UNIX) {
        hr = BindUnix(fd, remaking);
    } else {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (bind(fd, reinterpret_cast<sockaddr*>(&m_address), m_addressLength) != 0) {
            SECTRACE_FormatLn(nullptr, 1, "localhost TCP socket can not be used,error: %d", errno);
            hr = E_FAIL;
        }
    }
    if (SUCCEEDED(hr) && m_family != AF_UNIX)
        hr = Listen(fd);
    if (FAILED(hr)) {
        CloseFd(fd);
        std::lock_guard<std::mutex> lock(m_pathLock);
        if (m_ownsFile && m_family == AF_UNIX)
            RemoveSocketFile();
        m_ownsFile = false;
        return hr;
    }
    std::string path;
    if (m_family == AF_UNIX) {
        std::lock_guard<std::mutex> lock(m_pathLock);
        SECTRACE_FormatLn(nullptr, 2, "listening on %s", m_socketPath);
        path = m_socketPath;
    }
    *out = fd;
    const bool anew = !path.empty() && WatchSocketPath(path);
    if (joined != nullptr)
        *joined = anew;
    return S_OK;
}

bool Server::StillBound()
{
    struct stat named {};
    int found = -1;
    AsUser(m_owner, m_ownerGroup, [&] { found = lstat(m_socketPath, &named); });
    return m_ownsFile && found == 0 && named.st_dev == m_boundDev && named.st_ino == m_boundIno;
}

bool Server::WatchSocketPath(const std::string& path)
{
    const SEC_KEYSTORE_WATCH_TABLE* watches =
        ZELK_ProcessKeyStoreWatches != nullptr ? ZELK_ProcessKeyStoreWatches() : nullptr;
    std::lock_guard<std::mutex> lock(m_watchLock);
    if (watches == nullptr || m_leaving)
        return false;
    for (const auto& watched : m_watched)
        if (watched.first == path)
            return false;
    const SEC_KEYSTORE_LISTENER listener {
        this,
        [](void*) {},
        [](void* context) { static_cast<Server*>(context)->SocketPathChanged(); },
    };
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    void* joined = nullptr;
    if (slash == 0 || slash == std::string::npos
        || FAILED(watches->join(path.c_str(), folder.c_str(), path.c_str() + slash + 1, &listener, &joined))) {
        SECTRACE_FormatLn(nullptr, 1, "the socket's path %s cannot be watched", path.c_str());
        return false;
    }
    m_watched.emplace_back(path, joined);
    return true;
}

void Server::LeaveSocketWatches()
{
    std::vector<std::pair<std::string, void*>> watched;
    {
        std::lock_guard<std::mutex> lock(m_watchLock);
        m_leaving = true;
        watched.swap(m_watched);
    }
    // The watches live in the crypto library, which the stop unloads; a
    // leave waits for a call on the watch's thread.
    const SEC_KEYSTORE_WATCH_TABLE* watches =
        watched.empty() || ZELK_ProcessKeyStoreWatches == nullptr ? nullptr : ZELK_ProcessKeyStoreWatches();
    for (const auto& entry : watched)
        if (watches != nullptr)
            watches->leave(entry.second);
}

// On a watch's thread: the socket's file or a folder of its path went, or
// the path leads elsewhere now (the runtime folder removed: the fallback
// folder). The socket is made again at the path the session leads to, the
// old one is taken out of the pool once its queue is served, and the claim,
// which watches the same path, names the new one. A socket that still
// listens is removed only once the new one does: where the new one cannot be
// made, the old one serves on. The path that failed is watched, so that the
// user's mend there makes the socket; a folder of the user's that is gone
// (a data home moved away) is not made: the socket is made there once it is
// back, and a socket moved away with it and back is the one that listens.
void Server::SocketPathChanged()
{
    std::lock_guard<std::mutex> remaking(m_remakeLock);
    while (RemakeOnce()) {
    }
}

bool Server::RemakeOnce()
{
    if (m_family != AF_UNIX || m_leaving || m_pool.IsStopping())
        return false;
    char path[kSocketPathSize] = {};
    if (FAILED(CreateSocketPath(path)) || path[0] == 0) {
        std::string lead;
        {
            std::lock_guard<std::mutex> lock(m_pathLock);
            lead = "the socket \"" + std::string(m_socketPath) + "\" cannot be made again where the session leads: ";
        }
        // No one may be reading the service's trace: said as a refused
        // start is, on standard error and in the system log.
        ZELK_RefusalsToLog toLog;
        SayNoSocketPath(lead.c_str());
        return false;
    }
    char before[kSocketPathSize] = {};
    bool bound = false;
    bool owned = false;
    dev_t boundDev = 0;
    ino_t boundIno = 0;
    {
        std::lock_guard<std::mutex> lock(m_pathLock);
        const bool same = strcmp(path, m_socketPath) == 0;
        bound = StillBound();
        if (same && bound)
            return false;
        SECTRACE_FormatLn(nullptr, 2, "the socket %s is %s, made again at %s", m_socketPath,
                          bound ? "on a path the session no longer leads to" : "gone", path);
        memcpy(before, m_socketPath, sizeof before);
        m_remakeInPlace = strcmp(path, before) == 0;
        boundDev = m_boundDev;
        boundIno = m_boundIno;
        owned = m_ownsFile;
        memcpy(m_socketPath, path, sizeof path);
        m_ownsFile = false;
    }
    int fd = -1;
    bool joined = false;
    HRESULT hr = S_OK;
    {
        ZELK_RefusalsToLog toLog;
        hr = OpenListener(&fd, true, &joined);
    }
    if (FAILED(hr)) {
        SECTRACE_FormatLn(nullptr, 1, "the socket cannot be made again at %s yet (0x%08X)", path,
                          static_cast<unsigned>(hr));
        // The socket that listens serves on, known by the file it was bound
        // at: where that comes back (its folder moved back), it is found
        // there, and nothing is made in its place.
        {
            std::lock_guard<std::mutex> lock(m_pathLock);
            memcpy(m_socketPath, before, sizeof before);
            m_boundDev = boundDev;
            m_boundIno = boundIno;
            m_ownsFile = owned;
        }
        return WatchSocketPath(path);
    }
    if (bound)
        AsUser(m_owner, m_ownerGroup, [&] {
            struct stat named {};
            if (lstat(before, &named) == 0 && named.st_dev == boundDev && named.st_ino == boundIno)
                unlink(before);
        });
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(m_claimLock);
        if (m_claimed >= 0) {
            CloseFd(std::exchange(m_claimed, fd));
            taken = true;
        }
    }
    if (!taken && !m_pool.Replace(fd))
        CloseFd(fd);
    return joined;
}

HRESULT Server::Listen(int fd)
{
    if (listen(fd, kListenBacklog) == 0)
        return S_OK;
    const int error = errno;
    SECTRACE_FormatLn(nullptr, 1, "socket can not listen: %s", strerror(error));
    ZELK_SayStartRefusal("the service's socket cannot take connections (%s); start it again", strerror(error));
    return E_FAIL;
}

// Binds the Unix-domain socket inside its private folder and makes it take
// connections. A socket file left by a service that no longer runs (ours,
// nobody listening) is replaced; a live one or someone else's file is never
// touched. A service run by root for a single user takes each step in the
// folder as that user (the folder is that user's, and so is whatever lies in
// it), and says what it has to say as itself.
HRESULT Server::BindUnix(int fd, bool remaking)
{
    std::lock_guard<std::mutex> lock(m_pathLock);
    m_owner = SocketOwner();
    m_ownerGroup = getgid();
    m_boundDev = 0;
    m_boundIno = 0;
    char single[kSocketPathSize];
    const bool singleUser = ReadSingleUser(single, sizeof(single));
    if (m_socketPath[0] == 0) {
        SayNoSocketPath("");
        return E_FAIL;
    }
    // Linux makes the socket file with the mode of the socket's own inode
    // (less the umask): set before the bind, the file is private from the
    // moment it appears, not only after a chmod. The socket is the
    // process's own: this comes before taking another user's filesystem ids.
    if (fchmod(fd, 0600) != 0) {
        const std::string cause = strerror(errno);
        ZELK_SayStartRefusal("the socket \"%s\" cannot be made private (%s)%s", m_socketPath, cause.c_str(),
                             ElsewhereAdvice("; ").c_str());
        return E_FAIL;
    }
    uid_t singleUid = 0;
    if (singleUser)
        LookupUser(single, &singleUid, &m_ownerGroup);
    // Each step in the user's folder below is taken as the user, and only
    // that step: what is said about it is said as the process itself.
    if (!AsUser(m_owner, m_ownerGroup, [] {})) {
        ZELK_SayStartRefusal("the socket cannot be made as %s (%s); start the service as that user",
                             ZELK_UserText(m_owner).c_str(), strerror(errno));
        return E_FAIL;
    }
    std::string folder(m_socketPath);
    folder.resize(folder.rfind('/'));
    PrivateFolder found;
    HRESULT hr = EnsurePrivateFolder(folder, m_owner, m_ownerGroup, &found, !remaking, !(remaking && m_remakeInPlace));
    Fd dir {found.fd};
    if (FAILED(hr) && remaking && found.missingAbove) {
        SECTRACE_FormatLn(nullptr, 2,
                          "the folder the socket folder %s is in is gone; the socket is made there once "
                          "it is back",
                          folder.c_str());
        return hr;
    }
    if (FAILED(hr) && remaking && found.missing) {
        SECTRACE_FormatLn(nullptr, 2,
                          "the socket folder %s is gone; it is not made again while the service runs, which "
                          "clients reach by its name meanwhile; the socket is made there once the folder is back",
                          folder.c_str());
        return hr;
    }
    if (FAILED(hr)) {
        RefuseFolder(folder, found);
        return hr;
    }

    m_addressLength = UnixAddress(m_socketPath, &m_address);

    {
        Fd lockFile {LockFolder(dir.get())};
        if (lockFile.get() < 0)
            return E_FAIL;
        RemoveStaleNames(dir.get(), BaseName(m_socketPath), m_owner, m_ownerGroup);
    }

    // A client that finds the path and is refused takes the service for gone
    // and starts a second one, and a second service starting meanwhile takes
    // the path for a dead service's file: the socket is bound under a name of
    // this process and linked at its path once it listens. Only a path with
    // no room for that name is bound at once.
    char staged[kSocketPathSize] = {};
    const bool staging = ZELK_StagedSocketName(m_socketPath, getpid(), staged, sizeof(staged));
    const std::string stagedBase = BaseName(staged);
    if (staging)
        AsUser(m_owner, m_ownerGroup, [&] { unlinkat(dir.get(), stagedBase.c_str(), 0); });
    const char* bound = staging ? staged : m_socketPath;
    hr = BindAt(fd, dir.get(), bound);
    if (SUCCEEDED(hr) && !staging)
        m_ownsFile = true;
    if (SUCCEEDED(hr))
        hr = MakePrivate(dir.get(), BaseName(bound));
    if (SUCCEEDED(hr))
        hr = SameFolder(dir.get(), folder);
    if (SUCCEEDED(hr))
        hr = Listen(fd);
    if (SUCCEEDED(hr) && staging) {
        hr = LinkAt(dir.get(), stagedBase);
        m_ownsFile = SUCCEEDED(hr);
    }
    if (staging)
        AsUser(m_owner, m_ownerGroup, [&] { unlinkat(dir.get(), stagedBase.c_str(), 0); });
    struct stat named {};
    if (SUCCEEDED(hr) && fstatat(dir.get(), BaseName(m_socketPath).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
        m_boundDev = named.st_dev;
        m_boundIno = named.st_ino;
    }
    return hr;
}

// The one line that says why the socket folder is refused and what to do.
void Server::RefuseFolder(const std::string& folder, const PrivateFolder& found)
{
    if (!found.untrusted.empty()) {
        const char* entry = found.untrusted.c_str();
        struct stat info {};
        const bool seen = lstat(entry, &info) == 0;
        if (found.fault == ZELK_PathFault::TooManyLinks) {
            ZELK_SayStartRefusal(
                "the path to the socket folder \"%s\" goes through too many links (the system "
                "follows %d; the next one is \"%s\"); set XDG_RUNTIME_DIR to a folder of this user that is "
                "reached through fewer links",
                folder.c_str(), ZELK_PathWalk::kMaxLinks, entry);
            return;
        }
        if (!seen || found.fault != ZELK_PathFault::Changeable) {
            ZELK_SayStartRefusal(
                "\"%s\", on the way to the socket folder \"%s\", %s; set XDG_RUNTIME_DIR to a folder of "
                "this user that no one else can write",
                entry, folder.c_str(),
                found.fault == ZELK_PathFault::LeadsNowhere ? "is a link that leads to nothing"
                : found.fault == ZELK_PathFault::NoFolder   ? "is not a folder"
                                                            : "cannot be examined");
            return;
        }
        // A link's own mode says nothing: its owner can make it lead elsewhere.
        if (S_ISLNK(info.st_mode)) {
            ZELK_SayStartRefusal(
                "\"%s\", a link on the way to the socket folder \"%s\", belongs to %s, who can make it lead "
                "elsewhere; set XDG_RUNTIME_DIR to a folder of this user that no one else can write",
                entry, folder.c_str(), ZELK_UserText(info.st_uid).c_str());
            return;
        }
        // Its mode does not tell whom an ACL lets write.
        const std::string writer = ZELK_GroupClassWriter(entry, info, m_owner);
        const std::string acl = "which has an ACL";
        const std::string named = writer.compare(0, acl.size(), acl) == 0 ? ", and " + writer.substr(6) : "";
        ZELK_SayStartRefusal(
            "\"%s\", a folder above the socket folder \"%s\", can be changed by %s (it belongs to %s, mode %04o%s); "
            "set "
            "XDG_RUNTIME_DIR to a folder of this user that no one else can write",
            entry, folder.c_str(), info.st_uid != 0 && info.st_uid != m_owner ? "its owner" : "other users",
            ZELK_UserText(info.st_uid).c_str(), static_cast<unsigned>(info.st_mode & 07777), named.c_str());
        return;
    }
    if (found.exists && found.foundOwner != m_owner) {
        // Someone else's folder is not this user's to remove (in /tmp the
        // sticky bit forbids it): a folder of the user's own is the way out.
        // The single user's folder has no other place: root removes it.
        const bool single = SingleUserName()[0] != 0;
        ZELK_SayStartRefusal("the socket folder \"%s\" belongs to %s, not to %s; %s", folder.c_str(),
                             ZELK_UserText(found.foundOwner).c_str(), single ? "the single user" : "this user",
                             single ? "the single user's socket has no other folder: have root remove it"
                                    : "set XDG_RUNTIME_DIR to a folder of this user with mode 0700");
        return;
    }
    // What stands there is said, with what the user does about it.
    struct stat there {};
    const bool seen = lstat(folder.c_str(), &there) == 0;
    const std::string what =
        !seen                    ? "is not a private folder of this user"
        : S_ISLNK(there.st_mode) ? "is a link where the folder should be; remove the link"
        : !S_ISDIR(there.st_mode)
            ? "is a file where the folder should be; move it elsewhere, and the folder is made anew"
            : "is not private to this user; make it so with \"chmod 700\"";
    ZELK_SayStartRefusal("the socket folder \"%s\" %s, or set XDG_RUNTIME_DIR to a folder of this user with mode 0700",
                         folder.c_str(), what.c_str());
}

// Binds `fd` at `name` in `dir`; at the socket's own path, a dead service's
// socket is replaced.
HRESULT Server::BindAt(int fd, int dir, const char* name)
{
    sockaddr_storage address {};
    const socklen_t length = UnixAddress(name, &address);
    auto* at = reinterpret_cast<sockaddr*>(&address);
    int rc = -1;
    const auto bindAsOwner = [&] {
        return AsUser(m_owner, m_ownerGroup, [&] { rc = bind(fd, at, length); }) && rc == 0;
    };
    if (bindAsOwner())
        return S_OK;
    if (errno == EADDRINUSE && strcmp(name, m_socketPath) == 0) {
        Fd lockFile {LockFolder(dir)};
        if (lockFile.get() < 0)
            return E_FAIL;
        const HRESULT hr = FreeSocketPath(dir);
        if (FAILED(hr))
            return hr;
        if (bindAsOwner())
            return S_OK;
    }
    // The step's errno, before a trace line may change it.
    const int error = errno;
    SECTRACE_FormatLn(nullptr, 4, "socket file %s can not be used,error: %s", name, strerror(error));
    ZELK_SayStartRefusal("the socket \"%s\" cannot be made (%s)%s", m_socketPath, strerror(error),
                         ElsewhereAdvice("; ").c_str());
    return E_FAIL;
}

// Links the listening socket bound at `staged` at the socket's path. A link
// never replaces a file: of two services that start at once, one takes the
// path and the other finds it live.
HRESULT Server::LinkAt(int dir, const std::string& staged)
{
    const std::string base = BaseName(m_socketPath);
    Fd lockFile {LockFolder(dir)};
    if (lockFile.get() < 0)
        return E_FAIL;
    int rc = -1;
    const auto linkAsOwner = [&] {
        return AsUser(m_owner, m_ownerGroup, [&] { rc = linkat(dir, staged.c_str(), dir, base.c_str(), 0); })
               && rc == 0;
    };
    if (linkAsOwner())
        return S_OK;
    if (errno == EEXIST) {
        const HRESULT hr = FreeSocketPath(dir);
        if (FAILED(hr))
            return hr;
        if (linkAsOwner())
            return S_OK;
    }
    const int error = errno;
    SECTRACE_FormatLn(nullptr, 4, "socket file %s can not be used,error: %s", m_socketPath, strerror(error));
    ZELK_SayStartRefusal("the socket \"%s\" cannot be made (%s)%s", m_socketPath, strerror(error),
                         ElsewhereAdvice("; ").c_str());
    return E_FAIL;
}

// The lock file beside the socket, held: of services that start at once,
// one at a time frees the path of a dead one and links its own socket
// there, or removes the names that ended ones left. Each holds it for a few
// steps only; the file is the user's, and a program of the user's that holds
// it, or removes or replaces it while this start waits, holds up no start
// for longer than a few seconds: the start is refused with a line that says
// so. -1 with a refusal.
int Server::LockFolder(int dir)
{
    const std::string name = BaseName(m_socketPath) + ".lock";
    // Whether `fd` is still the file at the name: a lock on a file removed
    // or replaced meanwhile guards nothing.
    const auto atName = [&](int fd) {
        struct stat held {};
        struct stat named {};
        int found = -1;
        AsUser(m_owner, m_ownerGroup, [&] { found = fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW); });
        return found == 0 && fstat(fd, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    };
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(kLockPatienceSeconds);
    for (;;) {
        int fd = -1;
        AsUser(m_owner, m_ownerGroup,
               [&] { fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
        if (fd < 0)
            break;
        bool late = false;
        for (;;) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                if (atName(fd))
                    return fd;
                break;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                const int error = errno;
                CloseFd(fd);
                errno = error;
                fd = -1;
                break;
            }
            late = std::chrono::steady_clock::now() >= bound;
            if (late || !atName(fd))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kLockPauseMilliseconds));
        }
        if (fd < 0)
            break;
        struct stat held {};
        fstat(fd, &held);
        CloseFd(fd);
        if (late || std::chrono::steady_clock::now() >= bound) {
            const std::vector<pid_t> holders = ZELK_FlockHolders(held);
            SECTRACE_FormatLn(nullptr, 1, "lock file %s.lock not had within %d seconds, refused", m_socketPath,
                              kLockPatienceSeconds);
            if (holders.empty()) {
                ZELK_SayStartRefusal("the lock file \"%s.lock\" was held or replaced for %d seconds while the service "
                                     "started, and no process holds it now; start the service again",
                                     m_socketPath, kLockPatienceSeconds);
                return -1;
            }
            ZELK_SayStartRefusal("the lock file \"%s.lock\" was held for %d seconds while the service started, by "
                                 "%s, then start the service again",
                                 m_socketPath, kLockPatienceSeconds, ZELK_HoldingProcessesText(holders).c_str());
            return -1;
        }
    }
    const std::string cause = strerror(errno);
    ZELK_SayStartRefusal("the lock file \"%s.lock\" cannot be used (%s); remove it%s", m_socketPath, cause.c_str(),
                         ElsewhereAdvice(", or ").c_str());
    return -1;
}

// What to say of another folder for the socket, after `lead`: a folder of
// this user's own in XDG_RUNTIME_DIR, or another one where the socket folder
// is there already; nothing for the single user's, which has no other.
std::string Server::ElsewhereAdvice(const char* lead) const
{
    if (SingleUserName()[0] != 0)
        return std::string();
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    const size_t length = runtime != nullptr ? strlen(runtime) : 0;
    const bool there = length > 0 && strncmp(m_socketPath, runtime, length) == 0 && m_socketPath[length] == '/';
    return std::string(lead) + "set XDG_RUNTIME_DIR to " + (there ? "another" : "a") + " folder of this user";
}

// Removes the file at the socket's path when it is a dead service's socket
// of this user; refuses a live one and anyone else's file.
HRESULT Server::FreeSocketPath(int dir)
{
    const std::string base = BaseName(m_socketPath);
    struct stat info {};
    int found = -1;
    AsUser(m_owner, m_ownerGroup, [&] { found = fstatat(dir, base.c_str(), &info, AT_SYMLINK_NOFOLLOW); });
    if (found != 0 || !S_ISSOCK(info.st_mode) || (info.st_uid != geteuid() && info.st_uid != m_owner)) {
        SECTRACE_FormatLn(nullptr, 1, "socket file %s belongs to someone else, refused", m_socketPath);
        // Someone else's file is never touched: the user decides.
        ZELK_SayStartRefusal("\"%s\" is taken by %s; remove it, or set XDG_RUNTIME_DIR to another folder of this user",
                             m_socketPath,
                             S_ISSOCK(info.st_mode) ? "another user's socket" : "a file that is not a socket");
        return E_FAIL;
    }
    pid_t running = 0;
    if (SocketIsLive(m_socketPath, m_owner, m_ownerGroup, &running)) {
        SECTRACE_FormatLn(nullptr, 1, "socket file %s is in use by a running service", m_socketPath);
        ZELK_SayStartBeaten("a Kestrin service already runs for this user%s; its socket is %s",
                            ZELK_HowToReachService(running).c_str(), m_socketPath);
        return E_FAIL;
    }
    AsUser(m_owner, m_ownerGroup, [&] { unlinkat(dir, base.c_str(), 0); });
    SECTRACE_FormatLn(nullptr, 4, "socket file already exists, deleted it! file name: %s", m_socketPath);
    return S_OK;
}

// The name just bound must be the socket: whoever else can write the folder
// (the single user, for a root service) may have put something else there.
// A umask that takes the owner's own bits leaves a socket its owner cannot
// connect to: those are given back.
HRESULT Server::MakePrivate(int dir, const std::string& name)
{
    struct stat bound {};
    int found = -1;
    AsUser(m_owner, m_ownerGroup, [&] { found = fstatat(dir, name.c_str(), &bound, AT_SYMLINK_NOFOLLOW); });
    if (found != 0 || !S_ISSOCK(bound.st_mode) || bound.st_uid != m_owner) {
        SECTRACE_FormatLn(nullptr, 1, "socket file %s/%s was replaced after its bind", m_socketPath, name.c_str());
        ZELK_SayStartRefusal(
            "the socket \"%s\" was replaced by another file while it was made (its folder belongs to %s); start the "
            "service again",
            m_socketPath, ZELK_UserText(m_owner).c_str());
        return E_FAIL;
    }
    int changed = 0;
    if ((bound.st_mode & 07777) != 0600)
        AsUser(m_owner, m_ownerGroup, [&] { changed = fchmodat(dir, name.c_str(), 0600, 0); });
    if (changed != 0) {
        const std::string cause = strerror(errno);
        ZELK_SayStartRefusal("the socket \"%s\" cannot be made private (%s)%s", m_socketPath, cause.c_str(),
                             ElsewhereAdvice("; ").c_str());
        return E_FAIL;
    }
    return S_OK;
}

// The folder the socket was made in must still be the one at its path, the
// one clients reach.
HRESULT Server::SameFolder(int dir, const std::string& folder)
{
    struct stat held {};
    struct stat named {};
    int found = -1;
    AsUser(m_owner, m_ownerGroup, [&] { found = lstat(folder.c_str(), &named); });
    if (fstat(dir, &held) == 0 && found == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return S_OK;
    SECTRACE_FormatLn(nullptr, 1, "socket folder %s was replaced while the socket was made", folder.c_str());
    ZELK_SayStartRefusal(
        "the socket folder \"%s\" was replaced while the service started; set XDG_RUNTIME_DIR to a folder of this user "
        "that no one else can write",
        folder.c_str());
    return E_FAIL;
}

// Removes the socket's name as the user whose folder holds it, where the
// file there is the one this server bound (not yet known: the bind's own).
void Server::RemoveSocketFile()
{
    AsUser(m_owner, m_ownerGroup, [&] {
        struct stat named {};
        if (lstat(m_socketPath, &named) == 0
            && (m_boundIno == 0 || (named.st_dev == m_boundDev && named.st_ino == m_boundIno)))
            unlink(m_socketPath);
    });
}

void Server::SayNoSocketPath(const char* lead)
{
    char single[kSocketPathSize];
    const bool singleUser = ReadSingleUser(single, sizeof(single));
    const std::string folder = SocketFolder(SocketOwner(), singleUser);
    if (folder.empty())
        ZELK_SayStartRefusal("%sthis user has no home folder to make the socket in; set XDG_RUNTIME_DIR to a "
                             "folder of this user",
                             lead);
    else
        ZELK_SayStartRefusal(
            "%sthe socket path in \"%s\" is too long for a Unix socket (%zu bytes at most); set XDG_RUNTIME_DIR to "
            "a shorter folder of this user",
            lead, folder.c_str(), kSocketPathSize - 1);
}

HRESULT Server::Disconnect(IUnknown*)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "Server::Disconnect");
    LeaveSocketWatches();
    ZELK_PTR(ITunnelCallback) callback = Callback();
    if (callback)
        callback->SetTunnelSource(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_refsLock);
        m_direct = static_cast<ITunnel*>(nullptr);
        m_factory = static_cast<IClassFactory*>(nullptr);
    }
    m_pool.Stop();
    m_sessions.Close();
    {
        std::lock_guard<std::mutex> lock(m_claimLock);
        CloseFd(std::exchange(m_claimed, -1));
        CloseFd(std::exchange(m_claimedName, -1));
    }
    std::lock_guard<std::mutex> lock(m_pathLock);
    if (m_ownsFile)
        RemoveSocketFile();
    m_ownsFile = false;
    return trace.result = S_OK;
}

HRESULT Server::AttachSession(uint32_t* id, ITunnel** tunnel, const PeerInfo& peer)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "Server::GetTunnel");
    *tunnel = nullptr;
    if (*id != 0) {
        if (m_sessions.Join(*id, tunnel) != S_OK) {
            *id = 0;
            return trace.result = E_FAIL;
        }
        return trace.result = S_OK;
    }
    ZELK_PTR(ITunnel) direct;
    ZELK_PTR(IClassFactory) factory;
    {
        std::lock_guard<std::mutex> lock(m_refsLock);
        direct = m_direct;
        factory = m_factory;
    }
    ITunnel* fresh = nullptr;
    if (direct) {
        fresh = direct.Detach();
    } else if (factory) {
        factory->CreateInstance(nullptr, IID_ITunnel, reinterpret_cast<void**>(&fresh));
    }
    bool ofProcess = false;
    const HRESULT added = fresh != nullptr ? m_sessions.Add(fresh, peer.pid, id, &ofProcess) : E_FAIL;
    if (added != S_OK) {
        if (fresh)
            fresh->Release();
        *id = 0;
        // A program past its own bound has a failed call, as before; the
        // others are told that the service is too busy for now.
        if (added != S_FALSE || ofProcess)
            return trace.result = E_FAIL;
        SayTableFull(peer.pid);
        return trace.result = E_SERVER_TOO_BUSY;
    }
    *tunnel = fresh;
    return trace.result = S_OK;
}

// A line a second at most, however many newcomers a full table refuses.
void Server::SayTableFull(uint32_t pid)
{
    ++m_tableRefusals;
    const int64_t now = NowMs();
    int64_t said = m_tableSaidAt.load();
    if (now - said < 1000 || !m_tableSaidAt.compare_exchange_strong(said, now))
        return;
    const SessionLimits limits = m_sessions.Limits();
    SECTRACE_FormatLn(nullptr, 1,
                      "new session refused (pid %u, %llu refused since the last line): the table of sessions is "
                      "full: all %zu are held by connected clients; a new one is answered when a program ends or "
                      "closes its connections",
                      pid, static_cast<unsigned long long>(m_tableRefusals.exchange(0)), limits.inAll);
}

// A newcomer refused at the pool's bound gets an empty answer to its
// handshake, so that it can tell why, and then finds its connection closed:
// its call fails, and its session (if it has one) lives on. What it sent is
// read first, so that a TCP peer is not reset.
void Server::Host::Refuse(int fd)
{
    char discard[64];
    while (recv(fd, discard, sizeof(discard), MSG_DONTWAIT) > 0) {
    }
    const uint32_t answer = kHandshakeRefusedBusy;
    while (send(fd, &answer, sizeof(answer), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    shutdown(fd, SHUT_RDWR);
}

void Server::ClientNotice(ClientNoticeKind kind, const PeerInfo& peer)
{
    // Every frame gives notice: without a callback that costs nothing.
    if (!m_hasCallback)
        return;
    ZELK_PTR(ITunnelCallback) callback = Callback();
    if (!callback)
        return;
    switch (kind) {
    case ClientNoticeKind::Connect:
        callback->ClientConnect(peer.name, peer.pid);
        break;
    case ClientNoticeKind::Active:
        callback->ClientActive(peer.name, peer.pid);
        break;
    case ClientNoticeKind::Disconnect:
        callback->ClientDisconnect(peer.name, peer.pid);
        break;
    }
}

// Only the service's own user (and, in single-user mode, the single user)
// may talk to the service.
bool Server::PeerAllowed(int fd, PeerInfo* peer)
{
    if (m_family == AF_UNIX) {
        if (FAILED(GetPeerInfo(fd, peer)))
            return false;
    } else {
        peer->pid = GetTcpPeerPid(fd);
        uid_t uid = 0;
        if (!ProcessOwner(peer->pid, &uid))
            return false;
        peer->uid = uid;
        if (!ReadProcessName(peer->pid, peer->name, sizeof(peer->name)))
            snprintf(peer->name, sizeof(peer->name), "unknown");
    }
    return peer->uid == geteuid() || peer->uid == m_owner;
}

void Server::Serve(Served& connection, FrameBuffer& buffer)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "Server::Connection::ReceiveMessages");
    PeerInfo peer;
    if (!PeerAllowed(connection.fd, &peer)) {
        SECTRACE_FormatLn(nullptr, 1, "connection of %s (pid %u) refused: not the service's user",
                          ZELK_UserText(peer.uid).c_str(), peer.pid);
        trace.result = E_ACCESSDENIED;
        return;
    }
    trace.result = ServeFramedClient(connection, m_host, buffer, peer);
}

HRESULT Server::UserSwitch(const char* user)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "Server::UserSwitch");
    if (SingleUserName()[0])
        return trace.result = S_OK;
    if (getuid() != 0 && getgid() != 0) {
        SECTRACE_WriteLn(nullptr, 1, "not root , abort user switch");
        return trace.result = -1;
    }
    // The switch moves the socket itself, to a path of the user's: the
    // watch of root's path would take that for the socket gone.
    LeaveSocketWatches();
    unsigned int uid = 0;
    unsigned int gid = 0;
    if (FAILED(GetUID(user, uid, gid))) {
        SECTRACE_FormatLn(nullptr, 1, "user %s can not be found in password database, abort user switch",
                          user ? user : "");
        return trace.result = -1;
    }
    SECTRACE_FormatLn(nullptr, 4, "username: %s -> uid: %d gid : %d", user, uid, gid);

    std::lock_guard<std::mutex> lock(m_pathLock);
    char target[kSocketPathSize];
    if (FAILED(CreateSocketPathFor(uid, target)))
        return trace.result = -1;
    std::string folder(target);
    folder.resize(folder.rfind('/'));
    // The user's folder is the user's to change at any moment: everything
    // done there is done as the user, and the socket file itself is reached
    // through a descriptor, never through a name in that folder.
    PrivateFolder found;
    if (FAILED(EnsurePrivateFolder(folder, uid, gid, &found)))
        return trace.result = -1;
    Fd targetDir {found.fd};
    Fd file {open(m_socketPath, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    struct stat info {};
    if (file.get() < 0 || fstat(file.get(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        SECTRACE_FormatLn(nullptr, 1, "socket file %s can not be opened, abort user switch", m_socketPath);
        return trace.result = -1;
    }
    char held[64];
    snprintf(held, sizeof(held), "/proc/self/fd/%d", file.get());
    const std::string base = BaseName(target);

    // The file moves while the process may still do so; a failure of any
    // later step moves it back and leaves the process as it was.
    uid_t oldUid = getuid();
    gid_t oldGid = getgid();
    bool moves = strcmp(target, m_socketPath) != 0;
    if (moves) {
        struct stat existing {};
        pid_t running = 0;
        int there = -1;
        AsUser(uid, gid, [&] { there = fstatat(targetDir.get(), base.c_str(), &existing, AT_SYMLINK_NOFOLLOW); });
        if (there == 0 && S_ISSOCK(existing.st_mode) && SocketIsLive(target, uid, gid, &running)) {
            SECTRACE_FormatLn(nullptr, 1, "socket file %s is in use by a running service, abort user switch", target);
            return trace.result = -1;
        }
    }
    if (fchownat(file.get(), "", uid, gid, AT_EMPTY_PATH) != 0) {
        SECTRACE_FormatLn(nullptr, 1, "%s, abort user switch", strerror(errno));
        return trace.result = -1;
    }
    if (moves) {
        int rc = -1;
        const bool linked = AsUser(uid, gid,
                                   [&] {
                                       unlinkat(targetDir.get(), base.c_str(), 0);
                                       rc = linkat(AT_FDCWD, held, targetDir.get(), base.c_str(), AT_SYMLINK_FOLLOW);
                                   })
                            && rc == 0;
        if (!linked) {
            SECTRACE_FormatLn(nullptr, 1, "socket file can not be renamed, access error: %s", strerror(errno));
            fchownat(file.get(), "", oldUid, oldGid, AT_EMPTY_PATH);
            return trace.result = -1;
        }
        unlink(m_socketPath);
    }
    int groupCount = getgroups(0, nullptr);
    std::vector<gid_t> groups(groupCount > 0 ? static_cast<size_t>(groupCount) : 0);
    if (groupCount > 0)
        getgroups(groupCount, groups.data());

    const char* failed = nullptr;
    if (initgroups(user, gid) != 0)
        failed = "initgroups";
    else if (setgid(gid) != 0)
        failed = "setgid";
    else if (setuid(uid) != 0)
        failed = "setuid";
    if (failed) {
        SECTRACE_FormatLn(nullptr, 1, "%s failed, abort user switch! error: %s", failed, strerror(errno));
        setgid(oldGid);
        setgroups(groups.size(), groups.data());
        if (moves) {
            linkat(AT_FDCWD, held, AT_FDCWD, m_socketPath, AT_SYMLINK_FOLLOW);
            AsUser(uid, gid, [&] { unlinkat(targetDir.get(), base.c_str(), 0); });
        }
        fchownat(file.get(), "", oldUid, oldGid, AT_EMPTY_PATH);
        return trace.result = -1;
    }
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid || (uid != 0 && setuid(0) == 0)) {
        SECTRACE_WriteLn(nullptr, 1, "user switch can not be verified, abort");
        abort();
    }
    // A client sees the credentials the socket had when it began to listen;
    // from now on they are the user's.
    if (!m_pool.Relisten())
        SECTRACE_FormatLn(nullptr, 1, "socket can not listen as uid %u: %s", uid, strerror(errno));
    memcpy(m_socketPath, target, sizeof(target));
    m_owner = uid;
    m_ownerGroup = gid;
    {
        std::lock_guard<std::mutex> pathLock(s_sockPathLock);
        memcpy(s_szSockPath, target, sizeof(target));
    }
    SECTRACE_FormatLn(nullptr, 2, "ZELK: user switch done successful, running as uid: %d", getuid());
    return trace.result = S_OK;
}

ServerUNIX::ServerUNIX()
{
    m_family = AF_UNIX;
    m_protocol = 0;
    m_addressLength = UnixAddress(SocketPath(), &m_address);
}

ServerTCP::ServerTCP()
{
    m_family = AF_INET;
    m_protocol = IPPROTO_TCP;
    m_addressLength = LoopbackAddress(kServicePort, &m_address);
}

}  // namespace ZELK::PSESVC::COMSOCK
