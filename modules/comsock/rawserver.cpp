#include "rawserver.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "comsock_io.h"
#include "comsock_peer.h"
#include "server.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC::COMSOCK {

RAWServer::RAWServer() : m_pool(&m_host, kWebAdapterTrace)
{
    m_address.sin_family = AF_INET;
    m_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

RAWServer::~RAWServer()
{
    m_pool.Stop();
    m_pool.Join();
    SayRefused(true);
}

HRESULT RAWServer::Connect(IUnknown* source)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "RAWServer::Connect");
    ZELK_PTR(ITunnel) direct;
    ZELK_PTR(IClassFactory) factory;
    direct = source;
    factory = source;
    {
        std::lock_guard<std::mutex> lock(m_refsLock);
        m_direct = direct;
        m_factory = factory;
    }
    ZELK_PTR(ITunnelCallback) callback;
    callback = factory.getObject();
    if (callback)
        callback->SetTunnelSource(static_cast<ITunnelSource*>(this));
    if (!direct && !factory)
        return trace.result = E_INVALIDARG;

    ZELK_PTR(ITunnelControl) control;
    control = source;
    if (control) {
        SECAttribute port {};
        port.id = ATTR_LOCAL_PORT;
        control->GetProperties(&port);
        long value = 0;
        if (ZELK_AttrGetInteger(&port, ATTR_LOCAL_PORT, &value) && value > 0 && value <= 65535)
            SetLocalPort(static_cast<int>(value));
    }

    if (!m_pool.IsListening()) {
        int fd = -1;
        HRESULT hr = Listen(reinterpret_cast<const sockaddr*>(&m_address), sizeof(m_address), &fd);
        if (FAILED(hr))
            return trace.result = hr;
        // A browser asks [::1] first for localhost: the port is held there
        // too, or another user could listen there and take the user's
        // requests. Without an IPv6 loopback, 127.0.0.1 serves alone.
        sockaddr_in6 loopback6 {};
        loopback6.sin6_family = AF_INET6;
        loopback6.sin6_addr = in6addr_loopback;
        loopback6.sin6_port = m_address.sin_port;
        int fd6 = -1;
        hr = Listen(reinterpret_cast<const sockaddr*>(&loopback6), sizeof(loopback6), &fd6);
        if (hr == S_FALSE) {
            SECTRACE_FormatLn(kWebAdapterTrace, 2,
                              "the local server listens on 127.0.0.1 port %d alone: this system has no IPv6 "
                              "loopback ([::1])",
                              LocalPort());
        } else if (FAILED(hr)) {
            CloseFd(fd);
            return trace.result = hr;
        }
        SECTRACE_FormatLn(kWebAdapterTrace, 3, "Hearthgate Service Socket open on 127.0.0.1%s Port %d",
                          fd6 >= 0 ? " and [::1]" : "", LocalPort());
        hr = m_pool.Start(fd, fd6);
        if (FAILED(hr))
            return trace.result = hr;
    }
    return trace.result = S_OK;
}

// A listening socket on `address` (an IPv6 one takes IPv6 alone) in *fd.
// S_FALSE, without a socket, when the system has no such address (no IPv6,
// or no loopback address of that family); when the port cannot be bound,
// 0x80004005 (another socket holds it), 0x80070005 (it needs privilege) or a
// ZELK_BindFailure code; -1 when no socket can be made.
HRESULT RAWServer::Listen(const sockaddr* address, socklen_t length, int* fd)
{
    *fd = -1;
    const bool v6 = address->sa_family == AF_INET6;
    int s = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0 && v6 && errno == EAFNOSUPPORT)
        return S_FALSE;
    if (s < 0) {
        SECTRACE_WriteLn(kWebAdapterTrace, 1, "localhost TCP socket can not be created");
        return -1;
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (v6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
        CloseFd(s);
        return S_FALSE;
    }
    if (bind(s, address, length) != 0) {
        int error = errno;
        CloseFd(s);
        if (v6 && error == EADDRNOTAVAIL)
            return S_FALSE;
        SECTRACE_FormatLn(kWebAdapterTrace, 1, "localhost TCP socket can not be used,error: %d (%s)", error,
                          strerror(error));
        if (error == EADDRINUSE) {
            uint32_t pid = GetPidUsingPort(LocalPort());
            std::string path = ReadProcessPath(pid);
            if (!path.empty())
                SECTRACE_FormatLn(kWebAdapterTrace, 1,
                                  "********************** ERROR STARTING HEARTHGATE ***********************\n"
                                  "local TCP port %d is in use by process[%d] %s\n"
                                  "********************** ERROR STARTING HEARTHGATE ***********************",
                                  LocalPort(), pid, path.c_str());
        }
        // The reason goes to the caller, who tells the user: a port that
        // another program holds, one that needs privilege, or another.
        if (error == EACCES || error == EPERM)
            return E_ACCESSDENIED;
        return error == EADDRINUSE ? E_FAIL : ZELK_BindFailure(error);
    }
    if (listen(s, kListenBacklog) != 0) {
        CloseFd(s);
        return E_FAIL;
    }
    *fd = s;
    return S_OK;
}

HRESULT RAWServer::Disconnect(IUnknown*)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "RAWServer::Disconnect");
    ZELK_PTR(ITunnelCallback) callback;
    {
        std::lock_guard<std::mutex> lock(m_refsLock);
        callback = m_factory.getObject();
        m_direct = static_cast<ITunnel*>(nullptr);
        m_factory = static_cast<IClassFactory*>(nullptr);
    }
    if (callback)
        callback->SetTunnelSource(nullptr);
    m_pool.Stop();
    SayRefused(true);
    return trace.result = S_OK;
}

// The local API is the user's own: a socket of another user, or one whose
// owner cannot be told, gets nothing, not even a thread.
bool RAWServer::Admit(int fd)
{
    uid_t owner = 0;
    if (GetTcpPeerUid(fd, &owner) && owner == geteuid())
        return true;
    SayRefused(false);
    return false;
}

// Refusals are said as a count, at most a line a second: a line each would
// let a flood of them hold every accepting thread on the trace's lock.
void RAWServer::SayRefused(bool flush)
{
    unsigned count = 0;
    {
        std::lock_guard<std::mutex> lock(m_refusedLock);
        m_refused += flush ? 0 : 1;
        const int64_t now = NowMs();
        if (m_refused == 0 || (!flush && now < m_refusedSaidAt + kRefusalLineMs))
            return;
        count = m_refused;
        m_refused = 0;
        m_refusedSaidAt = now;
    }
    SECTRACE_FormatLn(kWebAdapterTrace, 1, "connections from another user or an unknown socket refused: %u", count);
}

HRESULT RAWServer::GetTunnel(ITunnel** tunnel)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "RAWServer::GetTunnel");
    *tunnel = nullptr;
    ZELK_PTR(ITunnel) direct;
    ZELK_PTR(IClassFactory) factory;
    {
        std::lock_guard<std::mutex> lock(m_refsLock);
        direct = m_direct;
        factory = m_factory;
    }
    if (direct) {
        *tunnel = direct.Detach();
        return trace.result = S_OK;
    }
    if (!factory)
        return trace.result = E_FAIL;
    trace.result = factory->CreateInstance(nullptr, IID_ITunnel, reinterpret_cast<void**>(tunnel));
    if (SUCCEEDED(trace.result) && *tunnel == nullptr)
        trace.result = E_FAIL;
    return trace.result;
}

void RAWServer::Serve(Served& connection, FrameBuffer& buffer)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "RAWServer::Connection::ReceiveMessages");
    ZELK_PTR(ITunnel) tunnel;
    if (FAILED(buffer.Reserve(kRawBufferSize)) || FAILED(GetTunnel(&tunnel)) || !tunnel) {
        SECTRACE_WriteLn(kWebAdapterTrace, 1, "can not start connection, invalid socket, abort ...");
        trace.result = E_FAIL;
        return;
    }
    int fd = connection.fd;
    uint32_t pid = GetTcpPeerPid(fd);
    SECTRACE_FormatLn(kWebAdapterTrace, 3, "*** New Connection ***\nSocket connection from PID %d", pid);
    std::string path = ReadProcessPath(pid);
    if (!path.empty())
        SECTRACE_FormatLn(kWebAdapterTrace, 3, "Socket connection from process %s", path.c_str());
    ZELK_PTR(ITunnelControl) control;
    control = tunnel.getObject();
    if (control) {
        SECAttribute attribute {};
        attribute.id = ATTR_CLIENT_PID;
        attribute.value = &pid;
        control->SetProperties(&attribute);
    }

    // Deadlines are totals, however the bytes trickle in: the first message
    // (a TLS session's first flight) is due whole by the handshake deadline
    // from the accept, every later one by the frame deadline from its first
    // byte. A message lasts until the tunnel answers it with bytes: bytes it
    // takes without an answer (part of a record, the rest of a request)
    // never move its deadline. Once answered, the client owes its next bytes
    // within the frame deadline, so that a session that goes silent after its
    // handshake is closed like a request that stops halfway.
    int64_t due = connection.accepted + connection.limits.handshakeMs;
    bool first = true;
    bool waiting = true;
    trace.result = S_OK;
    while (!m_pool.IsStopping()) {
        ssize_t received = ReceiveSome(fd, buffer.data, buffer.capacity, due);
        if (received < 0 && NowMs() >= due && !m_pool.IsStopping()) {
            SayGoodbye(connection, tunnel, buffer);
            trace.result = E_ABORT;
            break;
        }
        if (received <= 0 || (waiting && !connection.Claim())) {
            trace.result = E_ABORT;
            break;
        }
        if (waiting && !first)
            due = NowMs() + connection.limits.frameMs;
        waiting = false;
        unsigned char* before = buffer.data;
        unsigned long reply = buffer.capacity;
        HRESULT hr = tunnel->Transact(buffer.data, static_cast<unsigned long>(received), &buffer.data, &reply);
        // A replaced buffer is known to hold the reply and no more; a buffer
        // grown in place holds the larger reply the tunnel reports.
        if (buffer.data != before || reply > buffer.capacity)
            buffer.capacity = reply;
        if (buffer.data == nullptr) {
            buffer.capacity = 0;
            trace.result = E_FAIL;
            break;
        }
        if (FAILED(hr)) {
            trace.result = E_FAIL;
            break;
        }
        if (hr == S_OK && reply > 0
            && FAILED(WriteBy(fd, buffer.data, reply, nullptr, 0, NowMs() + connection.limits.frameMs))) {
            SECTRACE_FormatLn(kWebAdapterTrace, 1, "send failed with error code: %s (%u,%u)", strerror(errno),
                              m_pool.Running(), m_pool.Waiting());
            trace.result = E_FAIL;
            break;
        }
        buffer.Shrink();
        if (buffer.capacity < kRawBufferSize && FAILED(buffer.Reserve(kRawBufferSize))) {
            trace.result = E_OUTOFMEMORY;
            break;
        }
        // No answer yet: the message goes on, under its deadline.
        if (hr == S_FALSE || reply == 0)
            continue;
        if (control && control->CloseAfterTransact()) {
            Linger(connection, buffer);
            break;
        }
        connection.Idle();
        waiting = true;
        first = false;
        due = NowMs() + connection.limits.frameMs;
    }
    tunnel->Disconnect();
    buffer.Wipe();
}

// The client missed a deadline: a tunnel whose protocol ends a session with
// bytes of its own (TLS's close_notify) has them sent before the close, and
// the client's side is then taken as after a last answer, so that no reset
// destroys them.
void RAWServer::SayGoodbye(Served& connection, ITunnel* tunnel, FrameBuffer& buffer)
{
    ZELK_PTR(ITunnelShutdown) closing;
    closing = tunnel;
    if (!closing)
        return;
    unsigned char* before = buffer.data;
    unsigned long length = buffer.capacity;
    HRESULT hr = closing->Shutdown(&buffer.data, &length);
    if (buffer.data != before || length > buffer.capacity)
        buffer.capacity = length;
    if (buffer.data == nullptr) {
        buffer.capacity = 0;
        return;
    }
    if (FAILED(hr) || length == 0
        || FAILED(WriteBy(connection.fd, buffer.data, length, nullptr, 0, NowMs() + connection.limits.frameMs)))
        return;
    SECTRACE_WriteLn(kWebAdapterTrace, 3, "deadline missed, the session is shut down");
    Linger(connection, buffer);
}

// The last answer is written: the sending side is shut down so that the client
// reads the answer to its end, and what the client still sends (the rest of a
// refused body, requests after the answered one) is read and dropped until it
// ends its side or the linger time is over. Closing with unread bytes would
// reset the connection, and a reset can destroy the answer before the client
// reads it. A lingering connection is at rest: the pool may close it to make
// room.
void RAWServer::Linger(Served& connection, FrameBuffer& buffer)
{
    shutdown(connection.fd, SHUT_WR);
    connection.Rest();
    int64_t until = NowMs() + kLingerMs;
    while (!m_pool.IsStopping() && ReceiveSome(connection.fd, buffer.data, buffer.capacity, until) > 0) {
    }
}

ServerRawTCP::ServerRawTCP()
{
    m_address.sin_port = htons(kServicePort);
}

HRESULT ServerRawTCP::SetLocalPort(int port)
{
    SECTRACE_FormatLn(kWebAdapterTrace, 3, "**** Local Server ***\nConfigure Port: %d\n**** Local Server ****", port);
    m_address.sin_port = htons(static_cast<uint16_t>(port));
    return S_OK;
}

}  // namespace ZELK::PSESVC::COMSOCK
