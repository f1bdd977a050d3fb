// Loaded into the real KestrinClient by its test through LD_PRELOAD: the
// bytes the program has allocated and not freed, on request. The test writes
// the path of an answer file as one line into the FIFO that
// KESTRIN_HEAP_PROBE names; the probe writes the number there (whole, through
// a rename). Under the sanitizers their allocator's count answers, since
// they keep the C library's heap unused. The program itself stays as it
// ships.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

size_t LiveBytes()
{
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void Answer(const std::string& path)
{
    const std::string text = std::to_string(LiveBytes()) + "\n";
    const std::string temporary = path + ".part";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0)
        unlink(temporary.c_str());
}

// Serves requests until the program ends; the thread is never joined. A
// signal the program takes may interrupt the waits: they are taken again.
void Serve(std::string fifo)
{
    std::string pending;
    for (;;) {
        const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        char buffer[512];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string path = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!path.empty())
                    Answer(path);
            }
        }
        close(fd);
    }
}

__attribute__((constructor)) void Start()
{
    const char* fifo = std::getenv("KESTRIN_HEAP_PROBE");
    struct stat st {};
    if (fifo == nullptr || stat(fifo, &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    std::string path(fifo);
    // Programs this one starts answer nothing.
    unsetenv("KESTRIN_HEAP_PROBE");
    std::thread(Serve, std::move(path)).detach();
}

}  // namespace
