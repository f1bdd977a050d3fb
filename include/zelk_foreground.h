// Whether Ctrl+C reaches a process: the terminal sends its SIGINT to its
// foreground process group alone, so a job started with "&" (or moved to the
// background) is not reached, whatever terminal its output goes to. The
// service names Ctrl+C only where it works.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "zelk_proc_stat.h"

// Whether process `pid` has a controlling terminal whose foreground process
// group is its own (/proc/<pid>/stat: pgrp, tty_nr, tpgid); false when that
// cannot be read.
inline bool ZELK_InForegroundOfTerminal(pid_t pid)
{
    const std::string fields = ZELK_ProcessStatFields(pid);
    long group = 0;
    int terminal = 0;
    long foreground = 0;
    return !fields.empty()
           && std::sscanf(fields.c_str(), " %*c %*d %ld %*d %d %ld", &group, &terminal, &foreground) == 3
           && terminal != 0 && foreground > 0 && foreground == group;
}
