#include "comsock_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "zelk_sock_diag.h"

namespace ZELK::PSESVC::COMSOCK {

namespace {

// A TCP end: its family, its address as the kernel keeps it (an IPv4 one
// in the first word), and its port in host order.
struct TcpEnd {
    int family = 0;
    uint32_t address[4] = {};
    unsigned port = 0;
    bool operator==(const TcpEnd& other) const
    {
        return family == other.family && port == other.port
               && std::equal(std::begin(address), std::end(address), std::begin(other.address));
    }
};

// One row of /proc/net/tcp or tcp6: addresses as the kernel prints them
// (each network-order word in host-order hex).
struct TcpRow {
    TcpEnd local;
    TcpEnd remote;
    unsigned uid;
    unsigned long inode;
};

// The words of a row's address, `words` of them in 8 hex digits each.
bool ParseAddress(const char* hex, unsigned words, TcpEnd* end)
{
    if (strlen(hex) != words * 8)
        return false;
    for (unsigned i = 0; i < words; ++i) {
        char word[9] = {};
        memcpy(word, hex + i * 8, 8);
        end->address[i] = static_cast<uint32_t>(strtoul(word, nullptr, 16));
    }
    return true;
}

template <class Visit>
void ForEachTcpRow(Visit visit)
{
    for (const auto& [path, family, words] :
         {std::tuple {"/proc/net/tcp", AF_INET, 1U}, std::tuple {"/proc/net/tcp6", AF_INET6, 4U}}) {
        FILE* file = fopen(path, "re");
        if (file == nullptr)
            continue;
        char line[512];
        bool stop = fgets(line, sizeof(line), file) == nullptr;
        while (!stop && fgets(line, sizeof(line), file)) {
            TcpRow row {};
            unsigned slot = 0;
            char local[33];
            char remote[33];
            if (sscanf(line, " %u: %32[0-9A-Fa-f]:%4X %32[0-9A-Fa-f]:%4X %*X %*X:%*X %*X:%*X %*X %u %*u %lu", &slot,
                       local, &row.local.port, remote, &row.remote.port, &row.uid, &row.inode)
                    != 7
                || !ParseAddress(local, words, &row.local) || !ParseAddress(remote, words, &row.remote))
                continue;
            row.local.family = row.remote.family = family;
            stop = visit(row);
        }
        fclose(file);
        if (stop)
            return;
    }
}

// The end of a socket address of either family; false for another family.
bool EndOf(const sockaddr_storage& address, TcpEnd* end)
{
    end->family = address.ss_family;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        end->address[0] = v4.sin_addr.s_addr;
        end->port = ntohs(v4.sin_port);
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        memcpy(end->address, &v6.sin6_addr, sizeof(end->address));
        end->port = ntohs(v6.sin6_port);
        return true;
    }
    return false;
}

// The other end of the TCP connection `fd` (IPv4 or IPv6), as addresses of
// that end's own socket (local = our peer, remote = us); false when `fd` is
// no such connection.
bool OtherEnd(int fd, TcpEnd* own, TcpEnd* other)
{
    sockaddr_storage address {};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || !EndOf(address, own))
        return false;
    length = sizeof(address);
    return getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && EndOf(address, other)
           && other->family == own->family;
}

// Owner and inode of the other end's socket of connection `fd`.
bool OtherEndSocket(int fd, unsigned* uid, unsigned long* inode)
{
    // Asked of the kernel for exactly that socket: a connection-per-request
    // client would otherwise pay for reading every TCP socket of the system.
    // The tables are read where it does not answer.
    uid_t owner = 0;
    if (ZELK_OtherEndSocket(fd, &owner, inode)) {
        *uid = owner;
        return true;
    }
    TcpEnd own;
    TcpEnd other;
    if (!OtherEnd(fd, &own, &other))
        return false;
    bool found = false;
    ForEachTcpRow([&](const TcpRow& row) {
        if (row.local == other && row.remote == own) {
            *uid = row.uid;
            *inode = row.inode;
            found = true;
        }
        return found;
    });
    return found;
}

bool IsNumber(const char* s)
{
    if (*s == 0)
        return false;
    for (; *s; ++s)
        if (!isdigit(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

// Whether the process of /proc entry `pid` (`proc` being /proc opened)
// holds one of the socket inodes.
bool HoldsSocket(int proc, const char* pid, const std::set<unsigned long>& inodes)
{
    char path[32];
    snprintf(path, sizeof(path), "%s/fd", pid);
    int fd = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* fds = fdopendir(fd);
    if (fds == nullptr) {
        close(fd);
        return false;
    }
    bool found = false;
    while (!found) {
        dirent* entry = readdir(fds);
        if (entry == nullptr)
            break;
        if (!IsNumber(entry->d_name))
            continue;
        char target[64];
        ssize_t n = readlinkat(dirfd(fds), entry->d_name, target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        unsigned long inode = 0;
        found = sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0;
    }
    closedir(fds);
    return found;
}

// Processes found lately, the latest first: a client usually opens many
// connections, so they are looked at before the others.
constexpr size_t kKnownPeers = 32;
// Not fork-handled: the service's, to tell its peers apart, and the service forks no child.
std::mutex s_knownLock;
std::vector<uint32_t> s_known;

void Remember(uint32_t pid)
{
    std::lock_guard<std::mutex> lock(s_knownLock);
    auto at = std::find(s_known.begin(), s_known.end(), pid);
    if (at != s_known.end())
        s_known.erase(at);
    else if (s_known.size() == kKnownPeers)
        s_known.pop_back();
    s_known.insert(s_known.begin(), pid);
}

// A process with an open descriptor on one of the socket inodes; 0 when
// none. Only processes of the sockets' owners can hold them, and only those
// are looked into: known peers first, then the others by /proc order, this
// process (whose many sockets are the pool's) last.
uint32_t PidOfInodes(const std::set<unsigned long>& inodes, const std::set<unsigned>& owners)
{
    if (inodes.empty())
        return 0;
    std::vector<uint32_t> known;
    {
        std::lock_guard<std::mutex> lock(s_knownLock);
        known = s_known;
    }
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return 0;
    const auto self = static_cast<uint32_t>(getpid());
    const auto holds = [&](const char* name) {
        struct stat status {};
        return fstatat(proc, name, &status, 0) == 0 && owners.count(status.st_uid) != 0
               && HoldsSocket(proc, name, inodes);
    };
    uint32_t found = 0;
    for (uint32_t pid : known)
        if (pid != self && holds(std::to_string(pid).c_str())) {
            found = pid;
            break;
        }
    DIR* entries = found == 0 ? opendir("/proc") : nullptr;
    while (entries != nullptr && found == 0) {
        dirent* entry = readdir(entries);
        if (entry == nullptr)
            break;
        if (!IsNumber(entry->d_name))
            continue;
        const auto pid = static_cast<uint32_t>(strtoul(entry->d_name, nullptr, 10));
        if (pid != self && std::find(known.begin(), known.end(), pid) == known.end() && holds(entry->d_name))
            found = pid;
    }
    if (entries != nullptr)
        closedir(entries);
    if (found == 0 && holds(std::to_string(self).c_str()))
        found = self;
    close(proc);
    if (found != 0)
        Remember(found);
    return found;
}

}  // namespace

bool ReadProcessName(uint32_t pid, char* name, size_t size)
{
    if (pid == 0 || name == nullptr || size == 0)
        return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/comm", pid);
    FILE* file = fopen(path, "re");
    if (file == nullptr)
        return false;
    bool ok = fgets(name, static_cast<int>(size), file) != nullptr;
    fclose(file);
    if (!ok)
        return false;
    name[strcspn(name, "\n")] = 0;
    return name[0] != 0;
}

HRESULT GetPeerInfo(int fd, PeerInfo* peer)
{
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return E_FAIL;
    peer->uid = credentials.uid;
    peer->pid = static_cast<uint32_t>(credentials.pid);
    if (!ReadProcessName(peer->pid, peer->name, sizeof(peer->name)))
        snprintf(peer->name, sizeof(peer->name), "unknown");
    return S_OK;
}

std::string ReadProcessPath(uint32_t pid)
{
    if (pid == 0)
        return {};
    char link[64];
    snprintf(link, sizeof(link), "/proc/%u/exe", pid);
    char target[4096];
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0)
        return {};
    return std::string(target, static_cast<size_t>(n));
}

bool GetTcpPeerUid(int fd, uid_t* uid)
{
    unsigned owner = 0;
    unsigned long inode = 0;
    // An end without an inode is no process's socket any more (a closed one
    // waiting out its time, which the table shows as the superuser's).
    if (!OtherEndSocket(fd, &owner, &inode) || inode == 0)
        return false;
    *uid = static_cast<uid_t>(owner);
    return true;
}

uint32_t GetTcpPeerPid(int fd)
{
    unsigned owner = 0;
    unsigned long inode = 0;
    if (!OtherEndSocket(fd, &owner, &inode) || inode == 0)
        return 0;
    return PidOfInodes({inode}, {owner});
}

uint32_t GetPidUsingPort(int port)
{
    if (port <= 0)
        return 0;
    std::set<unsigned long> inodes;
    std::set<unsigned> owners;
    ForEachTcpRow([&](const TcpRow& row) {
        if ((row.local.port == static_cast<unsigned>(port) || row.remote.port == static_cast<unsigned>(port))
            && row.inode) {
            inodes.insert(row.inode);
            owners.insert(row.uid);
        }
        return false;
    });
    return PidOfInodes(inodes, owners);
}

}  // namespace ZELK::PSESVC::COMSOCK
