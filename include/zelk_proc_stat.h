// What the kernel tells of a process in /proc/<pid>/stat.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <string>

// The fields of process `pid` after its name, from the state (field 3) on;
// empty when that cannot be read. The name in parentheses may hold spaces and
// parentheses of its own, so the fields count from the last ')'.
inline std::string ZELK_ProcessStatFields(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return std::string();
    char stat[1024] = {};
    const size_t length = std::fread(stat, 1, sizeof stat - 1, file);
    std::fclose(file);
    stat[length] = '\0';
    const char* end = std::strrchr(stat, ')');
    return end != nullptr ? std::string(end + 1) : std::string();
}

// When process `pid` started, in clock ticks since boot (field 22); 0 when
// that cannot be read.
inline unsigned long long ZELK_ProcessStartTicks(pid_t pid)
{
    if (pid <= 0)
        return 0;
    const std::string fields = ZELK_ProcessStatFields(pid);
    unsigned long long ticks = 0;
    if (fields.empty()
        || std::sscanf(fields.c_str(),
                       " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &ticks)
               != 1)
        return 0;
    return ticks;
}
