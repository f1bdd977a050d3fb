// An open file descriptor, closed when its holder goes out of scope, so that
// every return of the code that opened it closes it; only what is handed
// over with release() stays open. The close keeps errno, so a failure read
// once the holder is gone is the one that ended the work.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestrin::runtime {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    // The descriptor, or -1 when none is held.
    int get() const { return m_fd; }
    // Hands the descriptor over: the holder no longer closes it.
    int release() { return std::exchange(m_fd, -1); }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1)
    {
        const int old = std::exchange(m_fd, fd);
        if (old < 0)
            return;
        const int error = errno;
        close(old);
        errno = error;
    }

private:
    int m_fd = -1;
};

}  // namespace kestrin::runtime
