// Where a thread of this or another process sleeps, as the kernel shows it.
// Header-only, so that the service's test trees, which link none of the
// fixtures, read it the same way as the tests that do.
#pragma once

#include <sys/syscall.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kestrin::testsupport {

// The system call a task is blocked in and its first arguments.
struct BlockedCall {
    long number = -1;
    std::array<unsigned long, 6> arguments {};
};

// Reads `task`/syscall (`task` is "/proc/<pid>" or "/proc/<pid>/task/<tid>"):
// "<number> <arguments...>" while the task is blocked in a call, "-1 ..."
// outside one, "running" while on a processor. Number -1 unless it is blocked
// in a call (also once it is gone).
inline BlockedCall BlockedCallOf(const std::string& task)
{
    BlockedCall call;
    std::ifstream file(task + "/syscall");
    std::string word;
    if (!(file >> word) || word == "running")
        return call;
    call.number = std::strtol(word.c_str(), nullptr, 10);
    for (unsigned long& argument : call.arguments) {
        if (!(file >> word))
            break;
        argument = std::strtoul(word.c_str(), nullptr, 0);
    }
    return call;
}

// Whether `task` sleeps in poll without a time-out: it waits for an event,
// not for a time.
inline bool SleepsUntilAnEvent(const std::string& task)
{
    const BlockedCall call = BlockedCallOf(task);
    return call.number == SYS_poll && static_cast<int>(static_cast<uint32_t>(call.arguments[2])) == -1;
}

// The times `task` gave up the processor to wait so far: one per wait,
// however long, not the times it was preempted. -1 once it is gone.
inline long WakeUpsOf(const std::string& task)
{
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    return -1;
}

}  // namespace kestrin::testsupport
