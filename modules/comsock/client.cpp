#include "client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comsock_framed.h"
#include "comsock_io.h"
#include "comsock_peer.h"
#include "server.h"
#include "zelk_alloc.h"
#include "zelk_data_folder.h"
#include "zelk_fd.h"
#include "zelk_loader.h"
#include "zelk_running_service.h"
#include "zelk_socket_name.h"
#include "zelk_start_refusal.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC::COMSOCK {

namespace {

using kestrin::runtime::Fd;

constexpr unsigned long kFirstBuffer = 512;
constexpr int kStartAttempts = 100;
constexpr int kStartPause = 10;
constexpr int kStartBoundSeconds = 60;
// Connect's answer when the service refused the connection at its bound.
constexpr int kRefusedBusy = -2;

std::atomic<uint64_t> s_nextObjectId {1};

std::mutex s_appLock;
ZELK_ForkHandled s_appLockForked(s_appLock);
std::string s_appPath;

std::string ApplicationPath()
{
    {
        std::lock_guard<std::mutex> lock(s_appLock);
        if (!s_appPath.empty())
            return s_appPath;
    }
    const char* dir = ZELK_FindOwnModuleDir();
    std::string own = std::string(dir ? dir : ".") + "/KestrinClient";
    if (access(own.c_str(), X_OK) == 0)
        return own;
    return std::string(dir ? dir : ".") + "/../bin/KestrinClient";
}

// Starts `path` in a session of its own, not as this process's child, so
// that it outlives the client and leaves no zombie behind. Its environment
// marks the start as a client program's: the environment is made before the
// fork, after which only calls safe in a child of a threaded process run.
// The forks run no fork handlers (_Fork): a start may come while this thread
// holds locks the process's handler takes (a proxy's first call under its
// cache's lock), which the handler would wait for for ever, and the children
// take no lock before they exec.
// The start lock `lock` (-1: none) goes to the program as its descriptor 3,
// which it holds on until it serves or gives up. A descriptor that becomes
// readable when the started program ends (its pidfd), or -1 when it cannot
// be followed.
int LaunchDetached(const std::string& path, int lock)
{
    constexpr int kLockDescriptor = 3;
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const std::string mark = std::string(kZelkClientStartVariable) + "=1";
    const std::string handed = std::string(ZELK_START_LOCK_VARIABLE) + "=" + std::to_string(kLockDescriptor);
    const auto named = [](const char* entry, const char* name) {
        const size_t length = strlen(name);
        return strncmp(entry, name, length) == 0 && entry[length] == '=';
    };
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (!named(*entry, kZelkClientStartVariable) && !named(*entry, ZELK_START_LOCK_VARIABLE))
            envp.push_back(*entry);
    envp.push_back(const_cast<char*>(mark.c_str()));
    if (lock >= 0)
        envp.push_back(const_cast<char*>(handed.c_str()));
    envp.push_back(nullptr);
    // The middle process tells the program's process id before it ends.
    int told[2] = {-1, -1};
    if (pipe2(told, O_CLOEXEC) != 0)
        told[0] = told[1] = -1;
    pid_t child = _Fork();
    if (child == 0) {
        setsid();
        pid_t program = _Fork();
        if (program != 0) {
            if (program > 0 && told[1] >= 0)
                (void)!write(told[1], &program, sizeof program);
            _exit(0);
        }
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        if (lock >= 0 && (lock == kLockDescriptor ? fcntl(lock, F_SETFD, 0) : dup2(lock, kLockDescriptor)) < 0)
            _exit(127);
        // The service outlives the client: it holds none of its descriptors.
        close_range(lock >= 0 ? kLockDescriptor + 1 : kLockDescriptor, ~0U, 0);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    CloseFd(told[1]);
    pid_t program = -1;
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ssize_t n = -1;
        do
            n = told[0] >= 0 ? read(told[0], &program, sizeof program) : 0;
        while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof program))
            program = -1;
    }
    CloseFd(told[0]);
    CloseFd(devnull);
    return program > 0 ? static_cast<int>(syscall(SYS_pidfd_open, program, 0)) : -1;
}

// Whether the program behind `pidfd` still runs.
bool Runs(int pidfd)
{
    pollfd ended {pidfd, POLLIN, 0};
    return pidfd >= 0 && poll(&ended, 1, 0) == 0;
}

}  // namespace

void SetApplicationPath(const char* path)
{
    std::lock_guard<std::mutex> lock(s_appLock);
    s_appPath = path ? path : "";
}

// The sockets of the calling thread, one per client object; a thread that
// ends closes the sockets that are still its own.
struct ThreadSocket {
    std::weak_ptr<Client::Sockets> sockets;
    int fd;
    uint64_t generation;
};

struct ThreadSockets {
    std::unordered_map<uint64_t, ThreadSocket> byObject;

    ~ThreadSockets()
    {
        for (auto& [object, slot] : byObject)
            Release(slot);
    }

    static void Release(const ThreadSocket& slot)
    {
        std::shared_ptr<Client::Sockets> sockets = slot.sockets.lock();
        if (!sockets)
            return;
        std::lock_guard<std::mutex> lock(sockets->lock);
        auto it = sockets->open.find(slot.fd);
        if (it != sockets->open.end() && it->second.first == slot.generation) {
            sockets->open.erase(it);
            CloseFd(slot.fd);
        }
    }

    // Slots of objects that are gone.
    void Prune()
    {
        for (auto it = byObject.begin(); it != byObject.end();)
            it = it->second.sockets.expired() ? byObject.erase(it) : std::next(it);
    }
};

namespace {
thread_local ThreadSockets t_sockets;
// The client whose Start runs on this thread.
thread_local const Client* t_starting = nullptr;
}  // namespace

Client::Client() : m_objectId(s_nextObjectId++), m_sockets(std::make_shared<Sockets>())
{
    CreatePipeName();
}

Client::~Client()
{
    std::lock_guard<std::mutex> lock(m_sockets->lock);
    for (auto& [fd, state] : m_sockets->open)
        CloseFd(fd);
    m_sockets->open.clear();
}

HRESULT Client::CreatePipeName()
{
    char path[kSocketPathSize] = {};
    HRESULT hr = Server::CreateSocketPath(path);
    memcpy(m_socketPath, path, sizeof(path));
    m_singleUser = SingleUserName()[0] != 0;
    return FAILED(hr) ? S_FALSE : S_OK;
}

void Client::Forget(int fd, uint64_t generation)
{
    std::lock_guard<std::mutex> lock(m_sockets->lock);
    auto it = m_sockets->open.find(fd);
    if (it != m_sockets->open.end() && it->second.first == generation) {
        m_sockets->open.erase(it);
        CloseFd(fd);
    }
}

// Closes the calling thread's socket of this object.
void Client::ForgetOwn()
{
    auto slot = t_sockets.byObject.find(m_objectId);
    if (slot == t_sockets.byObject.end())
        return;
    Forget(slot->second.fd, slot->second.generation);
    t_sockets.byObject.erase(slot);
}

int Client::Connect(std::chrono::steady_clock::time_point bound, bool successorAwaited)
{
    auto slot = t_sockets.byObject.find(m_objectId);
    if (slot != t_sockets.byObject.end()) {
        int fd = slot->second.fd;
        uint64_t generation = slot->second.generation;
        bool usable = false;
        {
            std::lock_guard<std::mutex> lock(m_sockets->lock);
            auto it = m_sockets->open.find(fd);
            usable = it != m_sockets->open.end() && it->second.first == generation && !it->second.second;
        }
        if (usable) {
            // Between exchanges nothing may arrive: anything readable means
            // the service closed the socket (or broke the protocol).
            pollfd state {fd, POLLIN | POLLRDHUP, 0};
            if (poll(&state, 1, 0) == 0)
                return fd;
        }
        Forget(fd, generation);
        t_sockets.byObject.erase(slot);
    }
    t_sockets.Prune();
    return NewSocket(bound == std::chrono::steady_clock::time_point {}
                         ? std::chrono::steady_clock::now() + std::chrono::seconds(kStartBoundSeconds)
                         : bound,
                     successorAwaited);
}

// Whether the socket file at `path` is this user's (or, in single-user mode,
// root's): its owner is the one that listens there.
bool Client::OwnSocketFile(const char* path) const
{
    struct stat file {};
    return path != nullptr && lstat(path, &file) == 0 && S_ISSOCK(file.st_mode)
           && (file.st_uid == geteuid() || (file.st_uid == 0 && m_singleUser));
}

// A socket connected to `address`, or -1 with the connect's errno in *error
// (0 when no socket could be made). The connect waits on no listener: a
// Unix-domain one whose queue is full (EAGAIN) is tried again until `bound`
// only while the socket file at `path` is this user's (or, in single-user
// mode, root's), whom the file's owner names as the one that listens there;
// another's is refused at once. A TCP connection to the loopback address is
// made at once unless the listener's queue is full: it is waited for a
// moment only.
int Client::Dial(const sockaddr_storage& address, socklen_t length, const char* path,
                 std::chrono::steady_clock::time_point bound, int* error)
{
    *error = 0;
    if (m_family == AF_UNIX) {
        for (;;) {
            const int fd = ZELK_DialUnixNow(reinterpret_cast<const sockaddr*>(&address), length);
            if (fd >= 0)
                return fd;
            *error = errno;
            if (*error == EMFILE || *error == ENFILE || *error == ENOBUFS || *error == ENOMEM) {
                SECTRACE_WriteLn(nullptr, 4, "invalid socket...");
                *error = 0;
                return -1;
            }
            if (*error != EAGAIN || !OwnSocketFile(path) || std::chrono::steady_clock::now() >= bound)
                return -1;
            Sleep(kStartPause);
        }
    }
    int fd = socket(m_family, m_type | SOCK_NONBLOCK | SOCK_CLOEXEC, m_protocol);
    if (fd < 0) {
        SECTRACE_WriteLn(nullptr, 4, "invalid socket...");
        return -1;
    }
    constexpr int kLoopbackPatienceMs = 1000;
    int rc = 0;
    do
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd made {fd, POLLOUT, 0};
        int outcome = ETIMEDOUT;
        socklen_t size = sizeof outcome;
        if (poll(&made, 1, kLoopbackPatienceMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &size) != 0)
            outcome = errno;
        rc = outcome == 0 ? 0 : -1;
        errno = outcome;
    }
    if (rc == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
        return fd;
    *error = errno;
    CloseFd(fd);
    return -1;
}

// The service of this user's key store, where it serves on a socket other
// than this session's: started from a session with another XDG_RUNTIME_DIR,
// or none (as under "su -" and cron), or where this session's socket is
// refused (another user's). It serves this client too, rather than a second
// service of the same key store. A service that stops gives up its socket
// first and its claim last: then none serves, and the start that follows
// waits for its end. -1 when no service serves; *stopping then tells
// whether the claim's holder stops, when its successor is to come.
int Client::DialRunningService(std::chrono::steady_clock::time_point bound, bool* stopping)
{
    *stopping = false;
    if (m_family != AF_UNIX || m_singleUser)
        return -1;
    ZELK_RunningService running;
    if (ZELK_FindRunningService(&running) != S_OK)
        return DialServiceName(bound);
    if (running.stopping) {
        if (!m_toldStopping.exchange(true))
            SECTRACE_FormatLn(nullptr, 2, "this user's service (process %d) stops; a start waits for its end",
                              static_cast<int>(running.pid));
        *stopping = true;
        return -1;
    }
    if (running.socket.empty() || running.socket == m_socketPath || running.socket.size() >= kSocketPathSize)
        return DialServiceName(bound);
    char path[kSocketPathSize] = {};
    memcpy(path, running.socket.data(), running.socket.size());
    sockaddr_storage elsewhere {};
    const socklen_t elsewhereLength = UnixAddress(path, &elsewhere);
    int error = 0;
    const int fd = Dial(elsewhere, elsewhereLength, path, bound, &error);
    if (fd < 0) {
        SECTRACE_FormatLn(nullptr, 1, "this user's service (process %d) runs on %s, which cannot be reached: %s",
                          static_cast<int>(running.pid), path, strerror(error));
        return DialServiceName(bound);
    }
    if (!PeerAllowed(fd)) {
        SECTRACE_FormatLn(nullptr, 1, "socket %s, named by this user's claim, is served by another user, refused",
                          path);
        CloseFd(fd);
        return -1;
    }
    if (!m_toldElsewhere.exchange(true))
        SECTRACE_FormatLn(nullptr, 2,
                          "no service on %s; this user's service (process %d) runs on %s and serves this client",
                          m_socketPath, static_cast<int>(running.pid), path);
    return fd;
}

// Where neither this session's socket nor the claim leads to it (its data
// folder moved away, where the socket of a session without XDG_RUNTIME_DIR
// lives too), this user's service is found by its name. Anyone may bind a
// name: another user's listener there counts as none, at once.
int Client::DialServiceName(std::chrono::steady_clock::time_point bound)
{
    ZELK_NamedService found;
    const int fd = ZELK_DialServiceName(bound, &found);
    if (fd < 0) {
        if (found.heldByOther && !m_toldNameTaken.exchange(true))
            SECTRACE_FormatLn(nullptr, 1, "the name %s of this user's service is held by another user, refused",
                              ZELK_ServiceName().c_str());
        return -1;
    }
    if (!m_toldNamed.exchange(true))
        SECTRACE_FormatLn(nullptr, 2,
                          "no service on %s, and no claim that leads to one; this user's service serves "
                          "this client by its name %s",
                          m_socketPath, found.name.c_str());
    return fd;
}

// A service that gives way (a desktop start takes over from one a client
// started) gives up its socket first, closes the connections it has not
// answered and keeps its claim, marked as stopping, to the last. A client
// that meets it waits for the claim's successor: the next service that
// answers, or the one its own start makes (which waits for that end), by
// `bound`. So does one whose request a service closed unread
// (`successorAwaited`): that service may have ended and let go of the claim
// before the one it gave way to took it up, when no service answers and none
// stops for a moment.
int Client::NewSocket(std::chrono::steady_clock::time_point bound, bool successorAwaited)
{
    // The claim's holder was seen stopping.
    bool awaited = successorAwaited;
    for (;;) {
        // A session given up by the handshake is asked for anew at once.
        const uint32_t presented = m_sessionId;
        const auto anew = [&] { return presented != 0 && m_sessionId == 0 && !m_dead; };
        int error = 0;
        int fd = Dial(m_address, m_addressLength, m_socketPath, bound, &error);
        if (fd < 0 && error == 0)
            return -1;
        // A socket another user holds is never passed by: no start can take
        // its path, and this user's service, if one runs elsewhere, serves
        // instead.
        bool refused = false;
        bool unanswered = false;
        // While the claim's successor is awaited, the tries are not traced.
        if (fd < 0) {
            if (!awaited)
                SECTRACE_FormatLn(nullptr, 2, "connect failed with error code: %s, %s", strerror(error), m_socketPath);
            // Another user's socket whose queue is full is refused as one
            // whose peer is judged.
            refused = error == EACCES || (error == EAGAIN && !OwnSocketFile(m_socketPath));
        } else if (!PeerAllowed(fd)) {
            SECTRACE_FormatLn(nullptr, 1, "socket %s is served by another user, refused", m_socketPath);
            CloseFd(fd);
            refused = true;
        } else {
            const int greeted = Greet(fd);
            if (greeted != -1 || m_dead)
                return greeted;
            if (anew())
                continue;
            // A start refused beside this user's service closes what it took,
            // and so does a service that gives way.
            if (!awaited)
                SECTRACE_FormatLn(nullptr, 2,
                                  "the service on %s closed this connection unanswered; asking the key store's "
                                  "claim which service serves",
                                  m_socketPath);
            unanswered = true;
        }
        bool stopping = false;
        fd = DialRunningService(bound, &stopping);
        if (fd >= 0) {
            const int greeted = Greet(fd);
            if (greeted != -1 || m_dead)
                return greeted;
            if (anew())
                continue;
            // The claim's holder closes what it has not answered as it
            // stops (it gives way): the one that follows is awaited.
            if (!awaited)
                SECTRACE_WriteLn(nullptr, 2,
                                 "the service the key store's claim names closed this connection unanswered; "
                                 "waiting for the one that follows it");
            stopping = true;
        }
        if (refused) {
            if (m_autoStart.exchange(false))
                SECTRACE_FormatLn(nullptr, 1,
                                  "socket %s cannot be used and no service of this user runs elsewhere; no service "
                                  "is started there (set XDG_RUNTIME_DIR to a private folder of this user)",
                                  m_socketPath);
            return -1;
        }
        // Nothing is started where a service answered and none stops; where
        // one stops, the start waits for its end. Where another thread of
        // this object starts the service, its start is awaited while it
        // lasts; the start's own thread waits in the start.
        awaited = awaited || stopping;
        if ((!unanswered || awaited) && m_autoStart.exchange(false))
            return Start(bound);
        const bool othersStart = m_starting > 0 && t_starting != this;
        if (t_starting == this || !(awaited || othersStart) || std::chrono::steady_clock::now() >= bound)
            return -1;
        Sleep(kStartPause);
    }
}

// The handshake on the new socket `fd`: the socket, registered as the
// calling thread's; kRefusedBusy or -1 (closed) when it failed.
int Client::Greet(int fd)
{
    HRESULT handshake = Handshake(fd);
    if (FAILED(handshake)) {
        CloseFd(fd);
        return handshake == E_SERVER_TOO_BUSY ? kRefusedBusy : -1;
    }
    std::lock_guard<std::mutex> lock(m_sockets->lock);
    uint64_t generation = ++m_sockets->generation;
    m_sockets->open[fd] = {generation, false};
    t_sockets.byObject[m_objectId] = ThreadSocket {m_sockets, fd, generation};
    return fd;
}

// The service runs as the user; only a single-user service may run as root
// on the user's behalf.
bool Client::PeerAllowed(int fd)
{
    uid_t uid = 0;
    if (m_family == AF_UNIX) {
        PeerInfo peer;
        if (FAILED(GetPeerInfo(fd, &peer)))
            return false;
        uid = peer.uid;
    } else {
        char path[64];
        snprintf(path, sizeof(path), "/proc/%u", GetTcpPeerPid(fd));
        struct stat info {};
        if (stat(path, &info) != 0)
            return false;
        uid = info.st_uid;
    }
    return uid == geteuid() || (uid == 0 && m_singleUser);
}

HRESULT Client::Handshake(int fd)
{
    // The first session of the object is asked for once; the other threads
    // wait for it and present its id.
    std::unique_lock<std::mutex> first(m_firstHandshake, std::defer_lock);
    if (m_sessionId == 0)
        first.lock();
    uint32_t session = m_sessionId;
    uint32_t frame[2] = {sizeof(uint32_t), session};
    uint32_t length = 0;
    // A service that refuses answers at once and closes, so the handshake's
    // write may fail for a refusal already waiting to be read.
    const bool written = SUCCEEDED(WriteExact(fd, frame, sizeof(frame)));
    if (written ? ReadExact(fd, &length, sizeof(length)) != S_OK
                : recv(fd, &length, sizeof(length), MSG_DONTWAIT) != static_cast<ssize_t>(sizeof(length))
                      || length != kHandshakeRefusedBusy)
        return E_FAIL;
    if (length == kHandshakeRefusedBusy) {
        // Not the session's end: the service lives and knows the session.
        uint32_t why = 0;
        if (ReadExact(fd, &why, sizeof(why)) == S_OK && why == kRefusedSessionsFull)
            SECTRACE_FormatLn(nullptr, 1,
                              "the service refused this connection: its table of sessions is full, each held by a "
                              "connected client; it answers again when a program ends or closes its connections, "
                              "socket %s",
                              m_socketPath);
        else
            SECTRACE_FormatLn(nullptr, 1,
                              "the service refused this connection: every one of its threads serves a request that "
                              "lasts, and no more may run; it answers again when one ends (raise the service's "
                              "limits on open files or processes), socket %s",
                              m_socketPath);
        return E_SERVER_TOO_BUSY;
    }
    if (length != sizeof(uint32_t))
        return E_FAIL;
    uint32_t id = 0;
    if (ReadExact(fd, &id, sizeof(id)) != S_OK)
        return E_FAIL;
    if (id == 0) {
        // A session that carried no exchange holds nothing at the service
        // that went (one that gave way before it answered): a new one is
        // asked for, where the caller of a dead object would not know to
        // connect anew.
        if (session != 0 && !m_carried)
            m_sessionId.compare_exchange_strong(session, 0);
        else if (session != 0) {
            SECTRACE_WriteLn(nullptr, 4, "socket is dead...");
            m_dead = true;
        }
        return E_FAIL;
    }
    if (session != 0 && id != session)
        return E_FAIL;
    m_sessionId = id;
    return S_OK;
}

// Of the client programs that find no service, one at a time starts one:
// the start lock goes with the KestrinClient it starts (which waits for the
// end of a service that stops), and the others wait for its socket. A start
// takes as long as the machine lets it: the socket is awaited while the
// started program runs, however busy the machine, up to `bound`, which only
// a start that hangs or waits for a stop that does not end reaches. Once the
// started program ended (a service that another start made serves, or it
// was refused) and where it cannot be followed, the wait is about a second.
int Client::Start(std::chrono::steady_clock::time_point bound)
{
    if (bound == std::chrono::steady_clock::time_point {})
        bound = std::chrono::steady_clock::now() + std::chrono::seconds(kStartBoundSeconds);
    ++m_starting;
    t_starting = this;
    struct Starting {
        Client* client;
        ~Starting()
        {
            t_starting = nullptr;
            --client->m_starting;
        }
    } starting {this};
    const std::string path = ApplicationPath();
    int started = -1;
    bool launched = false;
    bool toldWaiting = false;
    int afterEnd = kStartAttempts;
    int fd = -1;
    for (;;) {
        if (!launched) {
            Fd lock {ZELK_TakeStartLock()};
            // A service of this user runs, its data folder moved away: it is
            // awaited, and nothing is started or made beside it.
            if (lock.get() < 0 && errno == EEXIST) {
                if (!toldWaiting)
                    SECTRACE_FormatLn(nullptr, 1,
                                      "this user's service runs, its data folder %s is gone; waiting "
                                      "for it to answer",
                                      ZELK_DataFolder().c_str());
                toldWaiting = true;
            } else if (lock.get() >= 0 || errno != EWOULDBLOCK) {
                // The start that held the lock may serve by now.
                fd = Connect(bound);
                if (fd != -1 || m_dead)
                    break;
                SECTRACE_FormatLn(nullptr, 4, "try auto start of KestrinClient using the following commandline:\n%s",
                                  path.c_str());
                started = access(path.c_str(), X_OK) == 0 ? LaunchDetached(path, lock.get()) : -1;
                launched = true;
            } else if (!toldWaiting) {
                toldWaiting = true;
                SECTRACE_WriteLn(nullptr, 2, "another start of this user's service is under way; waiting for it");
            }
        }
        fd = Connect(bound);
        if (fd != -1 || m_dead)
            break;
        const bool runs = Runs(started);
        if ((launched && !runs && --afterEnd <= 0) || std::chrono::steady_clock::now() >= bound)
            break;
        if (runs) {
            pollfd ended {started, POLLIN, 0};
            poll(&ended, 1, kStartPause);
        } else {
            Sleep(kStartPause);
        }
    }
    if (fd == -1 && !m_dead && std::chrono::steady_clock::now() >= bound)
        SECTRACE_FormatLn(nullptr, 1, "no service of this user answered within %d seconds; socket %s",
                          kStartBoundSeconds, m_socketPath);
    CloseFd(started);
    return fd;
}

HRESULT Client::Transact(unsigned char* in, unsigned long inLength, unsigned char** out, unsigned long* outLength)
{
    if (out == nullptr || outLength == nullptr || (in == nullptr && inLength != 0))
        return E_INVALIDARG;
    if (m_dead)
        return -1;
    if (inLength > GetFrameLimit())
        return E_INVALIDARG;
    int fd = Connect();
    if (fd == kRefusedBusy)
        return E_SERVER_TOO_BUSY;
    if (fd == -1)
        return -1;
    unsigned long capacity = *outLength;
    if (*out == nullptr || capacity == 0) {
        auto* buffer = static_cast<unsigned char*>(sec_malloc(kFirstBuffer));
        if (buffer == nullptr)
            return E_OUTOFMEMORY;
        sec_free(*out);
        *out = buffer;
        capacity = kFirstBuffer;
    }
    unsigned long reply = capacity;
    HRESULT hr = Exchange(fd, in, inLength, out, &reply);
    // A socket that this object's own Disconnect gave up (another thread
    // disconnected the client) fails the exchange: only what the service did
    // is made good by sending again.
    if (hr != S_OK && GivenUpByUs()) {
        SECTRACE_WriteLn(nullptr, 4, "socket given up by the client's own disconnect, the exchange fails");
        ForgetOwn();
        return E_BROKEN_PIPE;
    }
    // Closed before the service read any of the request (for room while at
    // rest, or by a service that gives way, whose stop answers every request
    // it read): nothing of it ran, and it goes again on a fresh socket, to
    // the service that follows where this one stops, by a start's bound.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(kStartBoundSeconds);
    for (bool again = false; hr == COMSOCK_RESET && std::chrono::steady_clock::now() < bound; again = true) {
        // A service that resets fresh sockets too is out of room: not at once.
        if (again)
            Sleep(kStartPause);
        SECTRACE_WriteLn(nullptr, 4,
                         "socket closed by the service with the request unread, sending again on a new one");
        ForgetOwn();
        fd = Connect(bound, true);
        if (fd == kRefusedBusy)
            return E_SERVER_TOO_BUSY;
        if (fd == -1)
            return -1;
        reply = capacity;
        hr = Exchange(fd, in, inLength, out, &reply);
    }
    if (hr != S_OK) {
        DisconnectAll();
        return E_BROKEN_PIPE;
    }
    m_carried = true;
    *outLength = reply;
    return S_OK;
}

// One request frame out and its reply in, into *out (grown when needed) of
// capacity *outLength; the reply's length then in *outLength. 0;
// COMSOCK_RESET when the service had stopped reading the socket, or closed
// it with the request unread, before any of the reply came (the request
// could not go out, or the reply's first read found the socket reset);
// another failure otherwise.
HRESULT Client::Exchange(int fd, unsigned char* in, unsigned long inLength, unsigned char** out,
                         unsigned long* outLength)
{
    uint32_t length = static_cast<uint32_t>(inLength);
    if (FAILED(WriteExact2(fd, &length, sizeof(length), in, inLength)))
        return errno == EPIPE || errno == ECONNRESET ? COMSOCK_RESET : E_FAIL;
    uint32_t reply = 0;
    HRESULT hr = ReadExact(fd, &reply, sizeof(reply));
    if (hr != S_OK)
        return hr == COMSOCK_RESET ? hr : E_FAIL;
    if (reply > GetFrameLimit())
        return E_FAIL;
    if (reply > *outLength) {
        auto* grown = static_cast<unsigned char*>(sec_realloc(*out, reply));
        if (grown == nullptr)
            return E_OUTOFMEMORY;
        *out = grown;
    }
    if (ReadExact(fd, *out, reply) != S_OK)
        return E_FAIL;
    *outLength = reply;
    return S_OK;
}

// Whether the calling thread's socket of this object was given up by
// DisconnectAll.
bool Client::GivenUpByUs()
{
    auto slot = t_sockets.byObject.find(m_objectId);
    if (slot == t_sockets.byObject.end())
        return false;
    std::lock_guard<std::mutex> lock(m_sockets->lock);
    auto it = m_sockets->open.find(slot->second.fd);
    return it != m_sockets->open.end() && it->second.first == slot->second.generation && it->second.second;
}

HRESULT Client::DisconnectAll()
{
    // Other threads may be inside an exchange on their sockets: they are
    // woken, and each closes its own.
    std::lock_guard<std::mutex> lock(m_sockets->lock);
    for (auto& [fd, state] : m_sockets->open) {
        if (!state.second)
            shutdown(fd, SHUT_RDWR);
        state.second = true;
    }
    return S_OK;
}

HRESULT Client::Disconnect()
{
    return DisconnectAll();
}

HRESULT Client::GetType(char** type)
{
    if (type == nullptr)
        return -1;
    char text[sizeof(m_socketPath) + 32];
    int n = snprintf(text, sizeof(text), "%s%s\r\n", m_typeText, m_socketPath);
    auto* copy = static_cast<char*>(sec_malloc(static_cast<size_t>(n) + 1));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    memcpy(copy, text, static_cast<size_t>(n) + 1);
    *type = copy;
    return S_OK;
}

ClientUNIX::ClientUNIX()
{
    m_family = AF_UNIX;
    m_type = SOCK_STREAM;
    m_protocol = 0;
    m_typeText = "to UNIX socket\r\n";
    m_addressLength = UnixAddress(SocketPath(), &m_address);
}

ClientTCP::ClientTCP()
{
    m_family = AF_INET;
    m_type = SOCK_STREAM;
    m_protocol = IPPROTO_TCP;
    m_typeText = "TCP socket : ";
    m_addressLength = LoopbackAddress(kServicePort, &m_address);
}

}  // namespace ZELK::PSESVC::COMSOCK

bool ZELK_ForkLockOps<ZELK::PSESVC::COMSOCK::ClientSockets>::TryTake(void* sockets)
{
    return static_cast<ZELK::PSESVC::COMSOCK::ClientSockets*>(sockets)->lock.try_lock();
}

void ZELK_ForkLockOps<ZELK::PSESVC::COMSOCK::ClientSockets>::GiveBack(void* sockets)
{
    static_cast<ZELK::PSESVC::COMSOCK::ClientSockets*>(sockets)->lock.unlock();
}

void ZELK_ForkLockOps<ZELK::PSESVC::COMSOCK::ClientSockets>::InChild(void* sockets)
{
    auto* own = static_cast<ZELK::PSESVC::COMSOCK::ClientSockets*>(sockets);
    for (const auto& [fd, state] : own->open)
        close(fd);
    own->open.clear();
    own->lock.unlock();
}
