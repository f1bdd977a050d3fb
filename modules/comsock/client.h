// The client end of the local transport: a tunnel that carries each request
// as one frame on the calling thread's own socket and hands back the reply.
// All sockets of one object share one session. "zelk.comunix.client" reaches
// the per-user Unix-domain socket, "zelk.comsock.client" 127.0.0.1:34443.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "comsock_path.h"
#include "qev_fork.h"
#include "zelk_object.h"
#include "zelk_tunnel.h"

namespace ZELK::PSESVC::COMSOCK {
struct ClientSockets;
}  // namespace ZELK::PSESVC::COMSOCK

// A forked child has the object's sockets too, but they are the parent's:
// frames of the child's on them would mix with the parent's. The child
// closes its copies and connects anew (presenting the object's session).
template <>
struct ZELK_ForkLockOps<ZELK::PSESVC::COMSOCK::ClientSockets> {
    static bool TryTake(void* sockets);
    static void GiveBack(void* sockets);
    static void InChild(void* sockets);
};

namespace ZELK::PSESVC::COMSOCK {

// The open sockets of a client object; shared with the threads that hold
// one, so that a thread that ends can close its own even after the object is
// gone.
struct ClientSockets {
    std::mutex lock;
    // descriptor -> (generation, given up)
    std::unordered_map<int, std::pair<uint64_t, bool>> open;
    uint64_t generation = 0;
    ZELK_ForkHandled forked {*this};
};

// The program started when the service's socket cannot be reached: the
// installed "KestrinClient" beside the libraries. Tests name another one
// (nullptr restores the installed one).
void SetApplicationPath(const char* path);

class Client : public ITunnel, public ITunnelInfo, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(Client)
    ZELK_INTMAP_ENTRY(ITunnel)
    ZELK_INTMAP_ENTRY(ITunnelInfo)
    ZELK_END_INTMAP()

    // One exchange on the calling thread's socket. 0; -1 when the object is
    // dead or no socket can be connected; 0x80000003 for a request over the
    // frame limit; 0x8007006D when the exchange fails after connecting (every
    // socket of the object is then given up). The service closes a socket at
    // rest to make room for other clients, and a service that gives way
    // those it has not answered, never one with a request under way, and it
    // stops reading it first: a socket that refuses the request or is reset
    // before any of the reply arrived is replaced by a fresh one, to the
    // service that follows where this one stops, and the request sent again,
    // by a start's bound. A socket that this object's own Disconnect gave up
    // (from another thread) is not: that exchange fails with 0x8007006D. The
    // current buffer is always stored through `out`.
    HRESULT Transact(unsigned char* in, unsigned long inLength, unsigned char** out, unsigned long* outLength) override;
    // Gives up every socket of the object; 0.
    HRESULT Disconnect() override;
    HRESULT GetType(char** type) override;

    // The calling thread's connected socket, or -1. A wait for a
    // service that stops or starts ends by `bound` (default: a start's
    // bound from now). With `successorAwaited` the service last connected
    // has stopped, and the one that follows is awaited as for a claim seen
    // stopping.
    int Connect(std::chrono::steady_clock::time_point bound = {}, bool successorAwaited = false);
    // Starts KestrinClient, or waits for the start that holds the start
    // lock (another client program's, or a desktop start's that takes
    // over), and connects by `bound` (default: a start's bound from now).
    int Start(std::chrono::steady_clock::time_point bound = {});
    HRESULT CreatePipeName();
    HRESULT DisconnectAll();

    uint32_t SessionId() const { return m_sessionId; }
    bool IsDead() const { return m_dead; }
    const char* SocketPath() const { return m_socketPath; }

protected:
    Client();
    ~Client() override;

    int m_family = 0;
    int m_type = 0;
    int m_protocol = 0;
    sockaddr_storage m_address {};
    socklen_t m_addressLength = 0;
    const char* m_typeText = "";
    char m_socketPath[512] = {};

public:
    using Sockets = ClientSockets;

private:
    int NewSocket(std::chrono::steady_clock::time_point bound, bool successorAwaited);
    int Dial(const sockaddr_storage& address, socklen_t length, const char* path,
             std::chrono::steady_clock::time_point bound, int* error);
    bool OwnSocketFile(const char* path) const;
    int DialRunningService(std::chrono::steady_clock::time_point bound, bool* stopping);
    // This user's service by its name (ZELK_DialServiceName), or -1.
    int DialServiceName(std::chrono::steady_clock::time_point bound);
    bool PeerAllowed(int fd);
    HRESULT Handshake(int fd);
    int Greet(int fd);
    void Forget(int fd, uint64_t generation);
    void ForgetOwn();
    bool GivenUpByUs();
    HRESULT Exchange(int fd, unsigned char* in, unsigned long inLength, unsigned char** out, unsigned long* outLength);

    uint64_t m_objectId;
    std::shared_ptr<Sockets> m_sockets;
    std::atomic<uint32_t> m_sessionId {0};
    std::atomic<bool> m_autoStart {true};
    std::atomic<bool> m_dead {false};
    // The trace said once that another socket serves this client.
    std::atomic<bool> m_toldElsewhere {false};
    // The trace said once that this user's service stops.
    std::atomic<bool> m_toldStopping {false};
    // The trace said once that this user's service serves by its name.
    std::atomic<bool> m_toldNamed {false};
    // The trace said once that another user holds the service's name.
    std::atomic<bool> m_toldNameTaken {false};
    // Threads inside Start.
    std::atomic<int> m_starting {0};
    // An exchange of the session was answered.
    std::atomic<bool> m_carried {false};
    // Single-user mode was configured when the path was computed.
    bool m_singleUser = false;
    std::mutex m_firstHandshake;
    ZELK_ForkHandled m_firstHandshakeForked {m_firstHandshake};
};

class ClientUNIX : public Client {
public:
    ClientUNIX();
};

class ClientTCP : public Client {
public:
    ClientTCP();
};

}  // namespace ZELK::PSESVC::COMSOCK
