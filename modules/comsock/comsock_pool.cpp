#include "comsock_pool.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "comsock_io.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC::COMSOCK {

namespace {

// An inaccessible page below each stack ends a thread that overruns it.
constexpr size_t kStackGuardBytes = 4096;
constexpr size_t kStackMapBytes = kStackGuardBytes + kPoolStackBytes;

// Descriptors left to the rest of the process (its stores, watches, pipes).
constexpr uint64_t kReservedFiles = 128;
// What one more thread may cost beside its stack (its buffer, the kernel's
// part, the stack pages it touches), counted generously.
constexpr uint64_t kThreadOverheadBytes = 256u * 1024u;

// The first number in /proc file `path` after `key` (the whole file when
// `key` is empty); 0 when there is none.
uint64_t ReadProcNumber(const char* path, const char* key)
{
    FILE* file = fopen(path, "re");
    if (file == nullptr)
        return 0;
    char line[256];
    uint64_t value = 0;
    const size_t keyLength = strlen(key);
    while (fgets(line, sizeof(line), file)) {
        unsigned long long number = 0;
        if (strncmp(line, key, keyLength) == 0 && sscanf(line + keyLength, "%llu", &number) == 1) {
            value = number;
            break;
        }
    }
    fclose(file);
    return value;
}

// The soft limit `resource`, or 0 when there is none.
uint64_t SoftLimit(int resource)
{
    rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return limit.rlim_cur;
}

// The soft limit on open files raised to the hard one: the service's
// connections each take one, and the usual soft limit is far below what the
// system lets a server have.
void RaiseOpenFilesLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
        SECTRACE_FormatLn(nullptr, 3, "open files limit raised from %llu to %llu",
                          static_cast<unsigned long long>(before), static_cast<unsigned long long>(limit.rlim_cur));
}

unsigned ComputeThreadBound()
{
    RaiseOpenFilesLimit();
    // Both servers of the service, and the user's other programs, share
    // what the user and the kernel allow; a connection takes one open file.
    uint64_t bound = UINT32_MAX;
    if (uint64_t processes = SoftLimit(RLIMIT_NPROC))
        bound = std::min(bound, processes / 4);
    if (uint64_t threads = ReadProcNumber("/proc/sys/kernel/threads-max", ""))
        bound = std::min(bound, threads / 4);
    if (uint64_t files = SoftLimit(RLIMIT_NOFILE))
        bound = std::min(bound, files > kReservedFiles ? (files - kReservedFiles) / 2 : 0);
    if (uint64_t availableKb = ReadProcNumber("/proc/meminfo", "MemAvailable:"))
        bound = std::min(bound, availableKb * 1024 / 4 / (kPoolStackBytes + kThreadOverheadBytes));
    return static_cast<unsigned>(std::max<uint64_t>(bound, kMinPoolThreads));
}

}  // namespace

unsigned SystemThreadBound()
{
    static std::once_flag s_once;
    static unsigned s_bound = kMinPoolThreads;
    std::call_once(s_once, [] { s_bound = ComputeThreadBound(); });
    return s_bound;
}

AcceptPool::AcceptPool(IAcceptHandler* handler, const char* traceModule) : m_handler(handler), m_trace(traceModule) {}

AcceptPool::~AcceptPool()
{
    Stop();
    Join();
    CloseFd(m_stop);
    for (void* stack : m_stacks)
        munmap(stack, kStackMapBytes);
}

void AcceptPool::SetLimits(const PoolLimits& limits)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_limits = limits;
    m_limits.maxThreads = std::max(1u, m_limits.maxThreads);
}

HRESULT AcceptPool::Start(int listenFd, int second)
{
    if (m_stop < 0)
        m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stop < 0) {
        // The sockets were handed over: kept open, they would hold the
        // address with clients queued that no one accepts.
        CloseFd(listenFd);
        CloseFd(second);
        return E_OUTOFMEMORY;
    }
    bool spawn = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // No thread waits in accept before this, so none misses the stop.
        uint64_t count = 0;
        while (read(m_stop, &count, sizeof(count)) > 0) {
        }
        m_listen = Listeners {{listenFd, second}};
        m_stopping = false;
        spawn = m_waiting == 0;
    }
    if (!m_watcher) {
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0 || FAILED(ZELK::Thread::Create(&m_watcher, this, &AcceptPool::Watch)) || !m_watcher) {
            CloseFd(m_wake);
            m_wake = -1;
            return E_OUTOFMEMORY;
        }
    }
    return spawn ? Spawn() : S_OK;
}

// Waits for what the handler watches, and, while no thread waits in accept,
// for clients in the listening sockets' queues: a thread is then started for
// them, or, at the bound, the connection that may be closed and has waited
// longest is closed to make room. While none may, the newcomers wait in the
// queue until a thread frees, or are refused once they have waited as long
// as a silent connection is given.
unsigned AcceptPool::Watch()
{
    int watched = m_handler->WatchFd();
    bool pause = false;
    while (!IsStopping()) {
        pause = pause || BackingOff() > 0;
        uint64_t held = 0;
        const bool holding = !pause;
        const Listeners queues = holding ? Saturated(&held) : Listeners {};
        pollfd ready[4] = {
            {m_wake, POLLIN, 0}, {watched, POLLIN, 0}, {queues.fd[0], POLLIN, 0}, {queues.fd[1], POLLIN, 0}};
        int n = poll(ready, 4, pause ? kEvictRetryMs : -1);
        if (holding)
            Release(held);
        pause = false;
        if (n < 0) {
            if (errno != EINTR)
                Sleep(kEvictRetryMs);
            continue;
        }
        uint64_t count = 0;
        if (ready[0].revents && read(m_wake, &count, sizeof(count)) < 0)
            continue;
        if (IsStopping())
            break;
        if (ready[1].revents)
            m_handler->Watched();
        Tidy();
        // No room made: look again shortly.
        if ((ready[2].revents || ready[3].revents || Handed()) && !MakeRoom())
            pause = true;
    }
    return 0;
}

// Frees the threads that have ended, and gives back what a burst of them
// took once it is over.
void AcceptPool::Tidy()
{
    Reap();
    bool trim = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        trim = std::exchange(m_trim, false);
        // The kept stacks stay mapped, the pages their threads touched go.
        for (size_t i = 0; trim && i < m_stacks.size(); ++i)
            madvise(static_cast<char*>(m_stacks[i]) + kStackGuardBytes, kPoolStackBytes, MADV_DONTNEED);
    }
    if (trim)
        malloc_trim(0);
}

// The listening sockets while no thread accepts, unless accepting backs off;
// none otherwise.
Listeners AcceptPool::Saturated(uint64_t* held)
{
    std::lock_guard<std::mutex> lock(m_lock);
    *held = Hold();
    return NoneAccepts() && NowMs() >= m_backOffUntil ? m_listen : Listeners {};
}

uint64_t AcceptPool::Hold()
{
    ++m_inUse[m_generation];
    return m_generation;
}

void AcceptPool::LetGo(uint64_t held)
{
    const auto used = m_inUse.find(held);
    if (used != m_inUse.end() && --used->second == 0)
        m_inUse.erase(used);
    const uint64_t oldest = m_inUse.empty() ? UINT64_MAX : m_inUse.begin()->first;
    std::erase_if(m_replaced, [oldest](const std::pair<int, uint64_t>& replaced) {
        if (replaced.second > oldest)
            return false;
        CloseFd(replaced.first);
        return true;
    });
}

void AcceptPool::Release(uint64_t held)
{
    std::lock_guard<std::mutex> lock(m_lock);
    LetGo(held);
}

// No thread waits in accept, is on its way there, or was woken to make room.
bool AcceptPool::NoneAccepts() const
{
    return m_waiting == 0 && m_starting == 0 && m_evicting == 0;
}

// The most threads the pool may run now.
size_t AcceptPool::Bound() const
{
    const size_t bound = m_limits.maxThreads;
    return NowMs() < m_ceilingUntil ? std::min(bound, m_ceiling) : bound;
}

// A client waits in the queue and no thread accepts: one more thread, or
// room made at the bound. False when nothing could be done now.
bool AcceptPool::MakeRoom()
{
    bool grow = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!NoneAccepts()) {
            m_stuckSince = 0;
            return true;
        }
        grow = m_workers.size() < Bound();
    }
    if (grow)
        return Spawn() == S_OK;
    int64_t idleMs = 0;
    if (EvictIdlest(&idleMs)) {
        SECTRACE_FormatLn(m_trace, 3, "connection idle for %lld ms closed to make room",
                          static_cast<long long>(idleMs));
        return true;
    }
    bool refuse = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const int64_t now = NowMs();
        if (m_stuckSince == 0)
            m_stuckSince = now;
        // Past this, every connection that is not inside a request could
        // have been closed: the threads serve clients whose requests last.
        refuse = now - m_stuckSince >= m_limits.longIdleMs;
    }
    if (refuse)
        RefuseOne();
    return false;
}

// Closes, under m_lock, the connection that may be closed for room and has
// waited longest; false when there is none. How long it waited in *idleMs.
bool AcceptPool::EvictIdlest(int64_t* idleMs)
{
    std::lock_guard<std::mutex> lock(m_lock);
    Served* idlest = nullptr;
    int64_t since = 0;
    const int64_t now = NowMs();
    for (Worker* worker : m_workers) {
        int64_t idle = worker->served ? worker->served->EvictableSince(now) : -1;
        if (idle >= 0 && (idlest == nullptr || idle < since)) {
            idlest = worker->served;
            since = idle;
        }
    }
    // The client may have begun a message meanwhile: then another is
    // chosen on the next look.
    if (idlest == nullptr || !idlest->Evict(since))
        return false;
    ++m_evicting;
    m_stuckSince = 0;
    // Only the reading side: the client's next request then fails to go
    // out, or its socket is reset when the thread closes it with the
    // request unread, never a plain end of the answer, which a client
    // cannot tell from a request that ran.
    shutdown(idlest->fd, SHUT_RD);
    *idleMs = now - since;
    return true;
}

// Takes the newcomer that has waited longest from the queue and refuses it:
// every thread serves a client inside a request that may last, and the
// system allows no more.
void AcceptPool::RefuseOne()
{
    unsigned threads = 0;
    Listeners listening;
    int fd = -1;
    uint64_t held = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        threads = static_cast<unsigned>(m_workers.size());
        listening = m_listen;
        held = Hold();
        // Those taken from a replaced socket have waited longest.
        if (!m_handed.empty()) {
            fd = m_handed.front();
            m_handed.erase(m_handed.begin());
        }
    }
    for (int i = 0; i < 2 && fd < 0; ++i)
        fd = listening.fd[i] >= 0 ? accept4(listening.fd[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK) : -1;
    if (fd < 0) {
        Release(held);
        return;
    }
    m_handler->Refuse(fd);
    CloseFd(fd);
    SECTRACE_FormatLn(m_trace, 1,
                      "new connection refused: all %u threads serve clients inside requests, and no more may run "
                      "(raise the limits on open files or processes)",
                      threads);
    // A newcomer still queued has waited as long; the next one waits anew.
    pollfd queued[2] = {{listening.fd[0], POLLIN, 0}, {listening.fd[1], POLLIN, 0}};
    const bool none = poll(queued, 2, 0) <= 0;
    Release(held);
    if (none && !Handed()) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stuckSince = 0;
    }
}

// Every request already received is answered: a connection inside one
// keeps its socket, and its thread ends once the answer is out (a wait for
// events ends when the service cancels it). A connection that waits for its
// client is claimed as for room, so that a request begun now is never read:
// its client finds the socket reset and sends it again to the service that
// follows. The claimed sockets are woken without the pool's lock, which their
// threads take as they end: their threads keep them open meanwhile.
void AcceptPool::Stop()
{
    std::vector<int> waiting;
    int unwoken = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
        uint64_t one = 1;
        if (m_stop >= 0 && write(m_stop, &one, sizeof(one)) < 0)
            unwoken = errno;
        for (int listenFd : m_listen.fd)
            if (listenFd >= 0)
                shutdown(listenFd, SHUT_RDWR);
        for (Worker* worker : m_workers)
            if (worker->served && worker->served->Evict(worker->served->IdleSince())) {
                // Given back by the thread as for any connection claimed.
                ++m_evicting;
                waiting.push_back(worker->served->fd);
            }
        ++m_waking;
    }
    if (unwoken != 0)
        SECTRACE_FormatLn(m_trace, 1, "pool threads can not be woken: %s", strerror(unwoken));
    // Only the reading side, as for room: never a plain end where the
    // client waits for an answer.
    for (int fd : waiting)
        shutdown(fd, SHUT_RD);
    {
        std::unique_lock<std::mutex> lock(m_lock);
        --m_waking;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_waiting == 0; });
        WakeWatcher();
    }
    if (m_watcher) {
        m_watcher.Wait(-1);
        std::lock_guard<std::mutex> lock(m_lock);
        CloseFd(m_wake);
        m_wake = -1;
    }
    Listeners listening;
    std::vector<std::pair<int, uint64_t>> replaced;
    std::vector<int> handed;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        listening = std::exchange(m_listen, Listeners {});
        replaced.swap(m_replaced);
        handed.swap(m_handed);
    }
    for (int listenFd : listening.fd)
        CloseFd(listenFd);
    for (const auto& [fd, generation] : replaced)
        CloseFd(fd);
    for (int fd : handed)
        CloseFd(fd);
}

bool AcceptPool::Replace(int listenFd)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopping || m_listen.fd[0] < 0)
            return false;
        const int old = std::exchange(m_listen.fd[0], listenFd);
        m_replaced.emplace_back(old, ++m_generation);
        // Wakes the threads that wait on it, and no client connects to it
        // any more; accept still hands out what its queue holds. Taken
        // under the lock that a thread reads the listening sockets under,
        // those clients are seen by every thread that no longer waits on
        // the old socket.
        shutdown(old, SHUT_RDWR);
        for (int fd; (fd = accept4(old, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            m_handed.push_back(fd);
        // Closed at once where no thread waits on it.
        LetGo(Hold());
    }
    WakeWatcher();
    return true;
}

void AcceptPool::WakeWatcher()
{
    uint64_t one = 1;
    if (m_wake >= 0 && write(m_wake, &one, sizeof(one)) < 0)
        SECTRACE_FormatLn(m_trace, 1, "pool watcher can not be woken: %s", strerror(errno));
}

void AcceptPool::Join()
{
    for (;;) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return !m_finished.empty() || m_workers.empty(); });
        bool done = m_workers.empty();
        lock.unlock();
        Reap();
        if (done)
            return;
    }
}

bool AcceptPool::Replaced(const Listeners& listening)
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_listen.fd[0] != listening.fd[0];
}

bool AcceptPool::Handed()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return !m_handed.empty();
}

bool AcceptPool::Relisten()
{
    std::lock_guard<std::mutex> lock(m_lock);
    bool listening = m_listen.fd[0] >= 0;
    for (int listenFd : m_listen.fd)
        listening = listening && (listenFd < 0 || listen(listenFd, kListenBacklog) == 0);
    return listening;
}

// Read by every served frame: no lock.
bool AcceptPool::IsStopping()
{
    return m_stopping;
}

bool AcceptPool::IsListening()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_listen.fd[0] >= 0;
}

unsigned AcceptPool::Running()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<unsigned>(m_workers.size());
}

unsigned AcceptPool::Waiting()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_waiting;
}

uint64_t AcceptPool::StacksMapped()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stacksMapped;
}

unsigned AcceptPool::Evictable()
{
    std::lock_guard<std::mutex> lock(m_lock);
    const int64_t now = NowMs();
    return static_cast<unsigned>(std::count_if(m_workers.begin(), m_workers.end(), [now](const Worker* worker) {
        return worker->served != nullptr && worker->served->EvictableSince(now) >= 0;
    }));
}

void AcceptPool::Reap()
{
    std::vector<Worker*> finished;
    {
        // A worker may end before its spawner has stored its thread's handle
        // into it: it is freed only after that.
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] {
            return std::all_of(m_finished.begin(), m_finished.end(), [](const Worker* w) { return w->created; });
        });
        finished.swap(m_finished);
    }
    for (Worker* worker : finished) {
        pthread_join(worker->thread, nullptr);
        KeepStack(worker);
        delete worker;
    }
}

// The stack of a joined thread, kept for the next one while there is room.
void AcceptPool::KeepStack(Worker* worker)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (worker->stack != nullptr && m_stacks.size() < m_limits.keptStacks)
        m_stacks.push_back(std::exchange(worker->stack, nullptr));
}

HRESULT AcceptPool::Spawn()
{
    Reap();
    auto* worker = new (std::nothrow) Worker();
    if (worker)
        worker->pool = this;
    if (worker == nullptr)
        return E_OUTOFMEMORY;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopping || m_workers.size() >= Bound()) {
            delete worker;
            return S_FALSE;
        }
        m_workers.push_back(worker);
        m_peak = std::max(m_peak, m_workers.size());
        ++m_starting;
    }
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0) {
        rc = worker->TakeStack(&attributes);
        if (rc == 0)
            rc = pthread_create(&worker->thread, &attributes, &Worker::Start, worker);
        pthread_attr_destroy(&attributes);
    }
    if (rc != 0) {
        unsigned threads = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_workers.erase(std::find(m_workers.begin(), m_workers.end(), worker));
            --m_starting;
            delete worker;
            // The system has no thread to spare now: the pool stays at this
            // size until one of its threads ends or a while has passed, when
            // a waiting newcomer makes it try again.
            m_ceiling = m_workers.size();
            m_ceilingUntil = NowMs() + kSpawnBackOffMs;
            threads = static_cast<unsigned>(m_ceiling);
            m_changed.notify_all();
        }
        SECTRACE_FormatLn(m_trace, 1, "no thread can be started beside %u (%s)", threads, strerror(rc));
        WakeWatcher();
        return E_OUTOFMEMORY;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        worker->created = true;
    }
    m_changed.notify_all();
    return S_OK;
}

// Waits for a client on the listening sockets while the pool runs; the
// accepted socket, -1 when the pool stops, or kReplacedListener.
int AcceptPool::AcceptOne(const Listeners& listening)
{
    while (!IsStopping()) {
        int64_t pause = BackingOff();
        if (pause > 0) {
            Sleep(static_cast<unsigned>(pause));
            continue;
        }
        pollfd ready[3] = {{m_stop, POLLIN, 0}, {listening.fd[0], POLLIN, 0}, {listening.fd[1], POLLIN, 0}};
        int n = poll(ready, 3, -1);
        if (n <= 0 || IsStopping())
            continue;
        const unsigned first = m_turn++ % 2;
        const unsigned chosen = ready[1 + first].revents ? first : 1 - first;
        if (ready[1 + chosen].revents == 0)
            continue;
        int fd = accept4(listening.fd[chosen], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 && m_handler->Admit(fd))
            return fd;
        if (fd >= 0) {
            CloseFd(fd);
            continue;
        }
        int error = errno;
        if (Replaced(listening))
            return kReplacedListener;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
            continue;
        if (IsStopping())
            break;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            BackOff(error);
            continue;
        }
        SECTRACE_FormatLn(m_trace, 1, "accept failed with error code: %s (%u,%u)", strerror(error), Running(),
                          Waiting());
        Sleep(100);
    }
    return -1;
}

// Out of descriptors or memory: no thread accepts for a while, and no
// connection is closed to make room; the served ones go on.
void AcceptPool::BackOff(int error)
{
    bool first = false;
    unsigned threads = 0;
    unsigned waiting = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        int64_t now = NowMs();
        first = now >= m_backOffUntil;
        threads = static_cast<unsigned>(m_workers.size());
        waiting = m_waiting;
        m_backOffUntil = now + kAcceptBackOffMs;
    }
    if (first)
        SECTRACE_FormatLn(m_trace, 1, "accept failed with error code: %s (%u,%u), accepting again in %d ms",
                          strerror(error), threads, waiting, kAcceptBackOffMs);
}

// The milliseconds left of a back-off, or 0.
int64_t AcceptPool::BackingOff()
{
    std::lock_guard<std::mutex> lock(m_lock);
    int64_t left = m_backOffUntil - NowMs();
    return left > 0 ? left : 0;
}

AcceptPool::Worker::~Worker()
{
    if (stack != nullptr)
        munmap(stack, kStackMapBytes);
}

// A kept stack, or a new one with its guard page; 0, or the error that makes
// the thread's start fail.
int AcceptPool::Worker::TakeStack(pthread_attr_t* attributes)
{
    {
        std::lock_guard<std::mutex> lock(pool->m_lock);
        if (!pool->m_stacks.empty()) {
            stack = pool->m_stacks.back();
            pool->m_stacks.pop_back();
        }
    }
    if (stack == nullptr) {
        void* mapped =
            mmap(nullptr, kStackMapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED)
            return errno;
        stack = mapped;
        {
            std::lock_guard<std::mutex> lock(pool->m_lock);
            ++pool->m_stacksMapped;
        }
        if (mprotect(mapped, kStackGuardBytes, PROT_NONE) != 0)
            return errno;
    }
    return pthread_attr_setstack(attributes, static_cast<char*>(stack) + kStackGuardBytes, kPoolStackBytes);
}

void* AcceptPool::Worker::Start(void* worker)
{
    static_cast<Worker*>(worker)->Run();
    return nullptr;
}

unsigned AcceptPool::Worker::Run()
{
    FrameBuffer buffer;
    bool evicted = false;
    bool starting = true;
    for (;;) {
        Listeners listening;
        uint64_t held = 0;
        bool spawn = false;
        ServeLimits limits;
        int handed = -1;
        {
            std::lock_guard<std::mutex> lock(pool->m_lock);
            // Back in accept: the room made for the next client is there.
            pool->m_evicting -= evicted ? 1 : 0;
            pool->m_starting -= starting ? 1 : 0;
            evicted = false;
            starting = false;
            if (!pool->m_stopping && !pool->m_handed.empty()) {
                handed = pool->m_handed.front();
                pool->m_handed.erase(pool->m_handed.begin());
            } else if (pool->m_stopping || pool->m_listen.fd[0] < 0 || pool->m_waiting >= pool->m_limits.maxWaiting) {
                pool->Finished(this);
                return 0;
            }
            ++pool->m_waiting;
            spawn = pool->m_waiting < pool->m_limits.minWaiting;
            listening = pool->m_listen;
            held = pool->Hold();
            limits = pool->m_limits;
        }
        if (spawn)
            pool->Spawn();
        int client = handed >= 0 ? handed : pool->AcceptOne(listening);
        if (handed >= 0 && !pool->m_handler->Admit(handed)) {
            CloseFd(handed);
            client = kReplacedListener;
        }
        if (client == kReplacedListener) {
            // Back to the sockets listening now (or the next client handed).
            std::lock_guard<std::mutex> lock(pool->m_lock);
            --pool->m_waiting;
            pool->LetGo(held);
            pool->m_changed.notify_all();
            continue;
        }
        Served connection(client, limits, NowMs());
        {
            std::lock_guard<std::mutex> lock(pool->m_lock);
            --pool->m_waiting;
            pool->LetGo(held);
            pool->m_changed.notify_all();
            spawn = pool->m_waiting < pool->m_limits.minWaiting;
            if (pool->m_stopping || client < 0) {
                CloseFd(client);
                pool->Finished(this);
                return 0;
            }
            served = &connection;
            if (pool->NoneAccepts())
                pool->WakeWatcher();
        }
        if (spawn)
            pool->Spawn();
        // Waiting for the client between messages ends at the idle time-out;
        // every other wait keeps a deadline of its own.
        timeval idle {limits.idleMs / 1000, (limits.idleMs % 1000) * 1000};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
        pool->m_handler->Serve(connection, buffer);
        {
            std::unique_lock<std::mutex> lock(pool->m_lock);
            served = nullptr;
            evicted = connection.Evicted();
            // A stop may be waking the socket through its number.
            pool->m_changed.wait(lock, [this] { return pool->m_waking == 0; });
        }
        CloseFd(client);
    }
}

// A thread that ends no longer counts from the moment it decides to; the
// next thread started (or the watcher, or Join) waits for it and frees it,
// keeping its stack. The watcher is woken only when it has something to do:
// many ended threads to free, a burst over whose memory is to be given
// back, or a bound the system had set lifted while newcomers may wait.
void AcceptPool::Finished(Worker* worker)
{
    m_workers.erase(std::find(m_workers.begin(), m_workers.end(), worker));
    bool wake = m_ceiling != SIZE_MAX;
    m_ceiling = SIZE_MAX;
    m_ceilingUntil = 0;
    m_finished.push_back(worker);
    m_changed.notify_all();
    if (m_peak >= kTrimAfterThreads && m_workers.size() <= m_limits.maxWaiting) {
        m_peak = m_workers.size();
        m_trim = true;
        wake = true;
    }
    if (wake || m_finished.size() >= kReapAfterThreads)
        WakeWatcher();
}

}  // namespace ZELK::PSESVC::COMSOCK
