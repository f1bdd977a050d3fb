// Request/reply round trips per second through the framed socket server and
// client, beside a bare Unix-domain ping-pong of the same frames in the same
// run; frames of 64 B and 16 KiB. Then many clients at once: 64 client
// threads, each with its own client object, against the service, beside a
// bare Unix-socket echo server of the same thread-per-connection pattern;
// throughput and median and 99th-percentile latency, and their ratios. Last,
// connections that come and go from 16 threads, with the pool's stacks kept
// for reuse and without: the stacks mapped and the CPU per connection.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "comsock_io.h"
#include "comsock_path.h"
#include "server.h"
#include "zelk_alloc.h"
#include "zelk_module.h"

using namespace ZELK::PSESVC::COMSOCK;

namespace {

// Answers every request with a reply of the same size.
class Mirror : public ITunnel, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(Mirror)
    ZELK_INTMAP_ENTRY(ITunnel)
    ZELK_END_INTMAP()

    HRESULT Transact(unsigned char*, unsigned long inLength, unsigned char**, unsigned long* outLength) override
    {
        *outLength = inLength;
        // Only the length is set. The request is not read and the reply pointer is left as the
        // caller passed it, so the mirror adds next to no work of its own to a measured round
        // trip.
        return 0;
    }
    HRESULT Disconnect() override { return 0; }
};

// Process-wide set-up, reached through Env(). The variables have to be set before ZELK_Initialize
// runs, and `ok` records whether it succeeded; benchmarks that need the service check it first.
struct Environment {
    Environment()
    {
        // Socket and (empty) policy folders of the run's own.
        char folder[] = "/tmp/comsock-bench-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so `folder` has to be a writable array and not a
        // pointer to a literal.
        if (mkdtemp(folder)) {
            setenv("XDG_RUNTIME_DIR", folder, 1);
            setenv("XDG_CONFIG_HOME", (std::string(folder) + "/config").c_str(), 1);
            setenv("XDG_CONFIG_DIRS", (std::string(folder) + "/xdg").c_str(), 1);
        }
        m_folder = folder;
        ok = ZELK_Initialize() == S_OK;
    }
    ~Environment()
    {
        // Finalized only after a successful start, and before the folder under the runtime is
        // removed.
        if (ok)
            ZELK_Finalize();
        std::string command = "rm -rf '" + m_folder + "'";
        if (system(command.c_str()) != 0)
            return;
    }
    bool ok = false;
    std::string m_folder;
};

// The static is built on the first call and destroyed at exit, after main has returned, so one
// runtime and one folder serve all the benchmarks that ask for it.
Environment& Env()
{
    static Environment environment;
    return environment;
}

// The socket server with a mirror behind it, for one benchmark; `limits`
// set before it listens. Disconnected and released with the object.
class MirrorServer {
public:
    explicit MirrorServer(const PoolLimits* limits = nullptr)
    {
        CComObject<Mirror>::CreateInstance(&m_mirror);
        m_mirror->AddRef();
        CComObject<ServerUNIX>::CreateInstance(&m_server);
        m_server->AddRef();
        // Has to come before Connect, since the limits are meant to be in place when the server
        // begins to listen.
        if (limits != nullptr)
            m_server->SetPoolLimits(*limits);
        ok = m_server->Connect(static_cast<ITunnel*>(m_mirror)) == S_OK;
    }
    // Takes things down in the reverse of the constructor's order: the server is disconnected and
    // released before the mirror it was given. Each Release pairs with an AddRef in the
    // constructor.
    ~MirrorServer()
    {
        m_server->Disconnect(nullptr);
        m_server->Release();
        m_mirror->Release();
    }
    // A copy would hold the same two pointers without references of its own, and its destructor
    // would release them a second time.
    MirrorServer(const MirrorServer&) = delete;
    MirrorServer& operator=(const MirrorServer&) = delete;
    CComObject<ServerUNIX>* operator->() const { return m_server; }
    bool ok = false;

private:
    CComObject<Mirror>* m_mirror = nullptr;
    CComObject<ServerUNIX>* m_server = nullptr;
};

// One client object and one reply buffer serve the whole run, so connection set-up is spread over
// all the iterations and the figure is close to the cost of the exchange alone. The client is
// released on the error path as well.
void BM_ServerAndClient(benchmark::State& state)
{
    if (!Env().ok) {
        state.SkipWithError("runtime not started");
        return;
    }
    MirrorServer server;
    CComObject<ClientUNIX>* client = nullptr;
    CComObject<ClientUNIX>::CreateInstance(&client);
    client->AddRef();
    if (!server.ok) {
        state.SkipWithError("server did not start");
    } else {
        std::string request(static_cast<size_t>(state.range(0)), 'q');
        unsigned char* buffer = nullptr;
        for (auto _ : state) {
            // The length goes in as the buffer's size and comes back as the reply's, so it is set
            // again each round: 0 while there is no buffer yet, then the request size, which the
            // mirrored reply matches.
            unsigned long length = buffer ? request.size() : 0;
            if (client->Transact(reinterpret_cast<unsigned char*>(request.data()), request.size(), &buffer, &length)
                != S_OK) {
                state.SkipWithError("exchange failed");
                break;
            }
        }
        sec_free(buffer);
        state.SetItemsProcessed(state.iterations());
    }
    client->Release();
}

// The same frames over a socket pair with a thread that mirrors them: the
// cost of the socket itself.
void BM_BareUnixPingPong(benchmark::State& state)
{
    // pair[0] is the client's end, driven by the timed loop; pair[1] belongs to the mirror thread
    // until it is joined.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread mirror([fd = pair[1]] {
        std::string body;
        for (;;) {
            uint32_t length = 0;
            if (ReadExact(fd, &length, sizeof(length)) != S_OK)
                return;
            // Frames within a run are all of one size, so the body is allocated on the first frame
            // and reused afterwards.
            body.resize(length);
            if (ReadExact(fd, body.data(), length) != S_OK)
                return;
            if (WriteExact2(fd, &length, sizeof(length), body.data(), length) != S_OK)
                return;
        }
    });
    std::string request(static_cast<size_t>(state.range(0)), 'q');
    std::string reply(request.size(), 0);
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(request.size());
        WriteExact2(pair[0], &length, sizeof(length), request.data(), request.size());
        ReadExact(pair[0], &length, sizeof(length));
        ReadExact(pair[0], reply.data(), length);
    }
    state.SetItemsProcessed(state.iterations());
    // The mirror is blocked reading the next length. The shutdown ends that read, the thread
    // returns and join can finish; without it join would wait for ever. The descriptors are closed
    // only after the join, so the thread does not use a closed one.
    shutdown(pair[0], SHUT_RDWR);
    mirror.join();
    close(pair[0]);
    close(pair[1]);
}

// ---- many clients ----------------------------------------------------------

constexpr int kClients = 64;
// Timed exchanges per client: 64 clients x 500 make 32,000 latency samples in one run.
constexpr int kRoundTrips = 500;

// The bare echo server: an accept thread and one thread per connection that
// sends every frame back, written against the socket calls alone.
extern "C" void* BareEchoConnection(void* argument)
{
    // The descriptor travels as the value of the pointer itself, so there is nothing to allocate
    // or free. This thread owns it and closes it on the way out.
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    char* body = static_cast<char*>(malloc(1 << 20));
    for (;;) {
        uint32_t length = 0;
        // The body buffer holds 1 MiB (1 << 20 bytes). A frame of exactly that size still fits; a
        // longer one ends the connection before anything is read past the buffer.
        if (ReadExact(fd, &length, sizeof(length)) != S_OK || length > (1u << 20))
            break;
        if (ReadExact(fd, body, length) != S_OK)
            break;
        if (WriteExact2(fd, &length, sizeof(length), body, length) != S_OK)
            break;
    }
    free(body);
    close(fd);
    return nullptr;
}

// Hands each accepted connection to a thread of its own. The loop ends at the first accept that
// fails, which is what the shutdown in ~BareEcho brings about.
extern "C" void* BareEchoAccept(void* argument)
{
    int listener = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            break;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, BareEchoConnection, reinterpret_cast<void*>(static_cast<intptr_t>(fd)))
            != 0) {
            // No thread took over the descriptor, so it has to be closed here.
            close(fd);
            continue;
        }
        // Nobody joins the connection threads; each ends when its client closes and the next read
        // fails.
        pthread_detach(thread);
    }
    return nullptr;
}

class BareEcho {
public:
    BareEcho()
    {
        m_path = std::string(getenv("XDG_RUNTIME_DIR")) + "/bare-echo";
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = UnixAddress(m_path.c_str(), &m_address);
        // The steps run in order and stop at the first failure, so `ok` also means that m_accept
        // names a running thread. The destructor relies on this when it decides whether to join.
        ok = bind(m_listener, reinterpret_cast<sockaddr*>(&m_address), length) == 0
             && listen(m_listener, SOMAXCONN) == 0
             && pthread_create(&m_accept, nullptr, BareEchoAccept,
                               reinterpret_cast<void*>(static_cast<intptr_t>(m_listener)))
                    == 0;
    }
    ~BareEcho()
    {
        // Wakes the accept thread out of accept4. It has to precede the join, and the listener
        // stays open until the thread has ended.
        shutdown(m_listener, SHUT_RDWR);
        if (ok)
            pthread_join(m_accept, nullptr);
        close(m_listener);
        // The socket file outlives its descriptor, and bind fails on a path that exists.
        // BM_ManyClients builds a BareEcho at the same path for each frame size, so the file has
        // to go.
        unlink(m_path.c_str());
    }
    // Returns a connected descriptor that the caller has to close, or -1. The whole sockaddr_un
    // can be passed because m_address starts zeroed, which leaves the path null-terminated.
    int Dial() const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&m_address), sizeof(sockaddr_un)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    bool ok = false;

private:
    std::string m_path;
    sockaddr_storage m_address {};
    int m_listener = -1;
    pthread_t m_accept {};
};

// Result of one run, or of several added together. roundTrips stays 0 when a run failed, and
// callers test for that before they use Rate or At.
struct Outcome {
    double seconds = 0;
    uint64_t roundTrips = 0;
    // One sample per exchange; 32 bits of nanoseconds reach about 4.29 seconds.
    std::vector<uint32_t> latencyNs;

    double Rate() const { return static_cast<double>(roundTrips) / seconds; }
    // Needs sorted, non-empty samples and a percent below 100. With 256,000 samples, At(50) reads
    // index 128,000 and At(99) index 253,440.
    double At(size_t percent) const { return static_cast<double>(latencyNs[latencyNs.size() * percent / 100]); }
    // Appends without sorting, so the samples have to be sorted once after the last Add and before
    // At is called.
    void Add(Outcome&& more)
    {
        seconds += more.seconds;
        roundTrips += more.roundTrips;
        latencyNs.insert(latencyNs.end(), more.latencyNs.begin(), more.latencyNs.end());
    }
};

// One client's connection: an exchange of the request, true when the whole
// reply came back.
class Connection {
public:
    virtual ~Connection() = default;
    virtual bool Exchange(std::string& request) = 0;
};

class BareConnection : public Connection {
public:
    explicit BareConnection(const BareEcho& echo) : m_fd(echo.Dial()) {}
    ~BareConnection() override { close(m_fd); }
    bool Exchange(std::string& request) override
    {
        uint32_t length = static_cast<uint32_t>(request.size());
        m_reply.resize(request.size());
        // The checks stop at the first failure. The reply's length is compared with the request's
        // before the body is read, so the read cannot run past m_reply.
        return m_fd >= 0 && WriteExact2(m_fd, &length, sizeof(length), request.data(), request.size()) == S_OK
               && ReadExact(m_fd, &length, sizeof(length)) == S_OK && length == request.size()
               && ReadExact(m_fd, m_reply.data(), length) == S_OK;
    }

private:
    int m_fd;
    std::string m_reply;
};

class ServiceConnection : public Connection {
public:
    ServiceConnection()
    {
        CComObject<ClientUNIX>::CreateInstance(&m_client);
        m_client->AddRef();
    }
    ~ServiceConnection() override
    {
        sec_free(m_buffer);
        m_client->Release();
    }
    bool Exchange(std::string& request) override
    {
        // Offers the buffer kept from earlier exchanges at its known capacity, or 0 before there
        // is one. Transact overwrites `length` with the reply's size, so the capacity is kept
        // apart and only ever grows.
        unsigned long length = m_buffer ? m_capacity : 0;
        bool ok =
            m_client->Transact(reinterpret_cast<unsigned char*>(request.data()), request.size(), &m_buffer, &length)
                == S_OK
            && length == request.size();
        m_capacity = std::max(m_capacity, length);
        return ok;
    }

private:
    CComObject<ClientUNIX>* m_client = nullptr;
    unsigned char* m_buffer = nullptr;
    unsigned long m_capacity = 0;
};

// 64 client threads, each connected (one exchange) before the clock starts,
// then `kRoundTrips` timed exchanges each. Empty when an exchange failed.
template <class Make>
Outcome RunClients(Make make, size_t size)
{
    // Sized in full before any thread starts. Each thread writes only to its own element, so no
    // lock is needed, and the joins make the samples visible to this thread.
    std::vector<std::vector<uint32_t>> latencies(kClients);
    std::vector<std::thread> clients;
    std::atomic<int> failed {0};
    // 64 clients plus this thread: 65 arrivals open the barrier.
    std::barrier connected(kClients + 1);
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::unique_ptr<Connection> connection = make();
            std::string request(size, 'q');
            // Untimed: the connection is made and the buffers get their size here, outside the
            // measured exchanges.
            bool ok = connection->Exchange(request);
            latencies[c].reserve(kRoundTrips);
            // Reached even when the first exchange failed. A thread that left earlier would keep
            // all the others, and the main thread, waiting at the barrier.
            connected.arrive_and_wait();
            for (int i = 0; ok && i < kRoundTrips; ++i) {
                auto start = std::chrono::steady_clock::now();
                ok = connection->Exchange(request);
                auto took = std::chrono::steady_clock::now() - start;
                latencies[c].push_back(
                    static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
            }
            failed += !ok;
        });
    }
    connected.arrive_and_wait();
    auto start = std::chrono::steady_clock::now();
    for (auto& client : clients)
        client.join();
    Outcome outcome;
    if (failed > 0)
        return outcome;
    // Taken after the joins, so the span runs to the end of the slowest client and includes the
    // closing of the connections.
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.roundTrips = static_cast<uint64_t>(kClients) * kRoundTrips;
    for (auto& each : latencies)
        outcome.latencyNs.insert(outcome.latencyNs.end(), each.begin(), each.end());
    return outcome;
}

// Guards s_ratios. The lines are collected here and printed by main after the benchmark library's
// own report.
std::mutex s_ratiosLock;
std::vector<std::string> s_ratios;

// Each iteration runs the bare echo and the service one after the other (in
// turn first), so that both see the same machine; the iteration's time is
// the service's.
void BM_ManyClients(benchmark::State& state)
{
    if (!Env().ok) {
        state.SkipWithError("runtime not started");
        return;
    }
    auto size = static_cast<size_t>(state.range(0));
    BareEcho echo;
    MirrorServer server;
    if (!echo.ok || !server.ok)
        state.SkipWithError("a server did not start");

    Outcome bare, service;
    bool serviceFirst = false;
    for (auto _ : state) {
        if (!echo.ok)
            break;
        Outcome runs[2];
        for (int turn = 0; turn < 2; ++turn) {
            // With serviceFirst false, turn 0 compares true with false and runs the bare echo, and
            // turn 1 runs the service; with it true the order is reversed. Whatever the order,
            // runs[0] is the bare result and runs[1] the service's.
            if ((turn == 0) == serviceFirst)
                runs[1] = RunClients([] { return std::make_unique<ServiceConnection>(); }, size);
            else
                runs[0] = RunClients([&] { return std::make_unique<BareConnection>(echo); }, size);
        }
        serviceFirst = !serviceFirst;
        if (runs[0].roundTrips == 0 || runs[1].roundTrips == 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        state.SetIterationTime(runs[1].seconds);
        bare.Add(std::move(runs[0]));
        service.Add(std::move(runs[1]));
    }
    // Without a completed iteration the samples are empty, and At and Rate would have nothing to
    // work on.
    if (service.roundTrips > 0) {
        std::sort(bare.latencyNs.begin(), bare.latencyNs.end());
        std::sort(service.latencyNs.begin(), service.latencyNs.end());
        state.counters["rt/s"] = service.Rate();
        state.counters["p50_us"] = service.At(50) / 1000;
        state.counters["p99_us"] = service.At(99) / 1000;
        state.counters["bare_rt/s"] = bare.Rate();
        state.counters["bare_p50_us"] = bare.At(50) / 1000;
        state.counters["bare_p99_us"] = bare.At(99) / 1000;
        char line[200];
        // Every figure is service divided by bare: a throughput below 1 or a latency above 1 means
        // that the service is the slower one.
        snprintf(line, sizeof(line),
                 "%d clients, %zu B frames: service / bare echo: throughput %.2fx, p50 latency %.2fx, p99 latency "
                 "%.2fx",
                 kClients, size, service.Rate() / bare.Rate(), service.At(50) / bare.At(50),
                 service.At(99) / bare.At(99));
        std::lock_guard<std::mutex> lock(s_ratiosLock);
        s_ratios.push_back(line);
    }
}

// ---- connection churn -------------------------------------------------------

constexpr int kChurners = 16;
// 16 threads x 200 make 3,200 connections per iteration, or 12,800 over the four iterations
// registered below.
constexpr int kChurnsEach = 200;

// Client threads that each connect, exchange one frame and close, again and
// again, so that the pool's threads start and end all the time; with the
// given number of stacks kept for reuse (0: each thread maps its own). The
// service's stack maps and the process's CPU time per connection.
void BM_ConnectionChurn(benchmark::State& state)
{
    if (!Env().ok) {
        state.SkipWithError("runtime not started");
        return;
    }
    PoolLimits limits;
    limits.keptStacks = static_cast<unsigned>(state.range(0));
    MirrorServer server(&limits);
    if (!server.ok)
        state.SkipWithError("server did not start");
    uint64_t connections = 0;
    std::atomic<int> failed {0};
    // Read once the server is up, so that stacks mapped during its start are not charged to the
    // connections.
    const uint64_t mappedBefore = server->PoolStacksMapped();
    timespec cpuBefore {};
    // This clock adds up the CPU time of all threads in the process, so the figure covers the
    // clients' side as well as the service's.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
    for (auto _ : state) {
        std::vector<std::thread> churners;
        for (int i = 0; i < kChurners; ++i)
            churners.emplace_back([&] {
                std::string request(64, 'c');
                // The temporary connection is destroyed as soon as the condition has been
                // evaluated, so each round closes its connection before the next one opens.
                for (int n = 0; n < kChurnsEach; ++n)
                    if (!ServiceConnection().Exchange(request))
                        ++failed;
            });
        for (std::thread& churner : churners)
            churner.join();
        connections += static_cast<uint64_t>(kChurners) * kChurnsEach;
        if (failed > 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    timespec cpuAfter {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
    if (connections > 0) {
        // The nanosecond difference may be negative and the sum still comes out right: 2 s and
        // -500,000,000 ns give 2,000,000 - 500,000 = 1,500,000 us.
        const double cpuUs = (static_cast<double>(cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e6
                              + static_cast<double>(cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e3);
        const double maps = static_cast<double>(server->PoolStacksMapped() - mappedBefore);
        // A value near 1 means a newly mapped stack for each connection; reuse brings it towards
        // 0.
        state.counters["stack_maps/conn"] = maps / static_cast<double>(connections);
        state.counters["cpu_us/conn"] = cpuUs / static_cast<double>(connections);
        char line[200];
        snprintf(line, sizeof(line),
                 "connection churn, %lld stacks kept: %.0f stacks mapped for %llu connections, %.1f us CPU each",
                 static_cast<long long>(state.range(0)), maps, static_cast<unsigned long long>(connections),
                 cpuUs / static_cast<double>(connections));
        std::lock_guard<std::mutex> lock(s_ratiosLock);
        s_ratios.push_back(line);
    }
}

}  // namespace

// Wall-clock time is used because much of the work is done by threads other than the one running
// the loop, whose own CPU time would leave that out.
BENCHMARK(BM_ServerAndClient)->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK(BM_BareUnixPingPong)->Arg(64)->Arg(16384)->UseRealTime();
// Manual time takes the seconds given to SetIterationTime, so the bare echo's turn is not counted.
// Eight iterations give four runs in each order; an odd number would favour one.
BENCHMARK(BM_ManyClients)
    ->ArgName("bytes")
    ->Arg(64)
    ->Arg(16384)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same churn with no stacks kept and with kKeptStacks kept, so that the two result lines can
// be compared directly.
BENCHMARK(BM_ConnectionChurn)
    ->ArgName("kept")
    ->Arg(0)
    ->Arg(kKeptStacks)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Removes the flags the library knows from argv; whatever remains is reported as unrecognized
    // and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::lock_guard<std::mutex> lock(s_ratiosLock);
    for (const std::string& line : s_ratios)
        printf("%s\n", line.c_str());
    return 0;
}
