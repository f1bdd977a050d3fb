// The framed server driven by a raw socket: handshakes, shared sessions,
// malformed and hostile input, the socket file's place and modes, a second
// instance, a stale socket, other users, the pool's bounds and the user switch.
#include "server.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "comsock_io.h"
#include "comsock_path.h"
#include "comsock_peer.h"
#include "comsock_test_util.h"
#include "test_process.h"

using namespace ZELK::PSESVC::COMSOCK;
using namespace ZELK::PSESVC::COMSOCK::test;

namespace {

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, server->Connect(static_cast<IClassFactory*>(factory.get()))); }
    void TearDown() override { server->Disconnect(nullptr); }

    const char* Path() { return server->SocketPath(); }

    // The server again, with the pool held to `limits`.
    void ServeWith(const PoolLimits& limits)
    {
        server->Disconnect(nullptr);
        server->SetPoolLimits(limits);
        ASSERT_EQ(S_OK, server->Connect(static_cast<IClassFactory*>(factory.get())));
    }

    Ref<Factory> factory;
    Ref<ServerUNIX> server;
};

std::string Request(Raw& raw, const std::string& body)
{
    raw.SendFrame(body);
    std::string reply;
    EXPECT_TRUE(raw.ReadFrame(&reply));
    return reply;
}

// An object that answers no interface but IUnknown.
class Nothing : public IUnknown, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(Nothing)
    ZELK_INTMAP_ENTRY_IID(IID_IUnknown, IUnknown)
    ZELK_END_INTMAP()
};

// A test and the processes it forks tell each other that a step is done
// with bytes down a channel, a socket pair: one that went is a failed word,
// where a pipe would end the test with SIGPIPE. Each closes the ends that are
// not its own, so that a process that ended is heard as such.
bool Channel(int ends[2])
{
    return socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0;
}

bool Say(int fd)
{
    return send(fd, "x", 1, MSG_NOSIGNAL) == 1;
}

// False when the bytes did not come within a minute, far beyond any step's
// time on a busy machine, or when the other process ended first.
bool ReadWithin(int fd, void* data, size_t size)
{
    pollfd ready {fd, POLLIN, 0};
    return poll(&ready, 1, 60 * 1000) == 1 && read(fd, data, size) == static_cast<ssize_t>(size);
}

bool Hear(int fd)
{
    char c;
    return ReadWithin(fd, &c, 1);
}

// A process forked by a test, which names the step it could not take by its
// exit code (1 is a sanitizer's report; `steps` names 2 on); killed and
// reaped should the test leave before it ended.
struct ForkedProcess {
    pid_t pid = -1;
    std::vector<std::string> steps;
    int status = 0;
    bool ended = false;
    ~ForkedProcess()
    {
        if (pid > 0 && !ended && kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
    // Whether it has ended, looking for `ms` at most; reaped once it has.
    bool EndsWithin(int ms)
    {
        for (int waited = 0; !ended; waited += 10) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (ended || waited >= ms)
                break;
            usleep(10 * 1000);
        }
        return ended;
    }
    // "exited with 0", or what else became of it. A channel or connection
    // finds it gone a moment before its end can be reaped.
    std::string Fate()
    {
        if (!EndsWithin(1000))
            return "it runs on";
        if (WIFSIGNALED(status))
            return "it was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status))
                   + "; a sanitizer's report, if any, is in the output above)";
        const int code = WEXITSTATUS(status);
        if (code == 1)
            return "exited with 1: a sanitizer's report, in the output above";
        const bool named = code >= 2 && code - 2 < static_cast<int>(steps.size());
        return "exited with " + std::to_string(code) + (named ? ": " + steps[code - 2] : std::string());
    }
};

}  // namespace

TEST_F(ServerTest, SocketLivesInThePrivateFolderOfTheUser)
{
    std::string expected =
        std::string(getenv("XDG_RUNTIME_DIR")) + "/kestrin/org.kestrin.client." + std::to_string(getuid());
    EXPECT_EQ(expected, Path());
    struct stat folder {};
    ASSERT_EQ(0, lstat((std::string(getenv("XDG_RUNTIME_DIR")) + "/kestrin").c_str(), &folder));
    EXPECT_EQ(0700u, folder.st_mode & 0777);
    struct stat file {};
    ASSERT_EQ(0, lstat(Path(), &file));
    EXPECT_TRUE(S_ISSOCK(file.st_mode));
    EXPECT_EQ(0600u, file.st_mode & 0777);
    EXPECT_EQ(factory->source.load(), static_cast<IUnknown*>(static_cast<ITunnelSource*>(server.get())));
}

TEST_F(ServerTest, SessionsAreSharedByIdAndEndWithTheirProcess)
{
    {
        Raw first(Path());
        uint32_t id = first.Handshake(0);
        ASSERT_NE(0u, id);
        ASSERT_NE(0xFFFFFFFFu, id);
        EXPECT_EQ("s1:hello", Request(first, "hello"));
        Raw second(Path());
        EXPECT_EQ(id, second.Handshake(id));
        EXPECT_EQ("s1:again", Request(second, "again"));
        EXPECT_EQ(1, factory->made.load());
    }
    // Every served client is reported by its real process, connect and
    // disconnect in pairs.
    ASSERT_TRUE(WaitFor([&] { return factory->Count("disconnect") == 2; }));
    char name[32] = {};
    ASSERT_TRUE(ReadProcessName(static_cast<uint32_t>(getpid()), name, sizeof(name)));
    std::string who = std::string(name) + ":" + std::to_string(getpid());
    EXPECT_EQ(2, factory->Count("connect:" + who));
    EXPECT_EQ(2, factory->Count("disconnect:" + who));
    EXPECT_EQ(2, factory->Count("active:" + who));

    // A session outlives its sockets while its process runs, and ends with it.
    int ids[2];
    ASSERT_EQ(0, pipe(ids));
    std::string path = Path();
    int child = InChild([&] {
        Raw raw(path.c_str());
        uint32_t id = raw.Handshake(0);
        return id != Raw::kNoAnswer && write(ids[1], &id, sizeof(id)) == sizeof(id) ? 0 : 1;
    });
    ASSERT_EQ(0, child);
    uint32_t childId = 0;
    ASSERT_EQ(ssize_t(sizeof(childId)), read(ids[0], &childId, sizeof(childId)));
    close(ids[0]);
    close(ids[1]);
    ASSERT_NE(0u, childId);
    // The server learns of the child's end by itself: no handshake is needed.
    EXPECT_TRUE(WaitFor([&] { return server->SessionCount() == 1; }, 10000)) << "the session ends with its process";
    Raw late(path.c_str());
    EXPECT_EQ(0u, late.Handshake(childId));
    EXPECT_TRUE(late.Closed()) << "a refused handshake ends the connection";
}

// The table of sessions is full, every session held by a connection of a
// running program: a newcomer program's call is refused as by a busy
// service, at once, not failed without a word; once a holder ends, the same
// client is served. What every client got is counted.
TEST_F(ServerTest, AFullTableOfSessionsRefusesANewcomerAsBusyUntilOneEnds)
{
#if defined(__SANITIZE_ADDRESS__)
    // Its clients are forked beside the serving pool's threads, and the
    // sanitizer's runtime takes no lock of its allocator at a fork: a child
    // forked while a pool thread refills its cache can wait for good.
    GTEST_SKIP() << "the sanitizer's runtime takes no locks of its own at a fork";
#endif
    SessionLimits sessions;
    sessions.inAll = 4;
    server->SetSessionLimits(sessions);
    const std::string path = Path();
    // Two programs hold two sessions each until their pipe closes; each
    // tells how many of its calls were answered.
    struct Holder {
        pid_t pid = -1;
        int answered = -1;
        int go = -1;
    };
    Holder holders[2];
    // Each program is killed should the test end early.
    ForkedProcess forked[3];
    for (Holder& holder : holders) {
        int told[2];
        int go[2];
        ASSERT_EQ(0, pipe(told));
        ASSERT_EQ(0, pipe(go));
        fflush(nullptr);
        holder.pid = fork();
        if (holder.pid == 0) {
            // Only the test's own end keeps a holder waiting.
            for (const Holder& other : holders)
                if (other.go >= 0)
                    close(other.go);
            close(go[1]);
            Ref<ClientUNIX> a, b;
            char answered = static_cast<char>(Exchange(a.get(), "a").ends_with(":a"))
                            + static_cast<char>(Exchange(b.get(), "b").ends_with(":b"));
            char wait = 0;
            _exit(write(told[1], &answered, 1) == 1 && read(go[0], &wait, 1) == 0 ? 0 : 1);
        }
        forked[&holder - holders].pid = holder.pid;
        close(told[1]);
        close(go[0]);
        char answered = 0;
        const bool heard = ReadWithin(told[0], &answered, 1);
        close(told[0]);
        ASSERT_TRUE(heard) << "a holder told nothing of its calls";
        holder.answered = answered;
        holder.go = go[1];
    }
    EXPECT_EQ(2, holders[0].answered);
    EXPECT_EQ(2, holders[1].answered);
    ASSERT_EQ(4u, server->SessionCount());

    // The newcomer tells what its first call got, waits for a word, then
    // tells what its second call got and whether its client lives.
    int told[2];
    int go[2];
    ASSERT_EQ(0, pipe(told));
    ASSERT_EQ(0, pipe(go));
    fflush(nullptr);
    pid_t newcomer = fork();
    if (newcomer == 0) {
        for (const Holder& holder : holders)
            close(holder.go);
        close(go[1]);
        Ref<ClientUNIX> client;
        unsigned char* buffer = nullptr;
        unsigned long length = 0;
        char request[] = "new";
        HRESULT first = client->Transact(reinterpret_cast<unsigned char*>(request), 3, &buffer, &length);
        sec_free(buffer);
        char wait = 0;
        bool ok = write(told[1], &first, sizeof(first)) == sizeof(first) && read(go[0], &wait, 1) == 1;
        const int32_t second = Exchange(client.get(), "again").ends_with(":again") && !client->IsDead() ? 1 : 0;
        _exit(ok && write(told[1], &second, sizeof(second)) == sizeof(second) ? 0 : 1);
    }
    forked[2].pid = newcomer;
    close(told[1]);
    close(go[0]);
    HRESULT first = S_OK;
    ASSERT_TRUE(ReadWithin(told[0], &first, sizeof(first))) << "the newcomer told nothing of its first call";
    EXPECT_EQ(E_SERVER_TOO_BUSY, first);
    EXPECT_EQ(4u, server->SessionCount());

    // A holder ends: its sessions end with it, and the newcomer is served.
    close(holders[0].go);
    ASSERT_TRUE(forked[0].EndsWithin(60 * 1000)) << "the holder did not end";
    EXPECT_EQ(0, forked[0].status);
    ASSERT_TRUE(WaitFor([&] { return server->SessionCount() == 2; }, 60000));
    ASSERT_EQ(1, write(go[1], "g", 1));
    int32_t second = 0;
    ASSERT_TRUE(ReadWithin(told[0], &second, sizeof(second))) << "the newcomer told nothing of its second call";
    EXPECT_EQ(1, second) << "served after the refusal, in a session of its own";
    close(told[0]);
    close(go[1]);
    EXPECT_TRUE(forked[2].EndsWithin(60 * 1000)) << "the newcomer did not end";
    EXPECT_EQ(0, forked[2].status);
    close(holders[1].go);
    EXPECT_TRUE(forked[1].EndsWithin(60 * 1000)) << "the holder did not end";
    EXPECT_EQ(0, forked[1].status);
}

TEST_F(ServerTest, ManySessionsOfOneProcessKeepDescriptorsAndHandshakeTimeFlat)
{
    auto descriptors = [] {
        size_t count = 0;
        DIR* folder = opendir("/proc/self/fd");
        while (folder && readdir(folder))
            ++count;
        if (folder)
            closedir(folder);
        return count;
    };
    // Microseconds of processor time per connect, handshake and close: the
    // work of the client and of the service alike, both in this process,
    // which a busy machine does not lengthen as it lengthens the time waited.
    auto processorUs = [] {
        timespec now {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    };
    auto cycles = [&](int count) {
        int64_t start = processorUs();
        for (int i = 0; i < count; ++i) {
            Raw raw(Path());
            EXPECT_NE(0u, raw.Handshake(0));
        }
        return (processorUs() - start) / count;
    };
    // The cheapest of several short batches: what another job on the machine
    // costs (caches, a shared core) weighs on some batches, rarely on all.
    auto quickest = [&] {
        int64_t best = INT64_MAX;
        for (int batch = 0; batch < 20; ++batch)
            best = std::min(best, cycles(25));
        return best;
    };
    int64_t first = quickest();
    ASSERT_TRUE(WaitFor([&] { return server->SessionCount() <= kSessionsPerProcess; }));
    size_t before = descriptors();
    cycles(4000);
    int64_t last = quickest();
    EXPECT_TRUE(WaitFor([&] { return descriptors() <= before + 2; })) << descriptors() << " > " << before;
    EXPECT_LE(server->SessionCount(), kSessionsPerProcess);
    std::printf("a connect, handshake and close took %lld us of processor time at first, %lld us after 4000\n",
                static_cast<long long>(first), static_cast<long long>(last));
    // The service's own work beside the handshakes (threads freed, memory
    // given back after the burst) weighs on the later batches; a handshake
    // that did work for each of the 4000 past sessions would cost
    // milliseconds.
    EXPECT_LT(last, 4 * first + 2000) << "a handshake does not walk the sessions";

    // With every session of the process held, a new one is refused (once
    // the pool has let go of the closed connections).
    ASSERT_TRUE(WaitFor([&] { return server->PoolWaiting() == server->PoolThreads(); }));
    server->SetSessionLimits(SessionLimits {1, kSessionsInAll});
    Raw held(Path());
    ASSERT_NE(0u, held.Handshake(0));
    Raw refused(Path());
    EXPECT_EQ(0u, refused.Handshake(0));
    EXPECT_TRUE(refused.Closed());
}

// The time-outs of the threads of this process now blocked in poll, read
// from /proc (the third argument of system call 7, an int).
std::vector<int> PollTimeouts()
{
    std::vector<int> timeouts;
    DIR* tasks = opendir("/proc/self/task");
    while (tasks) {
        dirent* entry = readdir(tasks);
        if (!entry)
            break;
        if (entry->d_name[0] == '.')
            continue;
        FILE* file = fopen((std::string("/proc/self/task/") + entry->d_name + "/syscall").c_str(), "r");
        if (!file)
            continue;
        long number = -1;
        unsigned long fds = 0, count = 0, timeout = 0;
        if (fscanf(file, "%ld %lx %lx %lx", &number, &fds, &count, &timeout) == 4 && number == 7)
            timeouts.push_back(static_cast<int>(static_cast<uint32_t>(timeout)));
        fclose(file);
    }
    if (tasks)
        closedir(tasks);
    return timeouts;
}

// An idle service must not wake: the threads waiting in accept and the
// pool's watcher wait without a time-out. (Another watcher of the process
// may wait out the quiet time of a burst it saw: it is waited for.) Where
// the user has no inotify instance left (another program holds them all),
// the path's watches look once a second instead, and the pool still waits
// without one.
TEST_F(ServerTest, AnIdlePoolWaitsWithoutATimeOut)
{
    ASSERT_TRUE(WaitFor([&] { return server->PoolWaiting() >= 5 && server->PoolWaiting() == server->PoolThreads(); }));
    const int inotify = inotify_init1(IN_CLOEXEC);
    const int looks = inotify >= 0 ? -1 : 1000;
    if (inotify >= 0)
        close(inotify);
    std::vector<int> timeouts;
    auto idle = [&] {
        timeouts = PollTimeouts();
        const auto waiting = static_cast<size_t>(std::count(timeouts.begin(), timeouts.end(), -1));
        return timeouts.size() > server->PoolWaiting() && waiting >= server->PoolWaiting()
               && std::all_of(timeouts.begin(), timeouts.end(),
                              [looks](int timeout) { return timeout == -1 || (timeout >= 0 && timeout <= looks); });
    };
    EXPECT_TRUE(WaitFor(idle, 30000)) << testing::PrintToString(timeouts) << " as time-outs of the threads in poll";
}

TEST_F(ServerTest, MalformedInputEndsTheConnectionWithoutReply)
{
    struct Case {
        const char* name;
        bool handshakeFirst;
        std::string bytes;
        bool closeWrite;
    };
    const Case cases[] = {
        {"zero-length handshake", false, U32(0), false},
        {"zero-length request", true, U32(0), false},
        {"partial length header, then close", false, std::string("\x04\x00", 2), true},
        {"partial request header, then close", true, std::string("\x10", 1), true},
        {"body shorter than announced, then close", true, U32(100) + "short", true},
        {"announced length over the cap", true, U32(0xFFFFFFF0u), false},
        {"handshake of 3 bytes", false, U32(3) + "abc", false},
        {"handshake of 8 bytes", false, U32(8) + U32(0) + U32(0), false},
        {"handshake with an unknown session", false, U32(4) + U32(0x12345678u), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw(Path());
        if (c.handshakeFirst) {
            ASSERT_NE(0u, raw.Handshake(0));
        }
        raw.Send(c.bytes);
        if (c.closeWrite)
            shutdown(raw.fd, SHUT_WR);
        std::string reply;
        if (c.bytes == U32(4) + U32(0x12345678u)) {
            ASSERT_TRUE(raw.ReadFrame(&reply));
            EXPECT_EQ(U32(0), reply);
        }
        EXPECT_TRUE(raw.Closed());
    }
    Raw healthy(Path());
    ASSERT_NE(0u, healthy.Handshake(0));
    EXPECT_EQ("s" + std::to_string(factory->made.load()) + ":ok", Request(healthy, "ok"));
}

TEST_F(ServerTest, BodiesSplitAcrossManySendsAndLargeFramesArriveWhole)
{
    Raw raw(Path());
    ASSERT_NE(0u, raw.Handshake(0));
    std::string body(3000, 'x');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    std::string frame = U32(static_cast<uint32_t>(body.size())) + body;
    for (size_t i = 0; i < frame.size(); i += 7) {
        raw.Send(frame.substr(i, 7));
        if (i % 700 == 0)
            usleep(1000);
    }
    std::string reply;
    ASSERT_TRUE(raw.ReadFrame(&reply));
    EXPECT_EQ("s1:" + body, reply);

    // 3 MB each way may take longer than the usual 5 s read on a busy
    // machine; the service's frame deadline ends a stall.
    raw.WaitWithoutLimit();
    std::string large(3 * 1024 * 1024, 'L');
    std::thread writer([&] { raw.SendFrame(large); });
    const bool read = raw.ReadFrame(&reply);
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_EQ("s1:" + large, reply);
}

// Resident memory of this process in KiB.
long ResidentKb()
{
    long pages = 0, resident = 0;
    FILE* statm = fopen("/proc/self/statm", "re");
    if (statm == nullptr)
        return -1;
    if (fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    fclose(statm);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST_F(ServerTest, LargeFramesDoNotStayResident)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    constexpr int kClients = 8;
    const size_t large = kDefaultFrameLimit - 16;
    // Eight such frames at once take seconds on a busy machine; the frame
    // deadline is not what is checked here.
    PoolLimits limits;
    limits.frameMs = 10 * 60 * 1000;
    ASSERT_NO_FATAL_FAILURE(ServeWith(limits));
    long before = ResidentKb();
    // The clients live in a child, so that only the service's memory counts
    // here; they stay connected while it is measured.
    int measured[2], done[2];
    ASSERT_EQ(0, pipe(measured));
    ASSERT_EQ(0, pipe(done));
    std::string path = Path();
    pid_t child = fork();
    if (child == 0) {
        std::vector<std::unique_ptr<Raw>> clients;
        std::vector<std::thread> threads;
        std::atomic<int> answered {0};
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<Raw>(path.c_str()));
            if (!clients.back()->NewSession())
                _exit(2);
        }
        for (int i = 0; i < kClients; ++i)
            threads.emplace_back([&, i] {
                Raw& raw = *clients[i];
                raw.WaitWithoutLimit();
                std::thread writer([&] { raw.SendFrame(std::string(large, 'm')); });
                std::string reply;
                bool whole = raw.ReadFrame(&reply) && reply.size() > large;
                writer.join();
                // A connection's frames are served in turn: the reply to a
                // small one shows that the thread is done with the large one.
                raw.SendFrame("small");
                answered += whole && raw.ReadFrame(&reply) && reply.ends_with(":small");
            });
        for (auto& thread : threads)
            thread.join();
        char c = answered == kClients ? 'y' : 'n';
        if (write(measured[1], &c, 1) != 1 || read(done[0], &c, 1) != 1)
            _exit(3);
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(1, read(measured[0], &answer, 1));
    EXPECT_EQ('y', answer);
    long after = ResidentKb();
    EXPECT_LT(after, before + 32 * 1024) << "resident " << after << " KiB after " << kClients << " frames of 16 MiB, "
                                         << before << " KiB before";
    ASSERT_EQ(1, write(done[1], "x", 1));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    for (int fd : {measured[0], measured[1], done[0], done[1]})
        close(fd);
}

TEST_F(ServerTest, FrameLimitIsConfigurable)
{
    SetFrameLimit(64);
    Raw raw(Path());
    ASSERT_NE(0u, raw.Handshake(0));
    EXPECT_EQ("s1:" + std::string(60, 'a'), Request(raw, std::string(60, 'a')));
    raw.SendFrame(std::string(65, 'b'));
    EXPECT_TRUE(raw.Closed());
    SetFrameLimit(0);
    EXPECT_EQ(kDefaultFrameLimit, GetFrameLimit());
}

TEST_F(ServerTest, AnEmptyTunnelReplyClosesTheConnection)
{
    CComObject<EchoTunnel>* tunnel = nullptr;
    CComObject<EchoTunnel>::CreateInstance(&tunnel);
    tunnel->AddRef();
    tunnel->emptyReply = true;
    Ref<ServerUNIX> direct;
    server->Disconnect(nullptr);
    ASSERT_EQ(S_OK, direct->Connect(static_cast<ITunnel*>(tunnel)));
    {
        Raw raw(direct->SocketPath());
        ASSERT_NE(0u, raw.Handshake(0));
        raw.SendFrame("anything");
        EXPECT_TRUE(raw.Closed());
    }
    EXPECT_EQ(1, tunnel->calls.load());
    direct->Disconnect(nullptr);
    tunnel->Release();
}

TEST_F(ServerTest, AReplyBufferGrownInPlaceIsSentWhole)
{
    Ref<GrowInPlaceTunnel> tunnel;
    Ref<ServerUNIX> direct;
    server->Disconnect(nullptr);
    ASSERT_EQ(S_OK, direct->Connect(static_cast<ITunnel*>(tunnel.get())));
    Raw raw(direct->SocketPath());
    ASSERT_NE(0u, raw.Handshake(0));
    EXPECT_EQ(std::string(GrowInPlaceTunnel::kFirst, 'g'), Request(raw, "first"));
    EXPECT_EQ(std::string(GrowInPlaceTunnel::kLater, 'g'), Request(raw, "grow"));
    EXPECT_EQ(std::string(GrowInPlaceTunnel::kLater, 'g'), Request(raw, "again"));
    direct->Disconnect(nullptr);
}

// Deadlines shortened; the idle time-out between frames stays long. A frame
// is given longer than a handshake, so that a frame closed at the handshake's
// deadline is closed before its own.
class DeadlineTest : public ServerTest {
protected:
    static constexpr int kHandshakeMs = 400;
    static constexpr int kFrameMs = 1500;

    void SetUp() override
    {
        PoolLimits limits;
        limits.handshakeMs = kHandshakeMs;
        limits.frameMs = kFrameMs;
        limits.idleMs = 10 * 1000;
        server->SetPoolLimits(limits);
        ServerTest::SetUp();
    }
};

// Sends `bytes` one at a time, `pauseMs` apart, until the service closes the
// socket; the milliseconds from `start` to the close, or -1 when all were
// sent and the socket stayed open.
int64_t TrickleUntilClosed(Raw& raw, const std::string& bytes, int pauseMs, int64_t start)
{
    for (char byte : bytes) {
        if (send(raw.fd, &byte, 1, MSG_NOSIGNAL) != 1)
            return NowMs() - start;
        pollfd closed {raw.fd, POLLIN, 0};
        if (poll(&closed, 1, pauseMs) > 0)
            return raw.Closed() ? NowMs() - start : -1;
    }
    return -1;
}

// Each trickle sends its bytes faster than the deadline, and takes several
// times the deadline to send them all: a close while they still come is the
// deadline's, however late a busy machine lets the service see it.
TEST_F(DeadlineTest, SilentAndTricklingConnectionsAreClosedAtTheirDeadlines)
{
    // Timed from before the connect: the service cannot have accepted it
    // earlier.
    {
        int64_t start = NowMs();
        Raw silent(Path());
        silent.WaitWithoutLimit();
        EXPECT_TRUE(silent.Closed());
        EXPECT_GE(NowMs() - start, kHandshakeMs - 50) << "closed at the handshake deadline, not before";
    }
    {
        // The handshake's eight bytes take seven pauses.
        int64_t start = NowMs();
        Raw slow(Path());
        int64_t closedAfter = TrickleUntilClosed(slow, U32(4) + U32(0), kHandshakeMs * 9 / 10, start);
        EXPECT_GE(closedAfter, kHandshakeMs - 50) << "a handshake trickled past its deadline is closed, not before";
    }
    {
        // Each byte comes well within the idle time-out, but the frame misses
        // its deadline.
        Raw trickle(Path());
        ASSERT_NE(0u, trickle.Handshake(0));
        int64_t closedAfter = TrickleUntilClosed(trickle, U32(200) + std::string(200, 'x'), 100, NowMs());
        EXPECT_GE(closedAfter, kFrameMs - 50) << "a frame trickled past its deadline is closed, not before";
    }
    // Between frames only the idle time-out counts.
    Raw patient(Path());
    ASSERT_NE(0u, patient.Handshake(0));
    EXPECT_EQ("s" + std::to_string(factory->made.load()) + ":one", Request(patient, "one"));
    usleep((kFrameMs + 200) * 1000);
    EXPECT_EQ("s" + std::to_string(factory->made.load()) + ":two", Request(patient, "two"));
}

TEST_F(ServerTest, ABurstOfConnectsIsQueuedNotRefused)
{
    std::vector<int> burst;
    sockaddr_storage address {};
    socklen_t length = UnixAddress(Path(), &address);
    int refused = 0;
    for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            ++refused;
        burst.push_back(fd);
    }
    EXPECT_EQ(0, refused);
    for (int fd : burst)
        close(fd);
    Raw raw(Path());
    ASSERT_NE(0u, raw.Handshake(0));
    EXPECT_EQ("s1:after", Request(raw, "after"));
}

TEST_F(ServerTest, ASecondInstanceDoesNotStealTheSocket)
{
    struct stat before {};
    ASSERT_EQ(0, lstat(Path(), &before));
    Ref<Factory> otherFactory;
    Ref<ServerUNIX> second;
    EXPECT_EQ(E_FAIL, second->Connect(static_cast<IClassFactory*>(otherFactory.get())));
    struct stat after {};
    ASSERT_EQ(0, lstat(Path(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    Raw raw(Path());
    ASSERT_NE(0u, raw.Handshake(0));
    EXPECT_EQ("s1:mine", Request(raw, "mine"));
    EXPECT_EQ(0, otherFactory->made.load());
}

TEST_F(ServerTest, AStaleSocketIsReplacedAndDisconnectRemovesTheFile)
{
    server->Disconnect(nullptr);
    struct stat gone {};
    EXPECT_NE(0, lstat(Path(), &gone));
    EXPECT_FALSE(Raw(Path()).connected);

    // A socket file without a listener, as a crashed service leaves it.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, Path(), sizeof(address.sun_path));
    ASSERT_EQ(0, bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    close(stale);
    // The staged names a service killed before it linked its socket leaves
    // behind: one of a process that has ended goes, one of a running
    // process stays.
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_EQ(ended, waitpid(ended, nullptr, 0));
    const std::string left = std::string(Path()) + "~" + std::to_string(ended);
    const std::string running = std::string(Path()) + "~1";
    std::ofstream(left) << "";
    std::ofstream(running) << "";

    ASSERT_EQ(S_OK, server->Connect(static_cast<IClassFactory*>(factory.get())));
    Raw raw(Path());
    ASSERT_NE(0u, raw.Handshake(0));
    EXPECT_EQ("s1:back", Request(raw, "back"));
    EXPECT_NE(0, access(left.c_str(), F_OK));
    EXPECT_EQ(0, unlink(running.c_str()));
}

// The service claims the socket before it builds what serves it: a client
// that comes in between waits in the queue and is served once the factory
// is connected.
TEST_F(ServerTest, AClaimedSocketQueuesClientsUntilASourceIsConnected)
{
    server->Disconnect(nullptr);
    ASSERT_EQ(S_OK, server->Connect(nullptr));
    EXPECT_EQ(S_OK, server->Connect(nullptr));
    Raw early(Path());
    ASSERT_TRUE(early.connected);
    early.SendFrame(std::string(4, '\0'));
    ASSERT_EQ(S_OK, server->Connect(static_cast<IClassFactory*>(factory.get())));
    std::string reply;
    ASSERT_TRUE(early.ReadFrame(&reply));
    EXPECT_EQ(4u, reply.size());
    EXPECT_EQ("s1:served", Request(early, "served"));

    // A claim that no source took over lets the file go with the server.
    server->Disconnect(nullptr);
    ASSERT_EQ(S_OK, server->Connect(nullptr));
    server->Disconnect(nullptr);
    struct stat gone {};
    EXPECT_NE(0, lstat(Path(), &gone));
}

TEST_F(ServerTest, ConnectRefusesASourceThatIsNeitherTunnelNorFactory)
{
    Ref<ServerUNIX> other;
    Ref<Nothing> nothing;
    EXPECT_EQ(E_INVALIDARG, other->Connect(nothing.get()));
}

TEST_F(ServerTest, AnotherUserIsRefused)
{
    passwd* nobody = getpwnam("nobody");
    if (getuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    std::string path = Path();
    // The private folder keeps the other user out.
    EXPECT_EQ(0, InChild([&] {
                  if (DropTo(nobody->pw_uid, nobody->pw_gid))
                      return 2;
                  Raw raw(path.c_str());
                  return raw.connected ? 3 : 0;
              }));
    // With the folder and the file opened up, the server itself refuses the
    // peer it sees through its credentials.
    std::string folder = path.substr(0, path.rfind('/'));
    std::string runtime = getenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(0, chmod(runtime.c_str(), 0711));
    ASSERT_EQ(0, chmod(folder.c_str(), 0777));
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    int result = InChild([&] {
        if (DropTo(nobody->pw_uid, nobody->pw_gid))
            return 2;
        Raw raw(path.c_str());
        if (!raw.connected)
            return 3;
        // The service may already have closed it: the send may fail.
        std::string handshake = U32(4) + U32(0);
        send(raw.fd, handshake.data(), handshake.size(), MSG_NOSIGNAL);
        return raw.Closed() ? 0 : 4;
    });
    chmod(runtime.c_str(), 0700);
    chmod(folder.c_str(), 0700);
    chmod(path.c_str(), 0600);
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, factory->made.load());
}

TEST_F(ServerTest, ThePoolIsBoundedAndTheIdlestConnectionMakesRoom)
{
    PoolLimits limits;
    limits.minWaiting = 1;
    limits.maxWaiting = 2;
    limits.maxThreads = 3;
    ASSERT_NO_FATAL_FAILURE(ServeWith(limits));

    Raw a(Path()), b(Path()), c(Path());
    // A thread marks its connection at rest only after its reply has gone
    // out: each is seen at rest before the next request, and a tick of the
    // clock later, so the order of rest is that of the requests.
    unsigned resting = 0;
    for (Raw* raw : {&a, &b, &c}) {
        raw->WaitAtMost(60);
        ASSERT_NE(0u, raw->Handshake(0));
        Request(*raw, "first");
        ++resting;
        ASSERT_TRUE(WaitFor([&] { return server->PoolEvictable() == resting; }, 60000))
            << server->PoolEvictable() << " connections at rest, not " << resting;
        usleep(2000);
    }
    // a has rested longest, but is inside a message; b is next.
    a.Send(U32(10) + "01234");
    ASSERT_TRUE(WaitFor([&] { return server->PoolEvictable() == 2; }, 60000))
        << "a's thread did not take up its message";
    // A fourth client gets b's thread.
    Raw d(Path());
    d.WaitAtMost(60);
    EXPECT_NE(0u, d.Handshake(0));
    EXPECT_TRUE(b.Closed());
    EXPECT_LE(server->PoolThreads(), 3u);
    a.Send("56789");
    std::string reply;
    ASSERT_TRUE(a.ReadFrame(&reply));
    EXPECT_EQ(":0123456789", reply.substr(reply.find(':')));
    reply = Request(c, "still");
    EXPECT_EQ(":still", reply.substr(reply.find(':')));
}

TEST_F(ServerTest, SilentConnectionsNeverStarveALiveClient)
{
    PoolLimits limits;
    limits.longIdleMs = 300;
    ASSERT_NO_FATAL_FAILURE(ServeWith(limits));
    Ref<ClientUNIX> first;
    ASSERT_EQ(":before", Exchange(first.get(), "before").substr(2));
    for (int count : {64, 200}) {
        SCOPED_TRACE(count);
        std::vector<std::unique_ptr<Raw>> silent;
        for (int i = 0; i < count; ++i)
            silent.push_back(std::make_unique<Raw>(Path()));
        Ref<ClientUNIX> client;
        int64_t start = NowMs();
        std::string reply = Exchange(client.get(), "live");
        // A connection that has sent nothing is live for a while: the
        // silent ones ahead of the client in the queue each hold a thread
        // that long, a pool's worth at a time, and no longer.
        EXPECT_LT(NowMs() - start, (count / limits.maxThreads + 2) * (limits.longIdleMs + 1000));
        EXPECT_EQ(":live", reply.substr(reply.find(':')));
        EXPECT_LE(server->PoolThreads(), PoolLimits().maxThreads);
        // The first client's socket, at rest, made room; its next exchange
        // connects again into its session.
        reply = Exchange(first.get(), "again");
        EXPECT_EQ(":again", reply.substr(reply.find(':')));
    }
    EXPECT_FALSE(first->IsDead());
}

// Connections that come and go from many threads start and end pool threads
// all the time: their stacks are kept and used again, not mapped anew for
// each thread.
TEST_F(ServerTest, ConnectionChurnReusesThePoolsStacks)
{
    // One thread waits in accept: each connection starts a thread and each
    // end ends one. However a busy machine delays the pool's threads, no
    // more than the bound run at once: the stacks in use are theirs and
    // those of ended threads not yet freed, all kept once freed. A pool that
    // mapped a stack for each thread maps one for each connection.
    PoolLimits limits;
    limits.minWaiting = 1;
    limits.maxWaiting = 1;
    limits.maxThreads = 16;
    limits.keptStacks = 64;
    ASSERT_NO_FATAL_FAILURE(ServeWith(limits));
    constexpr int kThreads = 8;
    constexpr int kEach = 100;
    const uint64_t before = server->PoolStacksMapped();
    std::atomic<int> answered {0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < kEach; ++n) {
                Ref<ClientUNIX> client;
                answered += Exchange(client.get(), "churn").ends_with(":churn") ? 1 : 0;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(answered, kThreads * kEach);
    const uint64_t mapped = server->PoolStacksMapped() - before;
    std::printf("%d connections mapped %llu stacks\n", kThreads * kEach, static_cast<unsigned long long>(mapped));
    EXPECT_LE(mapped, 3 * limits.maxThreads) << "stacks mapped for " << kThreads * kEach << " connections";
}

// Every thread serves a client inside a request that lasts (as a wait for
// slot events does): a newcomer is refused once it has waited as long as a
// silent connection is given, not left waiting until a request ends, and is
// told so by an empty answer to its handshake; the requests under way go on.
// A client whose socket was refused learns why and keeps its session.
TEST_F(ServerTest, AtTheBoundANewcomerIsRefusedWhenEveryRequestLasts)
{
    PoolLimits limits;
    limits.minWaiting = 1;
    limits.maxWaiting = 2;
    limits.maxThreads = 2;
    limits.longIdleMs = 300;
    limits.frameMs = 60 * 1000;
    ASSERT_NO_FATAL_FAILURE(ServeWith(limits));
    Ref<ClientUNIX> client;
    const std::string before = Exchange(client.get(), "before");
    ASSERT_EQ(":before", before.substr(before.find(':')));
    Raw a(Path()), b(Path());
    ASSERT_NE(0u, a.Handshake(0));
    ASSERT_NE(0u, b.Handshake(0));
    a.Send(U32(10) + "01234");
    b.Send(U32(10) + "01234");
    ASSERT_TRUE(WaitFor([&] { return server->PoolThreads() == 2; }));
    Raw late(Path());
    late.WaitWithoutLimit();
    // The refusal may come before the handshake goes out, when the machine
    // holds this thread back: the newcomer reads the same answer either way.
    const std::string handshake = U32(4) + U32(0);
    (void)send(late.fd, handshake.data(), handshake.size(), MSG_NOSIGNAL);
    // The requests under way last until the test ends them: any answer is
    // the refusal, and none in a minute is a newcomer left waiting.
    pollfd answered {late.fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&answered, 1, 60 * 1000)) << "the newcomer is left waiting while the requests last";
    std::string answer = "none";
    EXPECT_TRUE(late.ReadFrame(&answer));
    EXPECT_EQ("", answer);
    EXPECT_TRUE(late.Closed());
    // The client's socket at rest was closed to make room; its new one is
    // refused in turn.
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    char request[] = "refused";
    EXPECT_EQ(E_SERVER_TOO_BUSY,
              client->Transact(reinterpret_cast<unsigned char*>(request), sizeof(request) - 1, &buffer, &length));
    sec_free(buffer);
    EXPECT_FALSE(client->IsDead());
    for (Raw* raw : {&a, &b}) {
        raw->Send("56789");
        std::string reply;
        ASSERT_TRUE(raw->ReadFrame(&reply));
        EXPECT_EQ(":0123456789", reply.substr(reply.find(':')));
    }
    // A thread is free again: the client is served in its session.
    const std::string after = Exchange(client.get(), "after");
    EXPECT_EQ(before.substr(0, before.find(':')) + ":after", after);
}

// A stop answers every request it has received: the one under way (as a
// wait for slot events, until the service cancels it) is answered before its
// connection ends, and a connection at rest is closed unread, so that its
// client sends its next request to the service that follows.
TEST_F(ServerTest, ADisconnectAnswersTheRequestUnderWayAndClosesTheOnesAtRest)
{
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        void Open()
        {
            std::lock_guard<std::mutex> held(lock);
            open = true;
            changed.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    // Opened however the test ends: the held request's thread must end.
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() { gate->Open(); }
    } opener {gate};
    factory->before = [gate](const std::string& request) {
        if (request != "held")
            return;
        std::unique_lock<std::mutex> held(gate->lock);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(held, [&] { return gate->open; });
    };
    Raw busy(Path()), resting(Path());
    ASSERT_NE(0u, busy.Handshake(0));
    ASSERT_NE(0u, resting.Handshake(0));
    const std::string first = Request(resting, "first");
    ASSERT_EQ(":first", first.substr(first.find(':')));
    busy.SendFrame("held");
    {
        std::unique_lock<std::mutex> held(gate->lock);
        ASSERT_TRUE(gate->changed.wait_for(held, std::chrono::seconds(60), [&] { return gate->entered; }))
            << "the held request did not reach its tunnel";
    }

    server->Disconnect(nullptr);
    resting.WaitAtMost(60);
    EXPECT_TRUE(resting.Closed()) << "the connection at rest was not closed by the stop";
    gate->Open();
    busy.WaitAtMost(60);
    std::string reply;
    ASSERT_TRUE(busy.ReadFrame(&reply)) << "the request under way at the stop was not answered";
    EXPECT_EQ(":held", reply.substr(reply.find(':')));
    EXPECT_TRUE(busy.Closed()) << "the answered connection did not end with the stop";
}

TEST_F(ServerTest, ASessionClosedForIdlenessWaitsForItsProcess)
{
    PoolLimits limits;
    limits.idleMs = 300;
    ASSERT_NO_FATAL_FAILURE(ServeWith(limits));
    uint32_t id = 0;
    {
        Raw raw(Path());
        id = raw.Handshake(0);
        ASSERT_NE(0u, id);
        EXPECT_TRUE(raw.Closed());
    }
    Raw again(Path());
    EXPECT_EQ(id, again.Handshake(id));
    EXPECT_EQ("s1:still", Request(again, "still"));
}

// Microseconds that each thread of process `pid` has been runnable, by
// thread id: on a processor, or waiting for one. A thread that spins is
// runnable all along however busy the machine is, which only moves its time
// from the one to the other; a thread that waits for an event is not.
std::map<std::string, int64_t> RunnableUs(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::map<std::string, int64_t> runnable;
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr)
        return runnable;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        int64_t running = 0, queued = 0;
        if (in >> running >> queued)
            runnable[entry->d_name] = (running + queued) / 1000;
    }
    closedir(folder);
    return runnable;
}

// Why a read of a frame failed, errno cleared before it.
std::string ReadFailure()
{
    if (errno == 0)
        return "its connection ended";
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return "no answer within its wait";
    return strerror(errno);
}

// What waits to be read on `raw` (left there): bytes, its end, or nothing.
std::string Pending(const Raw& raw)
{
    unsigned char bytes[16];
    const ssize_t n = recv(raw.fd, bytes, sizeof(bytes), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        std::string seen = "bytes";
        char hex[4];
        for (ssize_t i = 0; i < n; ++i) {
            snprintf(hex, sizeof(hex), " %02x", bytes[i]);
            seen += hex;
        }
        return seen;
    }
    if (n == 0)
        return "the end of its connection";
    return errno == EAGAIN || errno == EWOULDBLOCK ? "nothing" : strerror(errno);
}

TEST(ServerDescriptors, OutOfDescriptorsTheServiceBacksOffAndKeepsServing)
{
    std::string runtime = kestrin::testsupport::NewRunFolder("comsock-fds-");
    ASSERT_FALSE(runtime.empty());
    int toChild[2], toParent[2];
    ASSERT_TRUE(Channel(toChild));
    ASSERT_TRUE(Channel(toParent));
    pid_t child = fork();
    ASSERT_NE(-1, child) << strerror(errno);
    if (child == 0) {
        close(toChild[1]);
        close(toParent[0]);
        rlimit limit {256, 256};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(2);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        Ref<Factory> factory;
        Ref<ServerUNIX> server;
        if (server->Connect(static_cast<IClassFactory*>(factory.get())) != S_OK || !Say(toParent[1]))
            _exit(3);
        // Every descriptor taken, as other parts of the service might take them.
        std::vector<int> taken;
        if (!Hear(toChild[0]))
            _exit(4);
        // Twice: a descriptor the service's threads held for a moment during
        // the first pass is free again after it.
        for (int pass = 0; pass < 2; ++pass) {
            for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
                 fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
                taken.push_back(fd);
            if (errno != EMFILE)
                _exit(7);
            usleep(pass == 0 ? 300 * 1000 : 0);
        }
        if (!Say(toParent[1]) || !Hear(toChild[0]))
            _exit(5);
        for (int fd : taken)
            close(fd);
        if (!Say(toParent[1]) || !Hear(toChild[0]))
            _exit(6);
        server->Disconnect(nullptr);
        _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    ForkedProcess service {child,
                           {"its limit on open files could not be set", "its service did not start",
                            "it was not asked within a minute to take every descriptor",
                            "it was not asked within a minute to give them back",
                            "it was not asked within a minute to stop",
                            "a descriptor could not be had for another cause than its limit"}};
    ASSERT_TRUE(Hear(toParent[0])) << "the service did not start; " << service.Fate();
    std::string path = std::string(runtime) + "/kestrin/org.kestrin.client." + std::to_string(getuid());
    Raw a(path.c_str()), b(path.c_str());
    a.WaitAtMost(60);
    b.WaitAtMost(60);
    ASSERT_NE(0u, a.Handshake(0)) << service.Fate();
    ASSERT_NE(0u, b.Handshake(0)) << service.Fate();
    // Whether the session of `raw` echoes `body`; what came instead, and
    // what became of the service, when it does not.
    const auto echoes = [&](Raw& raw, const std::string& body) -> testing::AssertionResult {
        raw.SendFrame(body);
        std::string reply;
        errno = 0;
        if (!raw.ReadFrame(&reply))
            return testing::AssertionFailure()
                   << "\"" << body << "\" not answered: " << ReadFailure() << "; " << service.Fate();
        const size_t colon = reply.find(':');
        if (colon == std::string::npos || reply.compare(colon + 1, std::string::npos, body) != 0)
            return testing::AssertionFailure() << "\"" << body << "\" answered with \"" << reply << "\"";
        return testing::AssertionSuccess();
    };
    // Every kind of call once while descriptors are left: the sanitizer build
    // checks an object's type through a pipe the first time it is called.
    EXPECT_TRUE(echoes(a, "first"));
    EXPECT_TRUE(echoes(b, "first"));

    ASSERT_TRUE(Say(toChild[1])) << service.Fate();
    ASSERT_TRUE(Hear(toParent[0])) << "the service did not take every descriptor; " << service.Fate();
    Raw late(path.c_str());
    late.WaitAtMost(60);
    late.SendFrame(U32(0));
    // A spinning thread is runnable in every window; a thread that waits is
    // runnable for long only while the whole machine stalls, which passes.
    // So the check takes up to three windows and judges the last.
    int64_t runnable = 0, wall = 0;
    std::string windows;
    for (int window = 0; window < 3 && (window == 0 || runnable >= wall / 2); ++window) {
        const int64_t start = NowUs();
        const std::map<std::string, int64_t> before = RunnableUs(child);
        ASSERT_FALSE(before.empty()) << "no thread of the service to be seen; " << service.Fate();
        for (int i = 0; i < 5; ++i) {
            const std::string tag = std::to_string(window) + "-" + std::to_string(i);
            ASSERT_TRUE(echoes(a, "a" + tag));
            ASSERT_TRUE(echoes(b, "b" + tag));
            usleep(100 * 1000);
        }
        runnable = 0;
        for (const auto& [thread, us] : RunnableUs(child)) {
            const auto was = before.find(thread);
            runnable = std::max(runnable, us - (was == before.end() ? 0 : was->second));
        }
        wall = NowUs() - start;
        windows += " " + std::to_string(runnable / 1000) + " of " + std::to_string(wall / 1000) + " ms;";
    }
    std::printf("out of descriptors, the service's busiest thread was runnable:%s\n", windows.c_str());
    // A thread that spun would have been runnable the whole time.
    EXPECT_LT(runnable, wall / 2) << "the pool waits; it does not spin:" << windows;
    EXPECT_EQ("nothing", Pending(late)) << "the new client was answered while no descriptor was free; "
                                        << service.Fate();

    ASSERT_TRUE(Say(toChild[1])) << service.Fate();
    ASSERT_TRUE(Hear(toParent[0])) << "the service did not give its descriptors back; " << service.Fate();
    std::string reply;
    errno = 0;
    ASSERT_TRUE(late.ReadFrame(&reply)) << "the new client was not answered once descriptors were free again: "
                                        << ReadFailure() << "; " << service.Fate();
    // An empty answer is a refusal, a zero one a session not made.
    EXPECT_EQ(4u, reply.size());
    EXPECT_NE(U32(0), reply);

    ASSERT_TRUE(Say(toChild[1])) << service.Fate();
    ASSERT_TRUE(service.EndsWithin(60 * 1000)) << "the service did not end within a minute of its stop";
    EXPECT_EQ("exited with 0", service.Fate());
    close(toChild[1]);
    close(toParent[0]);
    EXPECT_EQ(0, system((std::string("rm -rf ") + runtime).c_str()));
}

// The service runs as a user whose processes are bounded, beside another
// program of that user that holds every task left: the pool cannot grow,
// and a client waits. Once that program's threads end, the client is
// answered although every thread of the pool still serves a request.
TEST(ServerThreads, AThreadShortageThatHasPassedLeavesNoCeiling)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root, to run the service as a user of its own";
    const uid_t uid = 45000 + static_cast<uid_t>(getpid() % 5000);
    std::string runtime = kestrin::testsupport::NewRunFolder("comsock-nproc-");
    ASSERT_FALSE(runtime.empty());
    ASSERT_EQ(0, chown(runtime.c_str(), uid, uid));
    int toChild[2], toParent[2];
    ASSERT_TRUE(Channel(toChild));
    ASSERT_TRUE(Channel(toParent));
    pid_t child = fork();
    if (child == 0) {
        // Its own ends only: a test that fails ends it.
        close(toChild[1]);
        close(toParent[0]);
        rlimit tasks {24, 24};
        if (setrlimit(RLIMIT_NPROC, &tasks) != 0 || DropTo(uid, uid) != 0)
            _exit(2);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        Ref<Factory> factory;
        Ref<ServerUNIX> server;
        PoolLimits limits;
        limits.minWaiting = 1;
        limits.maxWaiting = 2;
        limits.maxThreads = 100;
        limits.longIdleMs = 60 * 1000;
        limits.frameMs = 60 * 1000;
        server->SetPoolLimits(limits);
        if (server->Connect(static_cast<IClassFactory*>(factory.get())) != S_OK)
            _exit(3);
        // The other program: threads until the system refuses one more.
        int release[2];
        if (pipe(release) != 0)
            _exit(4);
        std::vector<pthread_t> others;
        for (;;) {
            pthread_t thread {};
            auto hold = [](void* fd) -> void* {
                char c;
                return read(*static_cast<int*>(fd), &c, 1) < 0 ? nullptr : fd;
            };
            if (pthread_create(&thread, nullptr, hold, &release[0]) != 0)
                break;
            others.push_back(thread);
        }
        if (others.empty() || !Say(toParent[1]) || !Hear(toChild[0]))
            _exit(5);
        close(release[1]);
        for (pthread_t thread : others)
            pthread_join(thread, nullptr);
        if (!Say(toParent[1]) || !Hear(toChild[0]))
            _exit(6);
        server->Disconnect(nullptr);
        _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    ForkedProcess service {
        child,
        {"its limit of tasks or its user could not be set", "its service did not start", "it had no pipe",
         "no thread beside the service's could start, or it was not asked within a minute to end them",
         "it was not asked within a minute to stop"}};
    ASSERT_TRUE(Hear(toParent[0])) << "the service and the other program did not start; " << service.Fate();
    std::string path = std::string(runtime) + "/kestrin/org.kestrin.client." + std::to_string(uid);
    // The service serves its own user: connections are made as that user.
    const auto dial = [&] {
        EXPECT_EQ(0, seteuid(uid));
        auto raw = std::make_unique<Raw>(path.c_str());
        EXPECT_EQ(0, seteuid(0));
        return raw;
    };
    // The pool's one thread serves a request that lasts; the next client
    // finds no thread.
    auto busy = dial();
    ASSERT_NE(0u, busy->Handshake(0));
    busy->Send(U32(10) + "01234");
    auto waiting = dial();
    waiting->SendFrame(U32(0));
    pollfd answer {waiting->fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&answer, 1, 1500)) << "no thread for the client while the other program holds every task";

    ASSERT_TRUE(Say(toChild[1])) << service.Fate();
    ASSERT_TRUE(Hear(toParent[0])) << "the other program's threads did not end; " << service.Fate();
    std::string reply;
    ASSERT_TRUE(waiting->ReadFrame(&reply)) << "answered once the shortage has passed; " << service.Fate();
    EXPECT_EQ(4u, reply.size());
    EXPECT_NE(U32(0), reply);
    std::vector<std::unique_ptr<Raw>> more;
    for (int i = 0; i < 3; ++i) {
        more.push_back(dial());
        EXPECT_NE(0u, more.back()->Handshake(0)) << i;
        more.back()->Send(U32(10) + "01234");
    }
    busy->Send("56789");
    ASSERT_TRUE(busy->ReadFrame(&reply));
    EXPECT_EQ(":0123456789", reply.substr(reply.find(':')));

    ASSERT_TRUE(Say(toChild[1])) << service.Fate();
    EXPECT_TRUE(service.EndsWithin(60 * 1000) && WIFEXITED(service.status) && WEXITSTATUS(service.status) == 0)
        << service.Fate();
    close(toChild[1]);
    close(toParent[0]);
    EXPECT_EQ(0, system((std::string("rm -rf ") + runtime).c_str()));
}

TEST(ServerUserSwitch, SwitchesFileGroupsAndUserOrRefusesCleanly)
{
    passwd* nobody = getpwnam("nobody");
    if (getuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;

    // Not root: refused.
    EXPECT_EQ(0, InChild([&] {
                  if (DropTo(uid, gid))
                      return 2;
                  Ref<ServerUNIX> server;
                  return server->UserSwitch("root") == -1 ? 0 : 3;
              }));
    // An unknown user: refused, nothing changed.
    EXPECT_EQ(0, InChild([&] {
                  Ref<ServerUNIX> server;
                  return server->UserSwitch("no-such-user-kestrin") == -1 && getuid() == 0 ? 0 : 3;
              }));
    // The user's runtime folder, where the switched socket goes.
    std::string runtime = kestrin::testsupport::NewRunFolder("comsock-switch-");
    ASSERT_FALSE(runtime.empty());
    ASSERT_EQ(0, chown(runtime.c_str(), uid, gid));
    std::string path = std::string(runtime) + "/kestrin/org.kestrin.client." + std::to_string(uid);

    // The user's own service already listens there: the switch is refused
    // and the running service keeps its socket.
    ASSERT_EQ(0, mkdir((std::string(runtime) + "/kestrin").c_str(), 0700));
    ASSERT_EQ(0, chown((std::string(runtime) + "/kestrin").c_str(), uid, gid));
    int running = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, bind(running, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, chown(path.c_str(), uid, gid));
    ASSERT_EQ(0, listen(running, 5));
    struct stat before {};
    ASSERT_EQ(0, lstat(path.c_str(), &before));
    EXPECT_EQ(0, InChild([&] {
                  Ref<Factory> factory;
                  Ref<ServerUNIX> server;
                  if (server->Connect(static_cast<IClassFactory*>(factory.get())) != S_OK)
                      return 3;
                  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                  return server->UserSwitch("nobody") == -1 && getuid() == 0 ? 0 : 4;
              }));
    struct stat after {};
    ASSERT_EQ(0, lstat(path.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    close(running);

    // The switch, over the stale file the stopped service left: socket moved
    // to the user's folder and owned by the user, groups dropped, no way back
    // to root, and the user's own client, which accepts no service of another
    // user, is served.
    int result = InChild([&] {
        SetApplicationPath("/nonexistent/KestrinClient");
        Ref<Factory> factory;
        Ref<ServerUNIX> server;
        if (server->Connect(static_cast<IClassFactory*>(factory.get())) != S_OK)
            return 3;
        // The user's runtime folder, as a service started for that user
        // finds it in its environment.
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        if (server->UserSwitch("nobody") != S_OK)
            return 4;
        if (getuid() != uid || geteuid() != uid || getgid() != gid || setuid(0) == 0)
            return 5;
        gid_t groups[64];
        int count = getgroups(64, groups);
        for (int i = 0; i < count; ++i)
            if (groups[i] == 0)
                return 6;
        if (path != server->SocketPath())
            return 7;
        struct stat file {};
        if (lstat(path.c_str(), &file) != 0 || file.st_uid != uid || (file.st_mode & 0777) != 0600)
            return 8;
        Ref<ClientUNIX> client;
        if (path != client->SocketPath())
            return 9;
        bool served = Exchange(client.get(), "hi") == "s1:hi";
        server->Disconnect(nullptr);
        return served ? 0 : 10;
    });
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, system((std::string("rm -rf ") + runtime).c_str()));
}
