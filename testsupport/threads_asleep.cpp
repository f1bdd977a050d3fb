#include "threads_asleep.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace kestrin::testsupport {

namespace {

// The state letter of /proc/self/task/<tid>/stat, after the name's ")"
// (a name may hold one); 0 when the thread has gone.
char StateOf(const std::string& tid)
{
    std::ifstream file("/proc/self/task/" + tid + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return 0;
    const size_t end = line.rfind(')');
    return end == std::string::npos || end + 2 >= line.size() ? 0 : line[end + 2];
}

bool AllOthersSleep()
{
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
    if (!tasks)
        return false;
    const std::string self = std::to_string(syscall(SYS_gettid));
    while (dirent* entry = readdir(tasks.get())) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == self)
            continue;
        const char state = StateOf(tid);
        if (state != 'S' && state != 0)
            return false;
    }
    return true;
}

}  // namespace

bool OtherThreadsAsleep(std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (int seen = 0;;) {
        seen = AllOthersSleep() ? seen + 1 : 0;
        if (seen == 2)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace kestrin::testsupport
