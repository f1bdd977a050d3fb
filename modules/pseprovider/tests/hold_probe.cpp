// Preloaded into KestrinClient (or into a client program, whose environment
// hands it on to the KestrinClient it starts): holds the program at a step
// of its start or its stop, in the real process, for as long as the file
// that the step's variable names exists. First it makes that file's name
// with ".held" added, so that the test knows the program is there. A
// program without those variables runs as it would.
//   KESTRIN_SLOW_START  KestrinClient's start, before its main, as on a
//                       machine too busy to let it run (the client program
//                       itself is not held)
//   KESTRIN_HOLD_CLAIM  the start, just before it locks the key store's
//                       claim ("service.lock")
//   KESTRIN_HOLD_CLAIMED
//                       KestrinClient's start, just after it took that
//                       claim (its record lock set)
//   KESTRIN_HOLD_STOP   the stop, just after it removed its socket (its
//                       claim marked stopping, held until its end)
//   KESTRIN_HOLD_LINKED KestrinClient's start, the moment its socket file
//                       appears at its path (before its path is watched)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Hold(const char* variable)
{
    const char* hold = std::getenv(variable);
    if (hold == nullptr)
        return;
    const std::string held = std::string(hold) + ".held";
    const int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    while (access(hold, F_OK) == 0)
        usleep(10 * 1000);
}

__attribute__((constructor)) void HoldTheStart()
{
    if (std::strcmp(program_invocation_short_name, "KestrinClient") == 0)
        Hold("KESTRIN_SLOW_START");
}

// Whether descriptor `fd` is open on a file named "service.lock".
bool IsClaim(int fd)
{
    char link[64];
    char target[4096] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    constexpr char kName[] = "/service.lock";
    return length >= static_cast<ssize_t>(sizeof kName - 1)
           && std::strcmp(target + length - (sizeof kName - 1), kName) == 0;
}

}  // namespace

extern "C" int flock(int fd, int operation)
{
    using Real = int (*)(int, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "flock"));
    if ((operation & LOCK_EX) != 0 && std::getenv("KESTRIN_HOLD_CLAIM") != nullptr && IsClaim(fd))
        Hold("KESTRIN_HOLD_CLAIM");
    return real(fd, operation);
}

namespace {

// The claim is taken once the record lock that names its holder is set.
int HoldOnceClaimed(int fd, int command, void* argument, int result)
{
    if (result == 0 && command == F_SETLK && static_cast<const struct flock*>(argument)->l_type == F_WRLCK
        && std::getenv("KESTRIN_HOLD_CLAIMED") != nullptr
        && std::strcmp(program_invocation_short_name, "KestrinClient") == 0 && IsClaim(fd))
        Hold("KESTRIN_HOLD_CLAIMED");
    return result;
}

}  // namespace

// Both names, one function: which name a caller reaches depends on how it
// was built, and glibc's two are one function too.
extern "C" int fcntl(int fd, int command, ...)
{
    using Real = int (*)(int, int, ...);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fcntl64"));
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return HoldOnceClaimed(fd, command, argument, real(fd, command, argument));
}

extern "C" int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));

extern "C" int unlink(const char* path)
{
    using Real = int (*)(const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "unlink"));
    const int removed = real(path);
    const char* base = std::strrchr(path, '/');
    constexpr char kSocket[] = "/org.kestrin.client.";
    if (base != nullptr && std::strncmp(base, kSocket, sizeof kSocket - 1) == 0 && std::strchr(base, '~') == nullptr
        && std::strstr(base, ".lock") == nullptr)
        Hold("KESTRIN_HOLD_STOP");
    return removed;
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    using Real = int (*)(int, const char*, int, const char*, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "linkat"));
    const int linked = real(fromDir, from, toDir, to, flags);
    constexpr char kSocket[] = "org.kestrin.client.";
    if (linked == 0 && std::strncmp(to, kSocket, sizeof kSocket - 1) == 0 && std::strchr(to, '~') == nullptr
        && std::strcmp(program_invocation_short_name, "KestrinClient") == 0)
        Hold("KESTRIN_HOLD_LINKED");
    return linked;
}
