#include "runningline.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelk_escape.h"
#include "zelk_foreground.h"
#include "zelk_socket_name.h"

namespace kestrin::app {
namespace {

// The path of the Unix-domain socket this process listens on: the socket
// module chose it, and the process's own descriptors tell it (from the name
// it was bound at) without a second reckoning.
std::string ListeningPath()
{
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return std::string();
    std::string path;
    while (dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds))
            continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        sockaddr_un address {};
        socklen_t length = sizeof address;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0
            || address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)
            || address.sun_path[0] == '\0')
            continue;
        path = ZELK_PublishedSocketName(
            std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path)), getpid());
        break;
    }
    closedir(fds);
    return path;
}

}  // namespace

void SayServiceRuns()
{
    if (!isatty(STDOUT_FILENO))
        return;
    const std::string path = ListeningPath();
    // A job started with "&" is not reached by Ctrl+C.
    std::printf("KestrinClient: the Kestrin service runs for this user on %s; stop it with %s\"kill %d\"\n",
                path.empty() ? "its socket" : ZELK_EscapeControls(path).c_str(),
                ZELK_InForegroundOfTerminal(getpid()) ? "Ctrl+C or " : "", static_cast<int>(getpid()));
    std::fflush(stdout);
}

}  // namespace kestrin::app
