// Where a thread of this or another process sleeps, as the kernel shows it.
// Header-only, so that the service's test trees, which link none of the
// fixtures, read it the same way as the tests that do.
#pragma once

#include <array>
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

}  // namespace kestrin::testsupport
