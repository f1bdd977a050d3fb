// The accept-and-serve threads of one listening socket, or of two that serve
// alike (one address in each family). Between 5 and 10
// threads wait in accept (another starts when fewer wait, one ends when more
// wait), so the threads grow with the connections: a connection that waits,
// idles or trickles holds its own thread and no one else's. Threads have
// small stacks, kept for the next threads when they end, and their number is bounded by what the system allows (its
// processes, threads, open files and memory); every served socket keeps the
// deadlines of its limits. Only at that bound, when every thread is busy and
// a client waits in the queue, is a connection closed to make room, and only
// when no live client loses by it: one at rest (its client sends again on a
// fresh connection), or one silent for a long time; of those, the one idle
// longest. When none may be closed for as long as a silent connection is
// given (every thread serves a client inside a request), the newcomer is
// refused rather than left waiting without end. A thread the system refuses
// bounds the pool for a moment only: the next newcomer after it tries again.
// Sockets are closed only by the thread that owns them; others wake it with
// shutdown.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "comsock_framed.h"
#include "zelk_result.h"
#include "zelk_sync.h"

namespace ZELK::PSESVC::COMSOCK {

// How soon the watcher looks again for a connection to close when none may
// be closed yet.
constexpr int kEvictRetryMs = 100;

// When accept finds no descriptor (or no memory) left, the pool waits this
// long before it accepts again.
constexpr int kAcceptBackOffMs = 100;

// When the system refuses a thread, the pool stays at its size for this long
// before it tries to grow again.
constexpr int kSpawnBackOffMs = 1000;

// After a burst of at least this many threads has ended, the memory they
// took is given back to the system.
constexpr unsigned kTrimAfterThreads = 64;

// Ended threads are freed by the next thread started, or by the watcher once
// this many wait: an end alone does not wake it.
constexpr size_t kReapAfterThreads = 16;

// The stacks of ended threads kept for the next ones, so that a churn of
// connections does not map and unmap a stack for each.
constexpr unsigned kKeptStacks = 32;

// Every listening socket queues as many connections as the system allows,
// so that a burst of clients is not refused.
constexpr int kListenBacklog = SOMAXCONN;

// The stack of each pool thread: the service's calls need far less than a
// process's default, which a thousand connections would multiply. The
// sanitizers' runtimes take part of it for themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kPoolStackBytes = 2u * 1024u * 1024u;
#else
constexpr size_t kPoolStackBytes = 512u * 1024u;
#endif

// The most threads one pool runs: a share of the processes the user may run,
// of the kernel's threads, of the process's open files (one per connection)
// and of the memory available when it is first asked; never fewer than
// kMinPoolThreads. Asked first, it raises the process's soft limit on open
// files to its hard limit, as servers do: a connection takes one.
constexpr unsigned kMinPoolThreads = 16;
unsigned SystemThreadBound();

struct PoolLimits : ServeLimits {
    unsigned minWaiting = 5;
    unsigned maxWaiting = 10;
    unsigned maxThreads = SystemThreadBound();
    unsigned keptStacks = kKeptStacks;
};

// Serves one accepted socket on a pool thread; `buffer` is that thread's own.
class IAcceptHandler {
public:
    virtual void Serve(Served& connection, FrameBuffer& buffer) = 0;
    // Whether the accepted socket's peer may be served at all, judged on the
    // accepting thread before the connection takes it: a refused one is
    // closed there and the thread accepts again, so that a flood of refused
    // connections never grows the pool.
    virtual bool Admit(int /*fd*/) { return true; }
    // A descriptor that the pool's watcher waits on (-1: none), and what is
    // to be done when it is readable.
    virtual int WatchFd() { return -1; }
    virtual void Watched() {}
    // A newcomer refused at the pool's bound, told so where the protocol
    // allows; the pool closes the socket afterwards.
    virtual void Refuse(int /*fd*/) {}

protected:
    ~IAcceptHandler() = default;
};

// The listening sockets of one pool: the first always, the second where
// there is one (-1 otherwise).
struct Listeners {
    int fd[2] = {-1, -1};
};

class AcceptPool {
public:
    AcceptPool(IAcceptHandler* handler, const char* traceModule);
    ~AcceptPool();
    AcceptPool(const AcceptPool&) = delete;
    AcceptPool& operator=(const AcceptPool&) = delete;

    // Takes the listening sockets (non-blocking; `second` -1 for none),
    // clears the stop, starts the watcher and a thread when none waits in
    // accept. 0x8007000E when no thread can start; the sockets are closed
    // when the pool cannot even hold them.
    HRESULT Start(int listenFd, int second = -1);
    // Stops accepting and watching, wakes every served socket that waits for
    // its client, and closes the listening sockets once no thread waits on
    // them. Threads end on their own, a thread inside a request once it has
    // answered.
    void Stop();
    // Waits until every thread has ended.
    void Join();
    // Takes `listenFd` in place of the first listening socket. The clients
    // already in the old one's queue are taken from it at once and served
    // by the next threads free, before any newcomer; the old socket, shut,
    // closes once no thread waits on it any more. False when the pool stops.
    bool Replace(int listenFd);
    // Listens again on the open listening sockets, so that clients connecting
    // from now on see the process's present credentials. False without one.
    bool Relisten();

    bool IsStopping();
    bool IsListening();
    unsigned Running();
    unsigned Waiting();
    // The stacks mapped since the pool was made.
    uint64_t StacksMapped();
    // The served connections that may be closed to make room now.
    unsigned Evictable();

    void SetLimits(const PoolLimits& limits);

private:
    struct Worker {
        Worker() = default;
        ~Worker();
        Worker(const Worker&) = delete;
        Worker& operator=(const Worker&) = delete;
        AcceptPool* pool = nullptr;
        pthread_t thread {};
        // The thread's own stack, kept for a later thread or unmapped once
        // the thread is joined: the system would keep the stacks of ended
        // threads for later ones without a bound.
        void* stack = nullptr;
        Served* served = nullptr;  // the connection being served
        bool created = false;      // its spawner has stored the thread's handle (under m_lock)
        int TakeStack(pthread_attr_t* attributes);
        unsigned Run();
        static void* Start(void* worker);
    };

    unsigned Watch();
    // The listening sockets while no thread accepts, held (see Hold).
    Listeners Saturated(uint64_t* held);
    // Under m_lock: the listening sockets of now are in use by the caller
    // until it lets go of what this answers (Release, or LetGo under m_lock).
    uint64_t Hold();
    void LetGo(uint64_t held);
    void Release(uint64_t held);
    bool NoneAccepts() const;
    size_t Bound() const;
    void Finished(Worker* worker);
    void Tidy();
    bool MakeRoom();
    bool EvictIdlest(int64_t* idleMs);
    void RefuseOne();
    void WakeWatcher();
    HRESULT Spawn();
    void Reap();
    void KeepStack(Worker* worker);
    // What AcceptOne answers once the first of `listening` was replaced and
    // its queue is empty.
    static constexpr int kReplacedListener = -2;
    int AcceptOne(const Listeners& listening);
    bool Replaced(const Listeners& listening);
    bool Handed();
    void BackOff(int error);
    int64_t BackingOff();

    IAcceptHandler* m_handler;
    const char* m_trace;
    // Not fork-handled: the service's alone, and the service forks no child.
    std::mutex m_lock;
    std::condition_variable m_changed;
    PoolLimits m_limits;
    Listeners m_listen;
    // Which socket a thread tries first when both have clients waiting, in
    // turn, so that neither waits behind the other's queue.
    std::atomic<unsigned> m_turn {0};
    // How often the first listening socket was replaced.
    uint64_t m_generation = 0;
    // The threads that use the listening sockets of a generation (taken
    // outside m_lock, to wait on or accept from): a replaced socket is
    // closed only once none of an earlier generation is in use, so that no
    // thread waits on its number when the number names another file.
    std::map<uint64_t, unsigned> m_inUse;
    // Listening sockets replaced, shut for new clients, each with the
    // generation it was replaced in; closed once no thread uses them.
    std::vector<std::pair<int, uint64_t>> m_replaced;
    // Clients taken from a replaced socket's queue, waiting for a thread: a
    // thread back from a client would otherwise wait on the new socket
    // alone, and those clients for ever.
    std::vector<int> m_handed;
    std::atomic<bool> m_stopping {false};
    unsigned m_waiting = 0;
    unsigned m_starting = 0;  // threads created, not yet in accept
    unsigned m_evicting = 0;  // threads woken to make room, not yet back
    // Stops waking the served sockets: their threads keep them open.
    unsigned m_waking = 0;
    // The threads there were when the system refused one more: the bound
    // until a thread ends or m_ceilingUntil passes.
    size_t m_ceiling = SIZE_MAX;
    int64_t m_ceilingUntil = 0;
    // Since when a newcomer waits at the bound with no connection to close
    // (0: none does).
    int64_t m_stuckSince = 0;
    // The most threads since memory was last given back, and whether it is
    // to be given back now.
    size_t m_peak = 0;
    bool m_trim = false;
    int64_t m_backOffUntil = 0;
    std::vector<Worker*> m_workers;
    std::vector<Worker*> m_finished;
    std::vector<void*> m_stacks;  // kept for the next threads
    uint64_t m_stacksMapped = 0;
    // The watcher thread, woken through an event descriptor.
    ZELK::Thread m_watcher;
    int m_wake = -1;
    // Readable from Stop until the next Start: threads waiting in accept wait
    // on it beside the listening socket, so an idle pool never wakes.
    int m_stop = -1;
};

}  // namespace ZELK::PSESVC::COMSOCK
