#include "zelk_sock_diag.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

bool ZELK_SockDiag(const inet_diag_req_v2& request, bool dump, const std::function<bool(const inet_diag_msg&)>& visit)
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
            done = visit(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header))) || !dump;
        }
    }
    close(s);
    return answered;
}

bool ZELK_TcpListenerOwner(int port, uid_t* uid)
{
    bool found = false;
    for (int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request {};
        request.sdiag_family = static_cast<uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1U << TCP_LISTEN;
        ZELK_SockDiag(request, true, [&](const inet_diag_msg& socket) {
            if (ntohs(socket.id.idiag_sport) != port)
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
