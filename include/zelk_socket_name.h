// The name the service's Unix-domain socket is bound at before it listens,
// "<path>~<pid>" beside its path: the socket appears at its path, as a link,
// only once it listens. getsockname() keeps telling the name it was bound
// at; the program that tells its users where the service runs reads the
// path back from it. No path the service reckons has a '~'.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// False when the name does not fit in `size` bytes.
inline bool ZELK_StagedSocketName(const char* path, pid_t pid, char* name, size_t size)
{
    const int written = std::snprintf(name, size, "%s~%d", path, static_cast<int>(pid));
    return written > 0 && static_cast<size_t>(written) < size;
}

// The path a socket bound at `bound` by process `pid` appears at.
inline std::string ZELK_PublishedSocketName(const std::string& bound, pid_t pid)
{
    const std::string suffix = "~" + std::to_string(pid);
    if (bound.size() > suffix.size() && bound.compare(bound.size() - suffix.size(), suffix.size(), suffix) == 0)
        return bound.substr(0, bound.size() - suffix.size());
    return bound;
}

// The address of the Unix-domain socket `path` in *address, and its length;
// a path that begins with '@' is a name in the abstract namespace (the '@'
// stands for its leading NUL, as ss shows it). 0 when it does not fit.
inline socklen_t ZELK_UnixAddress(const std::string& path, sockaddr_un* address)
{
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path)
        return 0;
    std::memcpy(address->sun_path, path.data(), path.size());
    if (path[0] != '@')
        return sizeof(sockaddr_un);
    address->sun_path[0] = '\0';
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
}
