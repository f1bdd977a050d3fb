// The real KestrinClient, run headless by the transport's tests that cross
// processes, as root or, through setpriv, as another user.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace ZELK::PSESVC::COMSOCK::test {

// KestrinClient --headless, after the words of `runAs` (a command that runs
// it as another user; empty: as this process), with `extra` in its
// environment and both of its outputs in `log`. The process id (the
// program's own: setpriv replaces itself by it), or -1.
inline pid_t StartService(const std::vector<std::string>& runAs, const std::map<std::string, std::string>& extra,
                          const std::string& log)
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const size_t equals = entry.find('=');
        env[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
    }
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    for (const auto& [key, value] : extra) {
        if (value.empty())
            env.erase(key);
        else
            env[key] = value;
    }
    std::vector<std::string> strings;
    for (const auto& [key, value] : env)
        strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = runAs;
    words.push_back(KESTRIN_CLIENT_PROGRAM);
    words.push_back("--headless");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return -1;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(out, 2);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    return pid;
}

// A started service: its exit status once it has ended; killed by the
// destructor when a test leaves it running.
class Service {
public:
    explicit Service(pid_t pid) : m_pid(pid) {}
    ~Service()
    {
        if (m_pid > 0 && !Ended()) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    pid_t pid() const { return m_pid; }
    // True once it has ended; its status (128 + the signal for one a signal
    // ended) in status().
    bool Ended()
    {
        int raw = 0;
        if (!m_ended && m_pid > 0 && waitpid(m_pid, &raw, WNOHANG) == m_pid) {
            m_ended = true;
            m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return m_ended;
    }
    int status() const { return m_status; }

private:
    pid_t m_pid;
    bool m_ended = false;
    int m_status = -1;
};

// setpriv's words that run a command as `uid` and `gid` alone.
inline std::vector<std::string> AsUser(uid_t uid, gid_t gid)
{
    return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups", "--"};
}

}  // namespace ZELK::PSESVC::COMSOCK::test
