// Preloaded into a client program and, through its environment, into the
// KestrinClient that the client starts: while the file that
// KESTRIN_SLOW_START names exists, KestrinClient's start waits before its
// main, as on a machine too busy to let it run; it first makes that file's
// name with ".held" added, so that the test knows the start is under way.
// The client program itself runs as it would.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

__attribute__((constructor)) void HoldTheStart()
{
    const char* hold = std::getenv("KESTRIN_SLOW_START");
    if (hold == nullptr || std::strcmp(program_invocation_short_name, "KestrinClient") != 0)
        return;
    const std::string held = std::string(hold) + ".held";
    const int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    while (access(hold, F_OK) == 0)
        usleep(10 * 1000);
}

}  // namespace
