#include "ossl_work.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "qev_fork.h"

namespace kestrin::qevcrypto::ossl {
namespace {

// The threads inside OpenSSL work: each counts once, at its outermost mark.
std::atomic<long> s_inside {0};
// Set while a fork is made: no thread starts OpenSSL work.
std::atomic<int> s_closed {0};
// Set while a fork waits for the threads inside: one that comes to its work
// waits a while first, so that threads busy with OpenSSL work all the time
// still leave the fork a moment with none inside. Only a while: it may hold
// a lock the handler waits for.
std::atomic<bool> s_wanted {false};
constexpr auto kWantedWait = std::chrono::milliseconds(1);
constexpr useconds_t kWantedPollMicroseconds = 20;
// The calling thread's nesting of marks.
thread_local unsigned t_depth = 0;

// The forking thread's own work, when it forks inside a mark, is its own.
long OwnShare()
{
    return t_depth > 0 ? 1 : 0;
}

void Open()
{
    s_closed.store(0);
    s_closed.notify_all();
}

struct Gate {};
Gate s_gate;

}  // namespace

OsslWork::OsslWork()
{
    if (t_depth++ > 0)
        return;
    if (s_wanted.load(std::memory_order_relaxed)) {
        const auto until = std::chrono::steady_clock::now() + kWantedWait;
        while (s_wanted.load() && std::chrono::steady_clock::now() < until)
            usleep(kWantedPollMicroseconds);
    }
    // Counted first, then the closing looked at; the handler closes first,
    // then looks at the count: one of the two sees the other.
    for (;;) {
        s_inside.fetch_add(1);
        if (s_closed.load() == 0)
            return;
        s_inside.fetch_sub(1);
        s_closed.wait(1);
    }
}

OsslWork::~OsslWork()
{
    if (--t_depth == 0)
        s_inside.fetch_sub(1);
}

}  // namespace kestrin::qevcrypto::ossl

using kestrin::qevcrypto::ossl::Gate;

// Closed only where no other thread is inside: the handler never waits here
// with other locks held; it lets them all go and tries again.
template <>
struct ZELK_ForkLockOps<Gate> {
    static bool TryTake(void*)
    {
        using namespace kestrin::qevcrypto::ossl;
        s_closed.store(1);
        if (s_inside.load() == OwnShare())
            return true;
        Open();
        s_wanted.store(true);
        return false;
    }
    static void GiveBack(void*)
    {
        using namespace kestrin::qevcrypto::ossl;
        s_wanted.store(false);
        Open();
    }
    // The child's one thread; the others' work is not there.
    static void InChild(void*)
    {
        using namespace kestrin::qevcrypto::ossl;
        s_inside.store(OwnShare());
        s_wanted.store(false);
        s_closed.store(0);
    }
};

namespace kestrin::qevcrypto::ossl {
namespace {

ZELK_ForkHandled s_gateForked(s_gate);

}  // namespace
}  // namespace kestrin::qevcrypto::ossl
