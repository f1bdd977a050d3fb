// The socket client against the framed server (and against a scripted
// fake service where the server cannot misbehave on purpose): buffers,
// shared sessions across many threads, a lost session, handshakes that fail
// in transit, a request sent again when its socket was closed unread, the
// start of the application, and sockets of ended threads.
#include "client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "comsock_test_util.h"
#include "server.h"
#include "test_process.h"
#include "zelk_fd.h"

using namespace ZELK::PSESVC::COMSOCK;
using namespace ZELK::PSESVC::COMSOCK::test;

namespace {

struct Buffer {
    unsigned char* data = nullptr;
    unsigned long capacity = 0;
    ~Buffer() { sec_free(data); }
    std::string Text(unsigned long length) const { return std::string(reinterpret_cast<char*>(data), length); }
};

HRESULT Call(Client* client, const std::string& request, Buffer& buffer, std::string* reply)
{
    unsigned long length = buffer.capacity;
    HRESULT hr = client->Transact(reinterpret_cast<unsigned char*>(const_cast<char*>(request.data())), request.size(),
                                  &buffer.data, &length);
    if (hr == S_OK) {
        *reply = buffer.Text(length);
        if (length > buffer.capacity)
            buffer.capacity = length;
    }
    return hr;
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetApplicationPath("/nonexistent/KestrinClient");
        ASSERT_EQ(S_OK, server->Connect(static_cast<IClassFactory*>(factory.get())));
    }
    void TearDown() override
    {
        server->Disconnect(nullptr);
        SetApplicationPath(nullptr);
    }

    Ref<Factory> factory;
    Ref<ServerUNIX> server;
};

// A fake service on the socket path: each accepted socket is answered by
// `script`, one after another.
class FakeService {
public:
    FakeService(const char* path, std::function<void(Raw&, int)> script) : m_script(std::move(script))
    {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
        unlink(path);
        std::string folder(path);
        mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0700);
        EXPECT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        listen(m_fd, 5);
        m_path = path;
        m_thread = std::thread([this] {
            for (int n = 0;; ++n) {
                int fd = accept(m_fd, nullptr, nullptr);
                if (fd < 0)
                    return;
                Raw peer(fd);
                m_script(peer, n);
            }
        });
    }
    ~FakeService()
    {
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
        unlink(m_path.c_str());
    }

private:
    int m_fd;
    std::string m_path;
    std::function<void(Raw&, int)> m_script;
    std::thread m_thread;
};

}  // namespace

TEST_F(ClientTest, BuffersAreMadeGrownAndKept)
{
    Ref<ClientUNIX> client;
    Buffer buffer;
    std::string reply;
    ASSERT_EQ(S_OK, Call(client.get(), "hi", buffer, &reply));
    EXPECT_EQ("s1:hi", reply);
    ASSERT_NE(nullptr, buffer.data);
    buffer.capacity = 512;
    unsigned char* kept = buffer.data;
    ASSERT_EQ(S_OK, Call(client.get(), "short", buffer, &reply));
    EXPECT_EQ(kept, buffer.data) << "a reply that fits stays in the caller's buffer";
    std::string big(2000, 'z');
    ASSERT_EQ(S_OK, Call(client.get(), big, buffer, &reply));
    EXPECT_EQ("s1:" + big, reply);
    EXPECT_NE(0u, client->SessionId());

    char* type = nullptr;
    ASSERT_EQ(S_OK, client->GetType(&type));
    EXPECT_EQ(std::string("to UNIX socket\r\n") + server->SocketPath() + "\r\n", type);
    sec_free(type);
    EXPECT_EQ(-1, client->GetType(nullptr));
}

TEST_F(ClientTest, ManyThreadsOfOneObjectShareOneSession)
{
    Ref<ClientUNIX> client;
    constexpr int kThreads = 16;
    constexpr int kCalls = 40;
    std::atomic<int> wrong {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Buffer buffer;
            for (int i = 0; i < kCalls; ++i) {
                std::string request = "t" + std::to_string(t) + "-" + std::to_string(i) + std::string(t * 100, 'p');
                std::string reply;
                HRESULT hr = Call(client.get(), request, buffer, &reply);
                if ((hr != S_OK || reply != "s1:" + request) && wrong++ < 3)
                    fprintf(stderr, "t%d i%d hr %x reply %.20s\n", t, i, hr, reply.c_str());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(1, factory->made.load()) << "one session for the object";
    // Each thread that ended closed its socket: the service saw every one go.
    EXPECT_TRUE(WaitFor([&] { return factory->Count("disconnect") == kThreads; }));
    EXPECT_EQ(kThreads, factory->Count("connect")) << ::testing::PrintToString(factory->Notes().size());
}

TEST_F(ClientTest, ALostSessionMakesTheObjectDeadAndAFailedExchangeIsBroken)
{
    Ref<ClientUNIX> client;
    Buffer buffer;
    std::string reply;
    ASSERT_EQ(S_OK, Call(client.get(), "one", buffer, &reply));

    // An empty request is refused by the service: the tunnel breaks, but the
    // object reconnects with its session on the next call.
    EXPECT_EQ(E_BROKEN_PIPE, Call(client.get(), "", buffer, &reply));
    ASSERT_EQ(S_OK, Call(client.get(), "two", buffer, &reply));
    EXPECT_EQ("s1:two", reply);
    SetFrameLimit(16);
    EXPECT_EQ(E_INVALIDARG, Call(client.get(), std::string(17, 'x'), buffer, &reply));
    SetFrameLimit(0);

    // The service restarts and forgets every session.
    server->Disconnect(nullptr);
    ASSERT_EQ(S_OK, server->Connect(static_cast<IClassFactory*>(factory.get())));
    EXPECT_EQ(-1, Call(client.get(), "three", buffer, &reply));
    EXPECT_TRUE(client->IsDead());
    int made = factory->made.load();
    EXPECT_EQ(-1, Call(client.get(), "four", buffer, &reply));
    EXPECT_EQ(made, factory->made.load());
}

TEST(ClientHandshake, OnlyACompleteAnswerOfZeroMakesTheObjectDead)
{
    SetApplicationPath("/nonexistent/KestrinClient");
    Ref<ClientUNIX> client;
    std::string path = client->SocketPath();
    std::atomic<uint32_t> session {0x1234};
    {
        // 1st socket: a session; 2nd: the answer cut short; 3rd: a reply
        // length of 8; 4th: another session's id; 5th: 0.
        FakeService service(path.c_str(), [&](Raw& peer, int n) {
            uint32_t frame[2];
            if (!peer.ReadExact(frame, 8))
                return;
            if (n == 0) {
                peer.Send(U32(4) + U32(session));
                std::string request;
                while (peer.ReadFrame(&request))
                    peer.SendFrame("r:" + request);
            } else if (n == 1) {
                peer.Send(U32(4) + std::string("\x34\x12", 2));
            } else if (n == 2) {
                peer.Send(U32(8) + U32(session) + U32(0));
            } else if (n == 3) {
                peer.Send(U32(4) + U32(0x9999));
            } else {
                peer.Send(U32(4) + U32(0));
            }
        });
        Buffer buffer;
        std::string reply;
        ASSERT_EQ(S_OK, Call(client.get(), "a", buffer, &reply));
        EXPECT_EQ("r:a", reply);
        EXPECT_EQ(0x1234u, client->SessionId());
        for (int attempt = 1; attempt <= 3; ++attempt) {
            client->Disconnect();
            EXPECT_EQ(-1, Call(client.get(), "b", buffer, &reply)) << attempt;
            EXPECT_FALSE(client->IsDead()) << attempt;
        }
        client->Disconnect();
        EXPECT_EQ(-1, Call(client.get(), "c", buffer, &reply));
        EXPECT_TRUE(client->IsDead());
    }
    SetApplicationPath(nullptr);
}

// The service closes a kept socket at rest to make room by shutting its
// reading side, or closes it with the next request unread: the client sends
// that request again, once, on a fresh socket of its session. A request the
// service has read is never sent again, whatever happens to its answer, nor
// one whose socket the client itself gave up: another thread's Disconnect
// while a request is still being sent fails that exchange.
TEST(ClientResend, OnlyARequestTheServiceNeverReadGoesAgainOnAFreshSocket)
{
    SetApplicationPath("/nonexistent/KestrinClient");
    enum class Close { ReadingShut, RequestUnread, RequestRead, ClientDisconnects };
    struct Case {
        const char* name;
        Close close;
        HRESULT result;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"reading side shut", Close::ReadingShut, S_OK, {"0:a", "1:b"}},
        {"closed with the request unread", Close::RequestUnread, S_OK, {"0:a", "1:b"}},
        {"closed after reading the request", Close::RequestRead, E_BROKEN_PIPE, {"0:a", "0:b"}},
        {"given up by another thread while sending", Close::ClientDisconnects, E_BROKEN_PIPE, {"0:a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<ClientUNIX> client;
        std::mutex lock;
        std::vector<std::string> seen;
        std::atomic<bool> shut {false};
        std::atomic<bool> sending {false};
        // A request far larger than the socket holds is still being sent
        // while the service reads none of it.
        const std::string second = c.close == Close::ClientDisconnects ? std::string(4 << 20, 'b') : "b";
        {
            FakeService service(client->SocketPath(), [&](Raw& peer, int n) {
                uint32_t frame[2];
                if (!peer.ReadExact(frame, 8) || (n > 0 && frame[1] != 0x1234))
                    return;
                peer.Send(U32(4) + U32(0x1234));
                std::string request;
                while (peer.ReadFrame(&request)) {
                    {
                        std::lock_guard<std::mutex> hold(lock);
                        seen.push_back(std::to_string(n) + ":" + request.substr(0, 1));
                    }
                    peer.SendFrame("r:" + request.substr(0, 1));
                    if (n > 0)
                        continue;
                    pollfd next {peer.fd, POLLIN, 0};
                    if (c.close == Close::ReadingShut) {
                        shutdown(peer.fd, SHUT_RD);
                        shut = true;
                        // Until the client gives the socket up.
                        next.events = 0;
                        poll(&next, 1, 10 * 1000);
                        return;
                    }
                    if (c.close == Close::RequestUnread) {
                        poll(&next, 1, 10 * 1000);
                        return;
                    }
                    if (c.close == Close::ClientDisconnects) {
                        // The request begins to arrive; none of it is read.
                        poll(&next, 1, 10 * 1000);
                        sending = true;
                        next.events = 0;
                        poll(&next, 1, 10 * 1000);
                        return;
                    }
                    if (peer.ReadFrame(&request)) {
                        std::lock_guard<std::mutex> hold(lock);
                        seen.push_back("0:" + request);
                    }
                    return;
                }
            });
            // Both requests go on one thread, the second on the socket the
            // first left connected.
            Buffer buffer;
            std::string reply;
            HRESULT first = E_FAIL;
            HRESULT result = S_OK;
            std::thread caller([&] {
                first = Call(client.get(), "a", buffer, &reply);
                if (c.close == Close::ReadingShut)
                    WaitFor([&] { return shut.load(); }, 30000);
                result = Call(client.get(), second, buffer, &reply);
            });
            if (c.close == Close::ClientDisconnects) {
                EXPECT_TRUE(WaitFor([&] { return sending.load(); }, 30000));
                client->Disconnect();
            }
            caller.join();
            EXPECT_EQ(S_OK, first);
            EXPECT_EQ(c.result, result);
            if (c.result == S_OK) {
                EXPECT_EQ("r:b", reply);
            }
            // The fake's last script ends with the client's socket.
            client->Disconnect();
        }
        EXPECT_EQ(c.seen, seen);
        EXPECT_FALSE(client->IsDead());
    }
    SetApplicationPath(nullptr);
}

// A service that gives way closes a fresh socket with its first request
// unread; the service that follows knows none of its sessions. The object
// presents its session there and is told that it is gone: one whose session
// carried nothing yet asks for a new one and is served; one whose session
// carried an exchange is dead (the remoting proxy then connects anew).
TEST(ClientResend, ARequestUnreadByAServiceThatWentGoesToTheOneThatFollows)
{
    SetApplicationPath("/nonexistent/KestrinClient");
    struct Case {
        const char* name;
        bool carried;
        HRESULT result;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"first exchange of the object", false, S_OK, {"handshake 4660 at 1", "handshake 0 at 2", "2:b"}},
        {"after an answered exchange", true, -1, {"0:a", "handshake 4660 at 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<ClientUNIX> client;
        std::mutex lock;
        std::vector<std::string> seen;
        const auto note = [&](const std::string& what) {
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back(what);
        };
        {
            FakeService service(client->SocketPath(), [&](Raw& peer, int n) {
                uint32_t frame[2];
                if (!peer.ReadExact(frame, 8))
                    return;
                if (n == 0) {
                    peer.Send(U32(4) + U32(0x1234));
                    std::string request;
                    if (c.carried && peer.ReadFrame(&request)) {
                        note("0:" + request);
                        peer.SendFrame("r:" + request);
                    }
                    // The next request arrives and is left unread: closing
                    // resets the client's socket.
                    pollfd next {peer.fd, POLLIN, 0};
                    poll(&next, 1, 10 * 1000);
                    return;
                }
                note("handshake " + std::to_string(frame[1]) + " at " + std::to_string(n));
                peer.Send(U32(4) + U32(frame[1] == 0 ? 0x5678 : 0));
                std::string request;
                while (peer.ReadFrame(&request)) {
                    note(std::to_string(n) + ":" + request);
                    peer.SendFrame("r:" + request);
                }
            });
            Buffer buffer;
            std::string reply;
            if (c.carried) {
                ASSERT_EQ(S_OK, Call(client.get(), "a", buffer, &reply));
            }
            EXPECT_EQ(c.result, Call(client.get(), "b", buffer, &reply));
            if (c.result == S_OK) {
                EXPECT_EQ("r:b", reply);
                EXPECT_EQ(0x5678u, client->SessionId());
            }
            EXPECT_EQ(c.result != S_OK, client->IsDead());
            client->Disconnect();
        }
        EXPECT_EQ(c.seen, seen);
    }
    SetApplicationPath(nullptr);
}

TEST(ClientHandshake, AReplyAnnouncedOverTheCapBreaksTheExchange)
{
    SetApplicationPath("/nonexistent/KestrinClient");
    Ref<ClientUNIX> client;
    std::atomic<bool> clientLeft {false};
    {
        // The service announces a huge reply, sends a little of it and waits:
        // the client gives up at once instead of waiting for the rest.
        FakeService service(client->SocketPath(), [&](Raw& peer, int) {
            uint32_t frame[2];
            std::string request;
            if (peer.ReadExact(frame, 8)) {
                peer.Send(U32(4) + U32(0x77));
                if (peer.ReadFrame(&request)) {
                    peer.Send(U32(0xFFFFFFF0u) + "never this much");
                    pollfd gone {peer.fd, POLLIN, 0};
                    clientLeft = poll(&gone, 1, 2000) == 1;
                }
            }
        });
        Buffer buffer;
        std::string reply;
        EXPECT_EQ(E_BROKEN_PIPE, Call(client.get(), "a", buffer, &reply));
        EXPECT_FALSE(client->IsDead());
    }
    EXPECT_TRUE(clientLeft.load());
    SetApplicationPath(nullptr);
}

namespace {

// Run once, on this thread, before its next sendmsg: holds a client's write
// back while the service acts.
thread_local std::function<void()> t_beforeSend;

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    using Real = ssize_t (*)(int, const msghdr*, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sendmsg"));
    if (t_beforeSend)
        std::exchange(t_beforeSend, nullptr)();
    return real(fd, message, flags);
}

// A service that refuses answers and closes at once, without reading: a
// client whose handshake is written only after that close takes the refusal
// waiting for it, not a failed write, as the service being too busy.
TEST(ClientHandshake, ARefusalThatClosedBeforeTheHandshakeWasWrittenSaysTooBusy)
{
    SetApplicationPath("/nonexistent/KestrinClient");
    const struct {
        const char* name;
        std::string refusal;
    } cases[] = {
        {"every thread busy", U32(0)},
        {"table of sessions full", U32(0) + U32(1)},
    };
    for (const auto& c : cases) {
        Ref<ClientUNIX> client;
        std::promise<void> closed;
        FakeService service(client->SocketPath(), [&](Raw& peer, int) {
            peer.Send(c.refusal);
            close(std::exchange(peer.fd, -1));
            closed.set_value();
        });
        t_beforeSend = [&] { closed.get_future().wait(); };
        Buffer buffer;
        std::string reply;
        EXPECT_EQ(E_SERVER_TOO_BUSY, Call(client.get(), "a", buffer, &reply)) << c.name;
        EXPECT_FALSE(t_beforeSend) << c.name;
        EXPECT_FALSE(client->IsDead()) << c.name;
    }
    SetApplicationPath(nullptr);
}

namespace {

// Where set, counts this thread's connects that failed.
thread_local std::atomic<int>* t_failedConnects = nullptr;
// Connects of the process that met a full queue.
std::atomic<int> s_fullQueues {0};

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    using Real = int (*)(int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "connect"));
    const int rc = real(fd, address, length);
    if (rc != 0 && errno == EAGAIN)
        ++s_fullQueues;
    if (rc != 0 && t_failedConnects != nullptr)
        ++*t_failedConnects;
    return rc;
}

// A listener at the client's socket path whose queue is full (a queue of
// none, one connection waiting in it, nobody accepting): the user's own is
// tried again until it takes the client, which it then serves; one whose
// socket file another user owns is refused at once, and nothing is started
// beside it.
TEST(ClientQueue, AFullQueueIsWaitedForOnlyWhereTheSocketIsTheUsers)
{
    std::string folder = kestrin::testsupport::NewRunFolder("comsock-queue-");
    ASSERT_FALSE(folder.empty());
    const std::string script = folder + "/KestrinClient";
    const std::string started = folder + "/started";
    std::ofstream(script) << "#!/bin/sh\necho started >> '" << started << "'\n";
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    SetApplicationPath(script.c_str());
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "the user's own" : "another user's");
        if (!own && getuid() != 0)
            GTEST_SKIP() << "a socket file of another user needs root";
        Ref<ClientUNIX> client;
        const std::string path = client->SocketPath();
        std::string parent = path.substr(0, path.rfind('/'));
        mkdir(parent.c_str(), 0700);
        unlink(path.c_str());
        kestrin::runtime::Fd listener {socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.data(), path.size());
        ASSERT_EQ(0, bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
        ASSERT_EQ(0, listen(listener.get(), 0));
        if (!own) {
            ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
        }
        const kestrin::runtime::Fd waiting {socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        ASSERT_EQ(0, connect(waiting.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
        s_fullQueues = 0;
        bool tried = false;
        bool refusedAtOnce = false;
        std::atomic<bool> called {false};
        std::thread service([&] {
            // Once the client met the full queue and tried again, room is
            // made: the waiting connection is taken, then the client's.
            // Another user's is never waited on: the call ends while his
            // queue stays full (the listener goes only where it did not).
            if (!own) {
                refusedAtOnce = WaitFor([&] { return called.load(); }, 60000);
                listener.reset();
                return;
            }
            tried = WaitFor([] { return s_fullQueues >= 2; }, 60000);
            close(accept(listener.get(), nullptr, nullptr));
            Raw peer(accept(listener.get(), nullptr, nullptr));
            uint32_t frame[2] = {};
            std::string request;
            if (peer.ReadExact(frame, sizeof frame) && frame[0] == 4) {
                peer.Send(U32(4) + U32(0x51));
                if (peer.ReadFrame(&request))
                    peer.SendFrame("own:" + request);
            }
        });
        Buffer buffer;
        std::string reply;
        const HRESULT hr = Call(client.get(), "q", buffer, &reply);
        called = true;
        service.join();
        EXPECT_GE(s_fullQueues.load(), 1);
        if (own) {
            EXPECT_TRUE(tried) << "the client did not try again while the queue was full";
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ("own:q", reply);
        } else {
            EXPECT_TRUE(refusedAtOnce) << "the client waited on another user's full queue";
            EXPECT_EQ(-1, hr);
            EXPECT_EQ(1, s_fullQueues.load()) << "another user's full queue was tried again";
        }
        EXPECT_NE(0, access(started.c_str(), F_OK)) << "a service was started beside the listener";
        unlink(path.c_str());
    }
    SetApplicationPath(nullptr);
    EXPECT_EQ(0, system(("rm -rf '" + folder + "'").c_str()));
}

TEST(ClientStart, TheApplicationIsStartedOncePerObjectAndTheClientRetries)
{
    std::string folder = kestrin::testsupport::NewRunFolder("comsock-app-");
    ASSERT_FALSE(folder.empty());
    std::string script = std::string(folder) + "/KestrinClient";
    std::string log = std::string(folder) + "/started";
    {
        std::ofstream out(script);
        // The second start runs until the test has its service up.
        out << "#!/bin/sh\necho started >> '" << log << "'\n"
            << "[ \"$(wc -l < '" << log << "')\" -eq 2 ] || exit 0\n"
            << "for i in $(seq 600); do [ -e '" << folder << "/served' ] && exit 0; sleep 0.1; done\n";
    }
    chmod(script.c_str(), 0755);
    SetApplicationPath(script.c_str());
    auto starts = [&] {
        std::ifstream in(log);
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    };

    Buffer buffer;
    std::string reply;
    {
        Ref<ClientUNIX> first;
        EXPECT_EQ(-1, Call(first.get(), "x", buffer, &reply));
        EXPECT_TRUE(WaitFor([&] { return starts() == 1; }));
        EXPECT_EQ(-1, Call(first.get(), "x", buffer, &reply));
        usleep(100000);
        EXPECT_EQ(1, starts()) << "once per object";
    }
    // A second object starts it again; the service appears while it retries.
    // Another thread of that object, calling meanwhile, waits for the same
    // start rather than fail: the service comes once that call has met no
    // service and then had its time to fail. On a busy machine that thread
    // may only run later: the service waits for its first try.
    Ref<Factory> factory;
    Ref<ServerUNIX> server;
    Ref<ClientUNIX> second;
    Buffer otherBuffer;
    std::string otherReply;
    HRESULT other = E_FAIL;
    std::atomic<bool> otherDone {false};
    std::atomic<int> otherFailedConnects {0};
    std::thread otherThread;
    std::thread service([&] {
        if (!WaitFor([&] { return starts() == 2; }))
            return;
        otherThread = std::thread([&] {
            t_failedConnects = &otherFailedConnects;
            other = Call(second.get(), "z", otherBuffer, &otherReply);
            otherDone = true;
        });
        WaitFor([&] { return otherFailedConnects > 0 || otherDone; }, 30000);
        WaitFor([&] { return otherDone.load(); }, 1000);
        server->Connect(static_cast<IClassFactory*>(factory.get()));
        std::ofstream(folder + "/served") << "";
    });
    HRESULT hr = Call(second.get(), "y", buffer, &reply);
    service.join();
    ASSERT_TRUE(otherThread.joinable()) << "the second start";
    otherThread.join();
    EXPECT_GT(otherFailedConnects.load(), 0) << "the other thread called only once the service was there";
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ("s1:y", reply);
    EXPECT_EQ(S_OK, other) << "the other thread's call while the start was under way";
    EXPECT_EQ("s1:z", otherReply);
    server->Disconnect(nullptr);
    SetApplicationPath(nullptr);
    EXPECT_EQ(0, system((std::string("rm -rf ") + folder).c_str()));
}

TEST(ClientPeer, AServiceOfAnotherUserIsRefusedEvenRoot)
{
    passwd* nobody = getpwnam("nobody");
    if (getuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    // The user's own folder, where a service run by root listens and would
    // answer every handshake.
    std::string runtime = kestrin::testsupport::NewRunFolder("comsock-peer-");
    ASSERT_FALSE(runtime.empty());
    ASSERT_EQ(0, chown(runtime.c_str(), nobody->pw_uid, nobody->pw_gid));
    std::string folder = std::string(runtime) + "/kestrin";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid));
    std::string path = folder + "/org.kestrin.client." + std::to_string(nobody->pw_uid);
    std::atomic<int> handshakes {0};
    {
        FakeService service(path.c_str(), [&](Raw& peer, int) {
            uint32_t frame[2];
            if (peer.ReadExact(frame, 8)) {
                ++handshakes;
                peer.Send(U32(4) + U32(0x1234));
            }
        });
        ASSERT_EQ(0, chown(path.c_str(), nobody->pw_uid, nobody->pw_gid));
        EXPECT_EQ(0, InChild([&] {
                      SetApplicationPath("/nonexistent/KestrinClient");
                      if (DropTo(nobody->pw_uid, nobody->pw_gid))
                          return 2;
                      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                      Ref<ClientUNIX> client;
                      if (path != client->SocketPath())
                          return 3;
                      Buffer buffer;
                      std::string reply;
                      return Call(client.get(), "x", buffer, &reply) == -1 ? 0 : 4;
                  }));
    }
    EXPECT_EQ(0, handshakes.load()) << "refused before the handshake";
    EXPECT_EQ(0, system((std::string("rm -rf ") + runtime).c_str()));
}
