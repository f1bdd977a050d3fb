/*
 * Asks the kernel's socket diagnostics over netlink who owns a socket: the listener that takes
 * connections to a TCP address, the other end of a local TCP connection, or the listeners on an
 * abstract Unix name. Exchange sends each request and walks the answers, and a callback steers it
 * through Step. ZELK_SockDiag wraps it for TCP and splits each answer into its fixed part and its
 * attributes; the Unix lookup calls Exchange directly. Addresses and ports stay in network order
 * while they are compared, except the listener lookup's port, and IPv4 mapped into IPv6 is reduced
 * to plain IPv4 first.
 */
#include "zelk_sock_diag.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "zelk_fd.h"

namespace {

// What the reader of one answer of the kernel's does next.
enum class Step { More, Stop, Fail };

// Sends `request` (`size` bytes after the netlink header) to the kernel's
// socket diagnostics and hands each answer to `each` until the answers end
// or `each` stops (true), or `each` fails, the exchange fails or an answer
// of another kind comes (false).
bool Exchange(const void* request, size_t size, bool dump, const std::function<Step(const nlmsghdr&)>& each)
{
    const kestrin::runtime::Fd s {socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (s.get() < 0)
        return false;
    // NLMSG_LENGTH adds the aligned 16-byte header: a 56-byte inet_diag_req_v2 makes a message of
    // 72 bytes, with the request starting at offset 16.
    std::vector<char> message(NLMSG_LENGTH(size));
    nlmsghdr header {};
    header.nlmsg_len = static_cast<uint32_t>(message.size());
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + NLMSG_LENGTH(0), request, size);
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(s.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel))
        != static_cast<ssize_t>(message.size()))
        return false;
    // Aligned for nlmsghdr because the headers are read in place, straight from the buffer.
    alignas(nlmsghdr) char reply[16384];
    // A dump may span several datagrams, so reading goes on until NLMSG_DONE or until `each` ends
    // it. A request that is no dump gets no NLMSG_DONE, so its callback must stop after the first
    // answer or recv would wait for more.
    for (;;) {
        const ssize_t n = recv(s.get(), reply, sizeof(reply), 0);
        if (n <= 0)
            return false;
        // NLMSG_NEXT lowers `length` as it advances, so this has to be a variable of its own.
        auto length = static_cast<unsigned>(n);
        for (auto* answer = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(answer, length);
             answer = NLMSG_NEXT(answer, length)) {
            if (answer->nlmsg_type == NLMSG_DONE)
                return true;
            // Errors come as NLMSG_ERROR, for example when no socket matches an exact request, and
            // end the exchange here.
            if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                return false;
            const Step step = each(*answer);
            if (step != Step::More)
                return step == Step::Stop;
        }
    }
}

}  // namespace

bool ZELK_SockDiag(const inet_diag_req_v2& request, bool dump, const ZELK_SockDiagVisit& visit)
{
    // Records that at least one answer of full size came, whatever `visit` made of it. The result
    // therefore says that the kernel answered, not that the wanted socket was found; callers keep
    // their own flag for that.
    bool answered = false;
    Exchange(&request, sizeof request, dump, [&](const nlmsghdr& header) {
        // The fixed part must be there in full before `visit` may read its fields.
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return Step::Fail;
        answered = true;
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
        const size_t head = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(inet_diag_msg)));
        // An answer without attributes gives 0 here, which keeps the subtraction from wrapping and
        // makes RTA_OK end the walk at once.
        const size_t rest = header.nlmsg_len > head ? header.nlmsg_len - head : 0;
        const auto* attributes =
            reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&header) + NLMSG_ALIGN(head));
        // Without a dump there is just one answer, so it stops even when `visit` asks for more.
        return visit(*socket, attributes, rest) || !dump ? Step::Stop : Step::More;
    });
    return answered;
}

namespace {

// Whether the IPv6 socket whose attributes these are takes IPv6 only.
bool V6Only(const rtattr* attribute, size_t length)
{
    // RTA_NEXT counts this down, and RTA_OK checks each attribute against what is left. When the
    // attribute is absent the socket is taken as accepting IPv4 too.
    auto left = static_cast<unsigned>(length);
    for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left))
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
            return *static_cast<const uint8_t*>(RTA_DATA(attribute)) != 0;
    return false;
}

// How a listener of `family` at the local address `bound` (as the kernel's
// table gives it) takes connections to `target`: 2 bound to it exactly, 1 on
// a wildcard address that takes it, 0 not at all. `target` is an IPv4
// address in its first word when `v4`, else an IPv6 one.
int Takes(int family, const uint32_t bound[4], bool v6only, const uint32_t target[4], bool v4)
{
    const uint32_t any4 = htonl(INADDR_ANY);
    if (family == AF_INET)
        return !v4 ? 0 : bound[0] == target[0] ? 2 : bound[0] == any4 ? 1 : 0;
    const bool any = bound[0] == 0 && bound[1] == 0 && bound[2] == 0 && bound[3] == 0;
    if (!v4)
        return std::equal(bound, bound + 4, target) ? 2 : any ? 1 : 0;
    const bool mapped = bound[0] == 0 && bound[1] == 0 && bound[2] == htonl(0xFFFF);
    if (mapped && bound[3] == target[0])
        return 2;
    return (any && !v6only) || (mapped && bound[3] == any4) ? 1 : 0;
}

}  // namespace

// Finds the listener that fits the address best and gives its owner. `uid` is written only when a
// listener fits, so it keeps its former value when the result is false; families other than IPv4
// and IPv6 give false.
bool ZELK_ListenerOwner(const sockaddr* address, uid_t* uid)
{
    uint32_t target[4] = {};
    bool v4 = true;
    int port = 0;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        target[0] = in->sin_addr.s_addr;
        port = ntohs(in->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(target, &in6->sin6_addr, sizeof target);
        port = ntohs(in6->sin6_port);
        v4 = IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
        if (v4)
            target[0] = target[3];
    } else {
        return false;
    }
    // Holds the best rank from Takes so far. Both tables are searched because an IPv6 socket may
    // serve an IPv4 target, and an exact match there outranks a wildcard one found in the IPv4
    // table.
    int best = 0;
    for (int family : {AF_INET, AF_INET6}) {
        if (best == 2)
            break;
        inet_diag_req_v2 request {};
        request.sdiag_family = static_cast<uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        // The field is a bit mask of states: TCP_LISTEN is 10, so only bit 10 is set.
        request.idiag_states = 1U << TCP_LISTEN;
        ZELK_SockDiag(request, true, [&](const inet_diag_msg& socket, const rtattr* attributes, size_t length) {
            if (ntohs(socket.id.idiag_sport) != port)
                return false;
            const int takes =
                Takes(family, socket.id.idiag_src, family == AF_INET6 && V6Only(attributes, length), target, v4);
            // Strictly greater, so among listeners of equal rank the first one reported keeps its
            // owner.
            if (takes > best) {
                best = takes;
                *uid = socket.idiag_uid;
            }
            // Nothing can outrank an exact match, so the dump ends early.
            return best == 2;
        });
    }
    return best > 0;
}

bool ZELK_LoopbackListenerOwner(int port, uid_t* uid, const char** address)
{
    sockaddr_in loopback {};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(static_cast<uint16_t>(port));
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ZELK_ListenerOwner(reinterpret_cast<const sockaddr*>(&loopback), uid)) {
        *address = "127.0.0.1";
        return true;
    }
    sockaddr_in6 loopback6 {};
    loopback6.sin6_family = AF_INET6;
    loopback6.sin6_port = htons(static_cast<uint16_t>(port));
    loopback6.sin6_addr = in6addr_loopback;
    if (ZELK_ListenerOwner(reinterpret_cast<const sockaddr*>(&loopback6), uid)) {
        *address = "[::1]";
        return true;
    }
    return false;
}

namespace {

// A TCP end as the kernel's table gives it: `family`, an address of 4 words
// (an IPv4 one in its first) and a port in network order; IPv4 mapped into
// IPv6 taken as IPv4, as both tables keep such a connection.
struct TableEnd {
    int family = 0;
    uint32_t address[4] = {};
    uint16_t port = 0;
    bool operator==(const TableEnd& other) const
    {
        // Comparing all four words works for IPv4 as well, since EndOf leaves the three unused
        // ones at zero.
        return family == other.family && port == other.port && std::equal(address, address + 4, other.address);
    }
};

TableEnd EndOf(int family, const uint32_t address[4], uint16_t port)
{
    TableEnd end;
    end.port = port;
    const bool mapped = family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF);
    end.family = family == AF_INET || mapped ? AF_INET : family;
    if (end.family == AF_INET)
        end.address[0] = mapped ? address[3] : address[0];
    else
        std::copy(address, address + 4, end.address);
    return end;
}

bool EndOf(const sockaddr_storage& address, TableEnd* end)
{
    uint32_t words[4] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        words[0] = in.sin_addr.s_addr;
        *end = EndOf(AF_INET, words, in.sin_port);
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(words, &in6.sin6_addr, sizeof words);
        *end = EndOf(AF_INET6, words, in6.sin6_port);
        return true;
    }
    return false;
}

}  // namespace

// Finds the socket at the far side of a connected TCP socket, which this kernel's table can hold
// only when both ends are local. Gives its owner and inode, and leaves both untouched when the
// result is false.
bool ZELK_OtherEndSocket(int fd, uid_t* uid, unsigned long* inode)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    TableEnd own;
    TableEnd other;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || !EndOf(address, &own))
        return false;
    // getsockname has overwritten the length with the size it stored, so it is set back to the
    // full buffer.
    length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || !EndOf(address, &other)
        || own.family != other.family)
        return false;
    // That socket's own end is this connection's other end, and the other way
    // round.
    inet_diag_req_v2 request {};
    request.sdiag_family = static_cast<uint8_t>(own.family);
    request.sdiag_protocol = IPPROTO_TCP;
    // Every state is let through; the callback itself turns listeners away.
    request.idiag_states = ~0U;
    request.id.idiag_sport = other.port;
    request.id.idiag_dport = own.port;
    std::copy(other.address, other.address + 4, request.id.idiag_src);
    std::copy(own.address, own.address + 4, request.id.idiag_dst);
    // The cookie of the wanted socket is not known, and this value in both words tells the kernel
    // not to compare it.
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    bool found = false;
    ZELK_SockDiag(request, false, [&](const inet_diag_msg& socket, const rtattr*, size_t) {
        // Without a connection of those two ends the kernel answers with a
        // socket that listens at that end: no end of this connection.
        found = socket.idiag_state != TCP_LISTEN
                && EndOf(socket.idiag_family, socket.id.idiag_src, socket.id.idiag_sport) == other
                && EndOf(socket.idiag_family, socket.id.idiag_dst, socket.id.idiag_dport) == own;
        if (found) {
            *uid = socket.idiag_uid;
            *inode = socket.idiag_inode;
        }
        return true;
    });
    return found;
}

// Visits the stream listeners bound to the abstract name `name` or to that name followed by a dot
// and more. A true result means that the table was read to its end or `visit` stopped the search,
// even if nothing matched; false can also come after some visits have been made.
bool ZELK_UnixNameListeners(const std::string& name,
                            const std::function<bool(const std::string& name, uid_t owner)>& visit)
{
    // The name is written with '@' in place of the leading NUL of an abstract address, and at
    // least one character must follow it.
    if (name.size() < 2 || name[0] != '@')
        return false;
    unix_diag_req request {};
    request.sdiag_family = AF_UNIX;
    // Unix sockets report listening with the TCP state number.
    request.udiag_states = 1U << TCP_LISTEN;
    request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    return Exchange(&request, sizeof request, true, [&](const nlmsghdr& header) {
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
            return Step::Fail;
        const auto* socket = static_cast<const unix_diag_msg*>(NLMSG_DATA(&header));
        if (socket->udiag_type != SOCK_STREAM)
            return Step::More;
        const size_t head = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(unix_diag_msg)));
        auto rest = static_cast<unsigned>(header.nlmsg_len > head ? header.nlmsg_len - head : 0);
        std::string bound;
        bool owned = false;
        uid_t owner = 0;
        for (auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&header) + head);
             RTA_OK(attribute, rest); attribute = RTA_NEXT(attribute, rest)) {
            const auto* data = static_cast<const char*>(RTA_DATA(attribute));
            // Abstract names start with a NUL byte, which is turned into '@'; their length comes
            // from the attribute, as no terminator ends them. A path in the file system leaves
            // `bound` empty, so it can never match.
            if (attribute->rta_type == UNIX_DIAG_NAME && RTA_PAYLOAD(attribute) > 0 && data[0] == '\0')
                bound.assign("@").append(data + 1, RTA_PAYLOAD(attribute) - 1);
            else if (attribute->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
                uint32_t uid = 0;
                std::memcpy(&uid, data, sizeof uid);
                owner = uid;
                owned = true;
            }
        }
        // A kernel that does not tell the owner cannot judge.
        if (!bound.empty() && !owned)
            return Step::Fail;
        // For "@app" this accepts "@app" and "@app.1" but not "@apple". The size is tested first,
        // so the character after the prefix is read only when there is one.
        const bool named =
            bound.compare(0, name.size(), name) == 0 && (bound.size() == name.size() || bound[name.size()] == '.');
        return named && visit(bound, owner) ? Step::Stop : Step::More;
    });
}
