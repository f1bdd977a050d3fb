// A client program that forks while its threads sign in process through
// "SEC_CRYPT_1": it loads the crypto library as a deliverable does, its
// threads do one kind of work (fork_signers.h) over data of the given size
// all the time, and its main thread forks again and again; each child does
// that work once more and ends.
//
//   fork_gate_probe <rsa|p256|keypair> <threads> <forks> <data bytes> <bound ms>
//
// Every call and every fork is stamped on one clock of events; the fork is
// stamped as asked and as made in the program's own fork handlers, which run
// just before the library's closes the gate and just before it opens it
// again. A call that begins after a fork was asked for and ends
// before that fork returns is late. A thread has one such call at most where
// the fork closes the gate at once: the one that got in between the stamp
// and the closing. A fork that waits for work begun after it lets a thread
// end more; where one thread ends three late calls for one fork the program
// says so and ends at once, without waiting for that fork. A child that has
// not ended within the bound is killed and counted as stuck. The last line
// says "forks <n> stuck <n> failed <n> late <n> most <n>" (late: all late
// calls; most: the most late calls of one thread for one fork); the exit
// status is 0 when every fork and child was sound.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fork_signers.h"

namespace {

using namespace kestrin::forksigners;

struct Call {
    uint64_t begun;
    uint64_t ended;
};

struct Worker {
    std::mutex lock;
    std::vector<Call> calls;
    std::atomic<long> failures {0};
};

std::atomic<uint64_t> s_clock {0};
// The stamp of the fork being made, 0 between forks; and of the last fork
// made.
std::atomic<uint64_t> s_asked {0};
std::atomic<uint64_t> s_askedLast {0};
std::atomic<uint64_t> s_made {0};
constexpr long kTooLate = 3;

void StampAsked()
{
    s_askedLast = ++s_clock;
    s_asked = s_askedLast.load();
}

void StampMade()
{
    s_made = ++s_clock;
    s_asked = 0;
}

// The late calls of one thread for one fork asked at `asked` and made at
// `made`.
long LateCalls(Worker& worker, uint64_t asked, uint64_t made)
{
    std::lock_guard<std::mutex> hold(worker.lock);
    long late = 0;
    for (const Call& call : worker.calls)
        if (call.begun > asked && call.ended < made)
            ++late;
    return late;
}

// Waits for the child to end within the bound; 0 ended well, 1 failed, 2 stuck.
int Reap(pid_t child, std::chrono::milliseconds bound)
{
    int status = 0;
    pid_t ended = 0;
    const auto forkedAt = std::chrono::steady_clock::now();
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - forkedAt < bound)
        usleep(500);
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return 2;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Kind kind {};
    if (argc != 6 || !KindOf(argv[1], kind))
        return 2;
    const long threads = std::strtol(argv[2], nullptr, 10);
    const long forks = std::strtol(argv[3], nullptr, 10);
    const long bytes = std::strtol(argv[4], nullptr, 10);
    const auto bound = std::chrono::milliseconds(std::strtol(argv[5], nullptr, 10));
    if (threads < 1 || threads > 64 || forks < 1 || bytes < 1 || bytes > (64L << 20) || bound.count() < 1)
        return 2;
    // Handlers in the parent run in the order of their registration, those
    // before a fork in the opposite order: this one before the library's.
    if (pthread_atfork(nullptr, &StampMade, nullptr) != 0)
        return 3;
    Library library;
    SigningKey key;
    if (!library.Load() || (kind != Kind::kKeyPair && !key.Make(library, kind == Kind::kP256))) {
        std::printf("the library or its key could not be had\n");
        return 3;
    }
    const std::vector<unsigned char> data(static_cast<size_t>(bytes), 0x5A);
    if (!Work(library, kind, key, data.data(), data.size())) {
        std::printf("no work before the forks\n");
        return 4;
    }

    // Registered after the library's handler, so run before it.
    if (pthread_atfork(&StampAsked, nullptr, nullptr) != 0)
        return 3;

    std::atomic<bool> stop {false};
    std::vector<Worker> workers(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    for (Worker& worker : workers)
        running.emplace_back([&] {
            uint64_t lateFor = 0;
            long late = 0;
            while (!stop) {
                const uint64_t begun = ++s_clock;
                if (!Work(library, kind, key, data.data(), data.size()))
                    ++worker.failures;
                {
                    // Stamped under the lock: a call stamped before a fork
                    // was made is in the list when the fork's calls are
                    // counted.
                    std::lock_guard<std::mutex> hold(worker.lock);
                    worker.calls.push_back({begun, ++s_clock});
                }
                const uint64_t asked = s_asked;
                if (asked == 0 || begun < asked)
                    continue;
                late = asked == lateFor ? late + 1 : 1;
                lateFor = asked;
                if (late >= kTooLate) {
                    std::printf("a thread ended %ld calls begun after the fork was asked for, the fork still waiting\n",
                                late);
                    std::fflush(stdout);
                    _exit(1);
                }
            }
        });

    long made = 0;
    long stuck = 0;
    long failed = 0;
    long late = 0;
    long most = 0;
    for (; made < forks && most < kTooLate && stuck + failed == 0; ++made) {
        // Forked in the middle of the work: every thread ended a call since
        // the last fork and is in its next one.
        std::vector<size_t> seen;
        for (Worker& worker : workers) {
            std::lock_guard<std::mutex> hold(worker.lock);
            seen.push_back(worker.calls.size());
        }
        for (size_t i = 0; i < workers.size(); ++i)
            for (;;) {
                {
                    std::lock_guard<std::mutex> hold(workers[i].lock);
                    if (workers[i].calls.size() > seen[i])
                        break;
                }
                usleep(200);
            }
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0)
            _exit(Work(library, kind, key, data.data(), data.size()) ? 0 : 1);
        const uint64_t asked = s_askedLast;
        const uint64_t madeAt = s_made;
        if (child < 0) {
            ++failed;
            break;
        }
        for (Worker& worker : workers) {
            const long calls = LateCalls(worker, asked, madeAt);
            late += calls;
            most = calls > most ? calls : most;
        }
        const int reaped = Reap(child, bound);
        if (reaped == 2) {
            std::printf("fork %ld: the child did not end within %lld ms\n", made,
                        static_cast<long long>(bound.count()));
            ++stuck;
        } else if (reaped == 1) {
            std::printf("fork %ld: the child failed\n", made);
            ++failed;
        }
    }
    stop = true;
    for (std::thread& thread : running)
        thread.join();
    long failures = 0;
    for (Worker& worker : workers)
        failures += worker.failures;
    std::printf("forks %ld stuck %ld failed %ld late %ld most %ld (the threads' work failed %ld times)\n", made, stuck,
                failed, late, most, failures);
    return stuck == 0 && failed == 0 && most < kTooLate && failures == 0 ? 0 : 1;
}
