// Loaded into the service by its test through LD_PRELOAD: once the service
// has bound its socket at the staged name ("<path>~<pid>"), the probe writes
// that name into the file that KESTRIN_BIND_HOLD names with ".bound" added,
// and holds the service there until the same name with ".go" added exists,
// as a loaded machine may hold it. The program itself stays as it ships.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace {

using BindFn = int (*)(int, const sockaddr*, socklen_t);

// One hold only.
std::atomic<bool> s_held {false};

void Hold(const char* hold, const char* name)
{
    const std::string base(hold);
    {
        std::ofstream(base + ".bound.part") << name;
    }
    rename((base + ".bound.part").c_str(), (base + ".bound").c_str());
    const timespec pause {0, 1000000};
    while (access((base + ".go").c_str(), F_OK) != 0)
        nanosleep(&pause, nullptr);
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* address, socklen_t length)
{
    static const auto real = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
    const int result = real(fd, address, length);
    const char* hold = std::getenv("KESTRIN_BIND_HOLD");
    if (result != 0 || hold == nullptr || address == nullptr || address->sa_family != AF_UNIX)
        return result;
    const auto* local = reinterpret_cast<const sockaddr_un*>(address);
    if (strchr(local->sun_path, '~') == nullptr || s_held.exchange(true))
        return result;
    const int error = errno;
    Hold(hold, local->sun_path);
    errno = error;
    return result;
}
