#include "zelk_sock_diag.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

bool ZELK_SockDiag(const inet_diag_req_v2& request, bool dump, const ZELK_SockDiagVisit& visit)
{
    int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (s < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.request = request;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    bool answered = false;
    bool done = sendto(s, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel))
                != static_cast<ssize_t>(sizeof(message));
    alignas(nlmsghdr) char reply[8192];
    while (!done) {
        ssize_t n = recv(s, reply, sizeof(reply), 0);
        if (n <= 0)
            break;
        auto length = static_cast<unsigned>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply); !done && NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                done = true;
                break;
            }
            answered = true;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            const size_t head = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(inet_diag_msg)));
            const size_t rest = header->nlmsg_len > head ? header->nlmsg_len - head : 0;
            const auto* attributes =
                reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(header) + NLMSG_ALIGN(head));
            done = visit(*socket, attributes, rest) || !dump;
        }
    }
    close(s);
    return answered;
}

namespace {

// Whether the IPv6 socket whose attributes these are takes IPv6 only.
bool V6Only(const rtattr* attribute, size_t length)
{
    auto left = static_cast<unsigned>(length);
    for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left))
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
            return *static_cast<const uint8_t*>(RTA_DATA(attribute)) != 0;
    return false;
}

// Whether a listener of `family` at the local address `address` (as the
// kernel's table gives it) keeps 127.0.0.1 from being bound at its port.
bool HoldsLoopback(int family, const uint32_t address[4], bool v6only)
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (family == AF_INET)
        return address[0] == loopback || address[0] == htonl(INADDR_ANY);
    const bool any = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
    const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF);
    return (any && !v6only) || (mapped && (address[3] == loopback || address[3] == htonl(INADDR_ANY)));
}

// Whether such a listener keeps [::1] from being bound (by a socket that
// takes IPv6 alone) at its port: one on [::1] or [::].
bool HoldsLoopback6(int family, const uint32_t address[4])
{
    return family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == 0
           && (address[3] == 0 || address[3] == htonl(1));
}

// The owner of a listener on `port` that `holds` judges a holder.
template <class Holds>
bool ListenerOwner(int port, uid_t* uid, Holds holds)
{
    bool found = false;
    for (int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request {};
        request.sdiag_family = static_cast<uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1U << TCP_LISTEN;
        ZELK_SockDiag(request, true, [&](const inet_diag_msg& socket, const rtattr* attributes, size_t length) {
            if (ntohs(socket.id.idiag_sport) != port || !holds(family, socket.id.idiag_src, attributes, length))
                return false;
            *uid = socket.idiag_uid;
            found = true;
            return true;
        });
        if (found)
            return true;
    }
    return false;
}

}  // namespace

bool ZELK_LoopbackListenerOwner(int port, uid_t* uid, const char** address)
{
    if (ListenerOwner(port, uid, [](int family, const uint32_t* source, const rtattr* attributes, size_t length) {
            return HoldsLoopback(family, source, family == AF_INET6 && V6Only(attributes, length));
        })) {
        *address = "127.0.0.1";
        return true;
    }
    if (ListenerOwner(port, uid, [](int family, const uint32_t* source, const rtattr*, size_t) {
            return HoldsLoopback6(family, source);
        })) {
        *address = "[::1]";
        return true;
    }
    return false;
}
