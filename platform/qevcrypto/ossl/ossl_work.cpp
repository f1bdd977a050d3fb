#include "ossl_work.h"

#include <pthread.h>

#include <atomic>

#include "qev_fork.h"

namespace kestrin::qevcrypto::ossl {
namespace {

// The threads inside OpenSSL work: each counts once, at its outermost mark.
std::atomic<int> s_inside {0};
// The forks that asked and are not yet made: while there is one, no thread
// starts OpenSSL work.
std::atomic<int> s_closed {0};
// The calling thread's nesting of marks.
thread_local unsigned t_depth = 0;
// On a forking thread: it closed the gate, and it took its own work out of
// the count, so that neither it nor another thread forking from inside its
// work waits for that work.
thread_local bool t_closing = false;
thread_local bool t_countedOut = false;

// The last thread out of the work wakes a fork waiting for it.
void Leave()
{
    if (s_inside.fetch_sub(1) == 1 && s_closed.load() != 0)
        s_inside.notify_all();
}

void WaitWhileClosed()
{
    for (int closed = s_closed.load(); closed != 0; closed = s_closed.load())
        s_closed.wait(closed);
}

// Counted first, then the gate looked at; the fork closes it first, then
// looks at the count: one of the two sees the other.
void Enter()
{
    for (;;) {
        s_inside.fetch_add(1);
        if (s_closed.load() == 0)
            return;
        Leave();
        WaitWhileClosed();
    }
}

}  // namespace

OsslWork::OsslWork()
{
    if (t_depth++ == 0)
        Enter();
}

OsslWork::~OsslWork()
{
    if (--t_depth == 0)
        Leave();
}

void LetForkPass()
{
    // Only the outermost work knows that nothing of its own holds a lock.
    if (t_depth != 1 || s_closed.load(std::memory_order_relaxed) == 0)
        return;
    Leave();
    WaitWhileClosed();
    Enter();
}

namespace {

// The fork handler's part: closes the gate and is taken once no other
// thread is inside. It is the first of the registered locks, so that the
// handler never holds one of them while it waits for the gate; where another
// of them cannot be taken (a thread waiting at the gate may hold it), the
// gate opens again until the next try, and the work that went in meanwhile
// is waited for.
bool CloseGate(void*)
{
    if (!t_closing) {
        t_closing = true;
        s_closed.fetch_add(1);
        if (t_depth > 0) {
            t_countedOut = true;
            s_inside.fetch_sub(1);
        }
    }
    return s_inside.load() == 0;
}

// Before the handler takes the registered locks, holding none of them nor
// its list's: closes the gate and sleeps until the work inside has left, so
// that the handler's first try takes the gate.
void DrainBeforeFork()
{
    CloseGate(nullptr);
    for (int inside = s_inside.load(); inside != 0; inside = s_inside.load())
        s_inside.wait(inside);
}

void OpenGate(void*)
{
    if (t_countedOut) {
        t_countedOut = false;
        s_inside.fetch_add(1);
    }
    if (t_closing) {
        t_closing = false;
        if (s_closed.fetch_sub(1) == 1)
            s_closed.notify_all();
    }
}

// The child's one thread; the others' work is not there.
void GateInChild(void*)
{
    t_countedOut = false;
    t_closing = false;
    s_inside.store(t_depth > 0 ? 1 : 0);
    s_closed.store(0);
}

struct GateRegistration {
    SEC_FORK_LOCK entry {nullptr, &CloseGate, &OpenGate, &GateInChild, nullptr, nullptr};
    GateRegistration()
    {
        ZELK_ForkRegistry::AddFirst(&entry);
        // After the handler's own, so run before it at a fork.
        pthread_atfork(&DrainBeforeFork, nullptr, nullptr);
    }
    ~GateRegistration() { ZELK_ForkRegistry::Remove(&entry); }
    GateRegistration(const GateRegistration&) = delete;
    GateRegistration& operator=(const GateRegistration&) = delete;
} s_gate;

}  // namespace
}  // namespace kestrin::qevcrypto::ossl
