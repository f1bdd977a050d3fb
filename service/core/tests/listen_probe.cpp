// Loaded into the real KestrinClient by its test through LD_PRELOAD: the
// first Unix-domain socket the program makes listen is held just before its
// listen() until the file that KESTRIN_LISTEN_HOLD names exists; meanwhile
// that name with ".held" added exists. The program itself stays as it ships.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::atomic<bool> s_held {false};

bool IsUnixSocket(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof(address);
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX;
}

}  // namespace

extern "C" int listen(int fd, int backlog)
{
    using ListenFn = int (*)(int, int);
    static const auto real = reinterpret_cast<ListenFn>(dlsym(RTLD_NEXT, "listen"));
    const char* hold = std::getenv("KESTRIN_LISTEN_HOLD");
    if (hold != nullptr && IsUnixSocket(fd) && !s_held.exchange(true)) {
        std::ofstream(std::string(hold) + ".held") << "held\n";
        // The test releases it; a test that ended without doing so does not
        // leave the program held for good.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (access(hold, F_OK) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return real(fd, backlog);
}
