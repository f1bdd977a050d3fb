// Runs a program as a user of its own, one per run, whose inotify instances
// another process of that user has all taken, as the editors and browsers
// of a desktop take them: whatever the program watches must be looked for
// another way. Needs root, to switch users; exits 77 (skipped) without it.
//   without_inotify <program> [arguments...]
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_process.h"

namespace {

bool BecomeUser(uid_t uid)
{
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: without_inotify <program> [arguments...]\n");
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "without_inotify: needs root, to run as a user of its own\n");
        return 77;
    }
    // A user no one else has, and another run of the suite beside this one
    // neither: its instances are this run's alone.
    const uid_t uid = 62000 + static_cast<uid_t>(getpid() % 3000);
    // The home lies in this run's folder, which goes with this program
    // however it ends, and the next run takes away one a kill left. Not
    // below TMPDIR, which may be a folder of the caller's alone: below /tmp,
    // which every user reaches. The user's temporary files go in its home;
    // the name is short, as sockets lie below it.
    setenv("TMPDIR", "/tmp", 1);
    const std::string home = kestrin::testsupport::NewRunFolder("home-");
    if (home.empty() || chown(home.c_str(), uid, uid) != 0) {
        std::perror("without_inotify: home");
        return 1;
    }
    const std::string temporary = home + "/tmp";
    if (mkdir(temporary.c_str(), 0700) != 0 || chown(temporary.c_str(), uid, uid) != 0) {
        std::perror("without_inotify: the user's temporary folder");
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
        return 1;
    }
    int ready[2];
    int hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
        return 1;
    // Enough descriptors for every instance the user may have.
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const pid_t filler = fork();
    if (filler == 0) {
        // Only system calls here. The filler holds no end of the pipe it
        // waits on, or its end would never come.
        close(hold[1]);
        close(ready[0]);
        if (!BecomeUser(uid))
            _exit(1);
        int taken = 0;
        while (inotify_init1(IN_CLOEXEC) >= 0)
            ++taken;
        char said[64];
        const int length = std::snprintf(said, sizeof said, "%d %d\n", taken, errno);
        if (write(ready[1], said, static_cast<size_t>(length)) != length)
            _exit(1);
        char end;
        while (read(hold[0], &end, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char said[64] = {};
    ssize_t got = filler > 0 ? read(ready[0], said, sizeof said - 1) : -1;
    int taken = 0;
    int error = 0;
    int status = 1;
    if (got <= 0 || std::sscanf(said, "%d %d", &taken, &error) != 2 || error != EMFILE) {
        std::fprintf(stderr, "without_inotify: the user's inotify instances could not be taken (%s)\n", said);
    } else {
        std::fprintf(stderr, "without_inotify: user %u, its %d inotify instances taken by process %d\n",
                     static_cast<unsigned>(uid), taken, static_cast<int>(filler));
        const pid_t child = fork();
        if (child == 0) {
            setenv("HOME", home.c_str(), 1);
            setenv("TMPDIR", temporary.c_str(), 1);
            for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
                unsetenv(name);
            if (!BecomeUser(uid)) {
                std::perror("without_inotify: the switch to the user");
                _exit(1);
            }
            // Not one left: the program cannot have a watch.
            if (inotify_init1(IN_CLOEXEC) >= 0) {
                std::fprintf(stderr, "without_inotify: an instance is still free\n");
                _exit(1);
            }
            execvp(argv[1], argv + 1);
            std::fprintf(stderr, "without_inotify: user %u cannot run %s: %s\n", static_cast<unsigned>(uid), argv[1],
                         std::strerror(errno));
            _exit(127);
        }
        int raw = 0;
        if (child > 0 && waitpid(child, &raw, 0) == child)
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    close(hold[1]);
    if (filler > 0)
        waitpid(filler, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
