// Loaded into the real KestrinClient by its test through LD_PRELOAD: the
// lines the program hands to the system log are appended, each after its
// priority, to the file that KESTRIN_SYSLOG_FILE names, in place of the
// system log. The program itself stays as it ships.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Append(int priority, const char* format, va_list args)
{
    const char* path = std::getenv("KESTRIN_SYSLOG_FILE");
    if (path == nullptr || format == nullptr)
        return;
    char text[4096];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return;
    // The priority without the facility bits.
    const std::string line = std::to_string(priority & 7) + " "
                             + std::string(text, std::min(static_cast<size_t>(n), sizeof text - 1)) + "\n";
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // One write per line: lines of several threads stay whole.
    if (write(fd, line.data(), line.size()) < 0)
        std::perror("syslog probe");
    close(fd);
}

}  // namespace

// The C library's entry points, the checked ones that fortified callers reach
// among them.
extern "C" {
void syslog(int priority, const char* format, ...);
void vsyslog(int priority, const char* format, va_list args);
void __syslog_chk(int priority, int flag, const char* format, ...);
void __vsyslog_chk(int priority, int flag, const char* format, va_list args);

__attribute__((visibility("default"))) void syslog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Append(priority, format, args);
    va_end(args);
}

__attribute__((visibility("default"))) void vsyslog(int priority, const char* format, va_list args)
{
    Append(priority, format, args);
}

__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Append(priority, format, args);
    va_end(args);
}

__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char* format, va_list args)
{
    Append(priority, format, args);
}
}
