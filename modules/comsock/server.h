// The service's end of the local transport: a listening socket, its pool of
// accept-and-serve threads, the framed protocol with its session handshake,
// and the table of live sessions. "zelk.comunix.server" listens on the
// per-user Unix-domain socket, "zelk.comsock.server" on 127.0.0.1:34443.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comsock_framed.h"
#include "comsock_path.h"
#include "comsock_pool.h"
#include "comsock_sessions.h"
#include "zelk_classfactory.h"
#include "zelk_object.h"
#include "zelk_ptr.h"
#include "zelk_tunnel.h"

namespace ZELK::PSESVC::COMSOCK {

constexpr uint16_t kServicePort = 34443;

class Server : public ITunnelSource, public IPSESVCSession, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(Server)
    ZELK_INTMAP_ENTRY(ITunnelSource)
    ZELK_INTMAP_ENTRY(IPSESVCSession)
    ZELK_END_INTMAP()

    // Attaches to a tunnel (every session uses it) or a class factory (a new
    // tunnel per session), opens the listening socket and starts the pool.
    // Without a source only claims the socket: it is bound and listens, and
    // clients wait in its queue until a source is connected.
    // 0; 0x80000003 for any other source; -1 when no socket can be created;
    // 0x80004005 when the socket cannot be bound (a running service holds
    // it) or its folder is not private; 0x80070005 for a foreign folder.
    HRESULT Connect(IUnknown* source) override;
    // Detaches and stops: the listening socket closes (the socket file goes),
    // served clients are woken and end. Always 0.
    HRESULT Disconnect(IUnknown* source) override;
    // Gives the socket to `user` and makes the process that user (supplementary
    // groups, group id, user id, each checked). 0, or -1 with nothing changed
    // in the process's identity.
    HRESULT UserSwitch(const char* user) override;

    // The socket path field := this process's socket path.
    HRESULT CreateSocketName();
    HRESULT GetUID(const char* user, unsigned int& uid, unsigned int& gid);
    static HRESULT CreateSocketPath(char* path);

    const char* SocketPath() const { return m_socketPath; }
    size_t SessionCount() { return m_sessions.Count(); }
    unsigned PoolThreads() { return m_pool.Running(); }
    unsigned PoolWaiting() { return m_pool.Waiting(); }
    uint64_t PoolStacksMapped() { return m_pool.StacksMapped(); }
    unsigned PoolEvictable() { return m_pool.Evictable(); }
    void SetPoolLimits(const PoolLimits& limits) { m_pool.SetLimits(limits); }
    void SetSessionLimits(const SessionLimits& limits) { m_sessions.SetLimits(limits); }

    // The socket path last computed in this process, and the single user.
    static char s_szSockPath[kSocketPathSize];
    static const char* SingleUser() { return SingleUserName(); }

protected:
    Server();
    ~Server() override;

    int m_family = AF_INET;
    int m_type = SOCK_STREAM;
    int m_protocol = 0;
    sockaddr_storage m_address {};
    socklen_t m_addressLength = 0;

private:
    // What the pool's threads call: a member, not a base of this class, so
    // that the destructors of the classes made from it, which run before
    // this one stops the pool, change nothing those threads read.
    class Host final : public ISessionHost, public IAcceptHandler {
    public:
        explicit Host(Server& server) : m_server(server) {}
        HRESULT AttachSession(uint32_t* id, ITunnel** tunnel, const PeerInfo& peer) override
        {
            return m_server.AttachSession(id, tunnel, peer);
        }
        void DetachSession(uint32_t id) override { m_server.m_sessions.Leave(id); }
        void ClientNotice(ClientNoticeKind kind, const PeerInfo& peer) override { m_server.ClientNotice(kind, peer); }
        bool IsStopping() override { return m_server.m_pool.IsStopping(); }
        void Serve(Served& connection, FrameBuffer& buffer) override { m_server.Serve(connection, buffer); }
        int WatchFd() override { return m_server.m_sessions.WatchFd(); }
        void Watched() override { m_server.m_sessions.EndExited(); }
        void Refuse(int fd) override;

    private:
        Server& m_server;
    };

    HRESULT AttachSession(uint32_t* id, ITunnel** tunnel, const PeerInfo& peer);
    void SayTableFull(uint32_t pid);
    void ClientNotice(ClientNoticeKind kind, const PeerInfo& peer);
    void Serve(Served& connection, FrameBuffer& buffer);

    // With `remaking`, the socket is made again where its path went: no
    // folder above the socket's own is made. *joined: whether its path was
    // watched anew.
    HRESULT OpenListener(int* fd, bool remaking = false, bool* joined = nullptr);
    HRESULT BindUnix(int fd, bool remaking);
    // What a socket path that cannot be had says, after `lead`.
    void SayNoSocketPath(const char* lead);
    // The listening socket on this process's name (ZELK_ServiceName), where
    // this process holds the key store's claim; -1 otherwise.
    int OpenServiceName();
    void RefuseFolder(const std::string& folder, const PrivateFolder& found);
    HRESULT BindAt(int fd, int dir, const char* name);
    HRESULT LinkAt(int dir, const std::string& staged);
    int LockFolder(int dir);
    std::string ElsewhereAdvice(const char* lead) const;
    HRESULT FreeSocketPath(int dir);
    HRESULT MakePrivate(int dir, const std::string& name);
    HRESULT SameFolder(int dir, const std::string& folder);
    void RemoveSocketFile();
    // The file at the socket's path is the socket this server bound.
    bool StillBound();
    // The socket's path watched as the key store's is: when the socket goes
    // (its file, or a folder of its path, moved or removed), it is made
    // again where the session's path leads now. True when it was not
    // watched before.
    bool WatchSocketPath(const std::string& path);
    void SocketPathChanged();
    // One look at the path: true when a path was watched anew, whose
    // change before its watch began is looked for with another look.
    bool RemakeOnce();
    void LeaveSocketWatches();
    HRESULT Listen(int fd);
    bool PeerAllowed(int fd, PeerInfo* peer);
    ZELK_PTR(ITunnelCallback) Callback();

    // Not fork-handled, this and the locks below: the service's alone, and the service forks no child.
    std::mutex m_refsLock;
    ZELK_PTR(ITunnel) m_direct;
    ZELK_PTR(IClassFactory) m_factory;
    ZELK_PTR(ITunnelCallback) m_callback;
    std::atomic<bool> m_hasCallback {false};

    // The listening socket of a claim, until a source takes it over.
    std::mutex m_claimLock;
    int m_claimed = -1;
    int m_claimedName = -1;

    std::mutex m_pathLock;
    char m_socketPath[512] = {};
    bool m_ownsFile = false;
    // The socket file bound at the socket path.
    dev_t m_boundDev = 0;
    ino_t m_boundIno = 0;

    // The watches of the paths the socket was made at, each joined once.
    std::mutex m_watchLock;
    std::vector<std::pair<std::string, void*>> m_watched;
    std::atomic<bool> m_leaving {false};
    // One making again at a time, whichever watch told.
    std::mutex m_remakeLock;
    // Under m_remakeLock: the socket is made again at the path it was at.
    // Its folder, gone, is not made again there while the service runs: a
    // move of the data home to another file system empties it and then
    // removes the folder above, and a move back copies it in anew. Clients
    // reach the service by its name meanwhile; the socket is made in the
    // folder once one is there again.
    bool m_remakeInPlace = false;
    uid_t m_owner = 0;
    gid_t m_ownerGroup = 0;

    SessionTable m_sessions;
    // Sessions refused for a full table since the last line said so, and
    // when that line was written: at most one a second.
    std::atomic<uint64_t> m_tableRefusals {0};
    std::atomic<int64_t> m_tableSaidAt {INT64_MIN / 2};
    // Before the pool, which stops and is joined before the host goes.
    Host m_host {*this};
    AcceptPool m_pool;
};

class ServerUNIX : public Server {
public:
    ServerUNIX();
};

class ServerTCP : public Server {
public:
    ServerTCP();
};

}  // namespace ZELK::PSESVC::COMSOCK
