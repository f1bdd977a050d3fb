// Whether Ctrl+C reaches a process: the terminal sends its SIGINT to its
// foreground process group alone, so a job started with "&" (or moved to the
// background) is not reached, whatever terminal its output goes to. The
// service names Ctrl+C only where it works.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstring>

// Whether process `pid` has a controlling terminal whose foreground process
// group is its own (/proc/<pid>/stat: pgrp, tty_nr, tpgid); false when that
// cannot be read.
inline bool ZELK_InForegroundOfTerminal(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return false;
    char stat[1024] = {};
    const size_t length = std::fread(stat, 1, sizeof stat - 1, file);
    std::fclose(file);
    stat[length] = '\0';
    // The name in parentheses may hold spaces and parentheses of its own.
    const char* end = std::strrchr(stat, ')');
    long group = 0;
    int terminal = 0;
    long foreground = 0;
    return end != nullptr && std::sscanf(end + 1, " %*c %*d %ld %*d %d %ld", &group, &terminal, &foreground) == 3
           && terminal != 0 && foreground > 0 && foreground == group;
}
