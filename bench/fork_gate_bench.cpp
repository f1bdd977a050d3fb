// A fork beside a client program's threads that work through the crypto
// library in process, and what the library's holding-off of its OpenSSL work
// over a fork costs the work:
// - BM_Fork/<kind>: eight threads sign (RSA-2048, P-256) or make RSA-2048 key
//   pairs through "SEC_CRYPT_1" while the benchmark's thread forks every
//   20 ms, each child signing once and ending; BM_NoFork/<kind> the same
//   threads without forks. A goal line per kind closes the output: the
//   fork's 99th percentile and longest time, and the threads' rate with
//   forks over without.
// - BM_Ours_<value>: a copy, a comparison and two frees of an int and of an
//   AlgId through the library's type tables, beside BM_Plain_<value>, the
//   same allocations and comparison done by the program itself; on one
//   thread and on eight. The ratios close the output.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fork_signers.h"
#include "ratio_reporter.h"

namespace {

using namespace kestrin::forksigners;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr auto kPhase = std::chrono::seconds(4);
constexpr auto kForkEvery = std::chrono::milliseconds(20);
constexpr auto kChildBound = std::chrono::seconds(10);

const Library& TheLibrary()
{
    static Library library;
    static const bool loaded = library.Load();
    if (!loaded) {
        std::fprintf(stderr, "the crypto library cannot be loaded\n");
        std::exit(1);
    }
    return library;
}

struct PhaseResult {
    double rate = 0;  // pieces of work a second, all threads
    std::vector<double> forkMs;
    long stuck = 0;
};

std::map<std::string, PhaseResult> s_results;

// Ends the child within the bound; false when it had to be killed.
bool Reap(pid_t child)
{
    const auto until = Clock::now() + kChildBound;
    pid_t ended = 0;
    while ((ended = waitpid(child, nullptr, WNOHANG)) == 0 && Clock::now() < until)
        usleep(1000);
    if (ended != 0)
        return true;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
}

PhaseResult Phase(Kind kind, bool forking)
{
    const Library& library = TheLibrary();
    SigningKey key;
    if (kind != Kind::kKeyPair && !key.Make(library, kind == Kind::kP256)) {
        std::fprintf(stderr, "no key\n");
        std::exit(1);
    }
    static const unsigned char kData[] = "a short text a client program signs";
    std::atomic<bool> stop {false};
    std::atomic<long> done {0};
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            while (!stop)
                if (Work(library, kind, key, kData, sizeof kData))
                    ++done;
        });
    PhaseResult result;
    while (Clock::now() - started < kPhase) {
        std::this_thread::sleep_for(forking ? kForkEvery : kPhase);
        if (!forking)
            break;
        const auto asked = Clock::now();
        const pid_t child = fork();
        if (child == 0)
            _exit(Work(library, kind, key, kData, sizeof kData) ? 0 : 1);
        result.forkMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        if (child > 0 && !Reap(child))
            ++result.stuck;
    }
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    result.rate = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - started).count();
    return result;
}

double Percentile(std::vector<double> values, double part)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(std::ceil(part * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<size_t>(index, 1)) - 1];
}

void BM_Phase(benchmark::State& state, const std::string& name, Kind kind, bool forking)
{
    for (auto _ : state) {
        const auto began = Clock::now();
        PhaseResult result = Phase(kind, forking);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        state.counters["work/s"] = result.rate;
        if (forking) {
            state.counters["forks"] = static_cast<double>(result.forkMs.size());
            state.counters["p99_ms"] = Percentile(result.forkMs, 0.99);
            state.counters["max_ms"] = Percentile(result.forkMs, 1.0);
            state.counters["stuck"] = static_cast<double>(result.stuck);
        }
        s_results[name] = std::move(result);
    }
}

const SEC_TYPE_TABLE* Type(unsigned int index)
{
    static API_COMMON* types = [] {
        API_COMMON* table = nullptr;
        if (TheLibrary().list->get_api(nullptr, "SEC_COMMONTYPES_1", &table) != S_OK)
            std::exit(1);
        return table;
    }();
    return SEC_TypeTable(types, index);
}

// A copy, a comparison with the original, and the copy freed twice over
// (a second copy freed at once), through the type's table.
void CopyCompareFree(benchmark::State& state, unsigned int index, const void* value)
{
    const SEC_TYPE_TABLE* type = Type(index);
    for (auto _ : state) {
        void* copy = nullptr;
        void* second = nullptr;
        type->copy(value, &copy);
        type->copy(copy, &second);
        benchmark::DoNotOptimize(type->compare(value, copy));
        type->free(copy);
        type->free(second);
    }
}

uint32_t s_int = 7;
unsigned char s_oidBytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
unsigned char s_nullBytes[] = {0x05, 0x00};
ObjId s_oid {sizeof s_oidBytes, s_oidBytes};
OctetString s_param {sizeof s_nullBytes, s_nullBytes};
AlgId s_algId {&s_oid, &s_param};

void BM_Ours_Int(benchmark::State& state)
{
    CopyCompareFree(state, SEC_TYPE_int, &s_int);
}

void BM_Ours_AlgId(benchmark::State& state)
{
    CopyCompareFree(state, SEC_TYPE_AlgId, &s_algId);
}

void BM_Plain_Int(benchmark::State& state)
{
    for (auto _ : state) {
        auto* copy = static_cast<uint32_t*>(std::calloc(1, sizeof(uint32_t)));
        *copy = s_int;
        auto* second = static_cast<uint32_t*>(std::calloc(1, sizeof(uint32_t)));
        *second = *copy;
        benchmark::DoNotOptimize(s_int == *copy ? 0 : 1);
        benchmark::DoNotOptimize(copy);
        benchmark::DoNotOptimize(second);
        std::free(copy);
        std::free(second);
    }
}

template <class T>
T* PlainBytes(const T* from)
{
    auto* to = static_cast<T*>(std::calloc(1, sizeof(T)));
    to->length = from->length;
    to->data = static_cast<unsigned char*>(std::malloc(from->length));
    std::memcpy(to->data, from->data, from->length);
    return to;
}

AlgId* PlainCopy(const AlgId* from)
{
    auto* to = static_cast<AlgId*>(std::calloc(1, sizeof(AlgId)));
    to->objid = PlainBytes(from->objid);
    to->param = PlainBytes(from->param);
    return to;
}

void PlainFree(AlgId* a)
{
    std::free(a->objid->data);
    std::free(a->objid);
    std::free(a->param->data);
    std::free(a->param);
    std::free(a);
}

void BM_Plain_AlgId(benchmark::State& state)
{
    for (auto _ : state) {
        AlgId* copy = PlainCopy(&s_algId);
        AlgId* second = PlainCopy(copy);
        benchmark::DoNotOptimize(copy->objid->length == s_oid.length
                                 && std::memcmp(copy->objid->data, s_oid.data, s_oid.length) == 0
                                 && std::memcmp(copy->param->data, s_param.data, s_param.length) == 0);
        PlainFree(copy);
        PlainFree(second);
    }
}

BENCHMARK(BM_Ours_Int);
BENCHMARK(BM_Plain_Int);
BENCHMARK(BM_Ours_AlgId);
BENCHMARK(BM_Plain_AlgId);
BENCHMARK(BM_Ours_Int)->Threads(8)->UseRealTime();
BENCHMARK(BM_Plain_Int)->Threads(8)->UseRealTime();
BENCHMARK(BM_Ours_AlgId)->Threads(8)->UseRealTime();
BENCHMARK(BM_Plain_AlgId)->Threads(8)->UseRealTime();

const char* const kKinds[] = {"rsa", "p256", "keypair"};

}  // namespace

int main(int argc, char** argv)
{
    for (const char* name : kKinds) {
        Kind kind {};
        KindOf(name, kind);
        for (const bool forking : {false, true}) {
            const std::string label = std::string(forking ? "BM_Fork/" : "BM_NoFork/") + name;
            benchmark::RegisterBenchmark(
                label.c_str(),
                [label, kind, forking](benchmark::State& state) { BM_Phase(state, label, kind, forking); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    kestrin::bench::RatioReporter reporter(
        kestrin::bench::OursOverPeer({"Int", "AlgId", "Int/real_time/threads:8", "AlgId/real_time/threads:8"},
                                     "BM_Plain_", "through the type table / the program's own"));
    kestrin::bench::RunWithRatios(argc, argv, reporter);
    for (const char* name : kKinds) {
        const auto forked = s_results.find(std::string("BM_Fork/") + name);
        const auto alone = s_results.find(std::string("BM_NoFork/") + name);
        if (forked == s_results.end() || alone == s_results.end() || alone->second.rate <= 0)
            continue;
        const PhaseResult& f = forked->second;
        std::printf("goal fork beside %d %s threads: p99 %.1f ms (at most 100), max %.1f ms (at most 500), "
                    "rate with forks / without %.2f (at least 0.90), forks %zu, stuck %ld (0)\n",
                    kThreads, name, Percentile(f.forkMs, 0.99), Percentile(f.forkMs, 1.0), f.rate / alone->second.rate,
                    f.forkMs.size(), f.stuck);
    }
    return 0;
}
