// A library a test preloads into a real program to swap a link between the
// program's judging a path and its opening what lies there: at the first
// look at an entry named KESTRIN_SWAP_NAME (lstat, or an open of it in a
// folder), the link KESTRIN_SWAP_LINK is made to lead to
// KESTRIN_SWAP_TARGET, in one rename, and KESTRIN_SWAP_MARK is made to say
// that it was, before the look itself is made. A program that opens what
// it judged, in the folder it holds, is not moved by the swap; one that
// walks the path by name again meets the target.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> s_swapped {false};

void Look(const char* path)
{
    const char* name = std::getenv("KESTRIN_SWAP_NAME");
    const char* link = std::getenv("KESTRIN_SWAP_LINK");
    const char* target = std::getenv("KESTRIN_SWAP_TARGET");
    if (path == nullptr || name == nullptr || link == nullptr || target == nullptr || s_swapped.load())
        return;
    const char* slash = std::strrchr(path, '/');
    if (std::strcmp(slash != nullptr ? slash + 1 : path, name) != 0 || s_swapped.exchange(true))
        return;
    const std::string next = std::string(link) + ".swap";
    unlink(next.c_str());
    if (symlink(target, next.c_str()) != 0 || rename(next.c_str(), link) != 0)
        return;
    if (const char* mark = std::getenv("KESTRIN_SWAP_MARK")) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
}

template <class F>
F Next(const char* symbol)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

// The mode an open passes on when it may make the file.
mode_t ModeOf(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int lstat(const char* path, struct stat* info)
{
    Look(path);
    static const auto next = Next<int (*)(const char*, struct stat*)>("lstat");
    return next(path, info);
}

int openat(int folder, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    Look(path);
    static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
    return next(folder, path, flags, mode);
}

}  // extern "C"
