// wm_run PROGRAM [ARG...]: runs the program on an X server of its own under
// the openbox window manager (see wm_display.h), then stops both; exits with
// the program's status.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wm_display.h"

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: wm_run PROGRAM [ARG...]\n");
        return 2;
    }
    kestrin::app::test::WmDisplay wm;
    std::string error;
    if (!wm.Start(error)) {
        std::fprintf(stderr, "wm_run: %s\n", error.c_str());
        return 1;
    }
    setenv("DISPLAY", wm.Name().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", kestrin::testsupport::kNoSessionBus, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
        std::fprintf(stderr, "wm_run: cannot start %s\n", argv[1]);
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
