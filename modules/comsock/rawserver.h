// The transport of the local HTTPS server: a TCP server on 127.0.0.1 and
// [::1] (where the system has an IPv6 loopback) whose
// connections carry an unframed byte stream. Every accepted connection gets a
// tunnel of its own, told the peer's process id; every chunk received goes to
// that tunnel and whatever it answers is written back.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>

#include "comsock_pool.h"
#include "zelk_classfactory.h"
#include "zelk_object.h"
#include "zelk_ptr.h"
#include "zelk_tunnel.h"

namespace ZELK::PSESVC::COMSOCK {

inline constexpr const char* kWebAdapterTrace = "webadapter";
constexpr unsigned long kRawBufferSize = 16384;
// How long a connection whose last answer is sent still takes (and drops)
// what its client sends before it is closed.
constexpr int kLingerMs = 5000;
// Refused connections are said at most once in this time, as a count.
constexpr int kRefusalLineMs = 1000;

class RAWServer : public ITunnelSource, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(RAWServer)
    ZELK_INTMAP_ENTRY(ITunnelSource)
    ZELK_END_INTMAP()

    // Attaches to a tunnel or a class factory, takes the port from the
    // source's ATTR_LOCAL_PORT, opens the listening sockets (127.0.0.1, and
    // [::1] taking IPv6 alone) and starts the pool; either address held is
    // the port held. 0; 0x80000003 for any other source; -1 when no socket can be
    // created; when the port cannot be bound, 0x80004005 (another socket
    // holds it), 0x80070005 (it needs privilege) or a ZELK_BindFailure code.
    HRESULT Connect(IUnknown* source) override;
    // Detaches and stops; 0. Connect may start the server again.
    HRESULT Disconnect(IUnknown* source) override;

    virtual HRESULT SetLocalPort(int port) = 0;
    int LocalPort() const { return ntohs(m_address.sin_port); }
    void SetPoolLimits(const PoolLimits& limits) { m_pool.SetLimits(limits); }
    unsigned PoolThreads() { return m_pool.Running(); }

protected:
    RAWServer();
    ~RAWServer() override;

    sockaddr_in m_address {};

private:
    // What the pool's threads call: a member, not a base of this class, so
    // that the destructors of the classes made from it, which run before
    // this one stops the pool, change nothing those threads read.
    class Host final : public IAcceptHandler {
    public:
        explicit Host(RAWServer& server) : m_server(server) {}
        void Serve(Served& connection, FrameBuffer& buffer) override { m_server.Serve(connection, buffer); }
        bool Admit(int fd) override { return m_server.Admit(fd); }

    private:
        RAWServer& m_server;
    };

    HRESULT Listen(const sockaddr* address, socklen_t length, int* fd);
    bool Admit(int fd);
    // Counts a refused connection (none with `flush`) and says the count
    // when a line is due.
    void SayRefused(bool flush);
    void Serve(Served& connection, FrameBuffer& buffer);
    void Linger(Served& connection, FrameBuffer& buffer);
    void SayGoodbye(Served& connection, ITunnel* tunnel, FrameBuffer& buffer);
    HRESULT GetTunnel(ITunnel** tunnel);

    // Not fork-handled, these two: the service's alone, and the service forks no child.
    std::mutex m_refsLock;
    std::mutex m_refusedLock;
    unsigned m_refused = 0;       // refused since the last line
    int64_t m_refusedSaidAt = 0;  // when that line was written
    ZELK_PTR(ITunnel) m_direct;
    ZELK_PTR(IClassFactory) m_factory;
    // Before the pool, which stops and is joined before the host goes.
    Host m_host {*this};
    AcceptPool m_pool;
};

class ServerRawTCP : public RAWServer {
public:
    ServerRawTCP();
    HRESULT SetLocalPort(int port) override;
};

}  // namespace ZELK::PSESVC::COMSOCK
