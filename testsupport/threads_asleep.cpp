/*
 * Scans the states of this process's threads under /proc about once a millisecond, until two scans
 * in a row find the others asleep or the time is up.
 */
#include "threads_asleep.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "test_process.h"

namespace kestrin::testsupport {

namespace {

bool AllOthersSleep()
{
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
    // An unreadable list counts as not asleep, so the caller retries until its deadline.
    if (!tasks)
        return false;
    const std::string self = std::to_string(syscall(SYS_gettid));
    while (dirent* entry = readdir(tasks.get())) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == self)
            continue;
        // /proc/<tid> shows that thread alone; '?' is one that has ended.
        const char state = ProcessState(static_cast<pid_t>(std::stol(tid)));
        if (state != 'S' && state != '?')
            return false;
    }
    return true;
}

}  // namespace

bool OtherThreadsAsleep(std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (int seen = 0;;) {
        // A failed scan starts the count again: asleep, running, asleep, asleep takes four scans.
        seen = AllOthersSleep() ? seen + 1 : 0;
        if (seen == 2)
            return true;
        // Tested after the scan, so a `within` of zero still scans once, but returns false, as
        // `seen` is then 1 at most.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace kestrin::testsupport
