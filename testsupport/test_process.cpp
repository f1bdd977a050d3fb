#include "test_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace kestrin::testsupport {

std::string NewRunFolder(const std::string& prefix)
{
    std::string path = RunFolder() + "/" + prefix + "XXXXXX";
    return mkdtemp(path.data()) != nullptr ? path : "";
}

bool PlantUserSettings(const std::string& configHome)
{
    const std::string folder = configHome + "/kestrin";
    for (const std::string& path : {configHome, folder})
        if ((mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) || chmod(path.c_str(), 0700) != 0)
            return false;
    return RunProgram({"python3", "-c",
                       "import os, plistlib, sys; os.umask(0o077); plistlib.dump({}, open(sys.argv[1], 'wb'))",
                       folder + "/settings.plist"},
                      {})
           == 0;
}

TempFolder::TempFolder(const char* prefix) : m_path(NewRunFolder(prefix)) {}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}

namespace {

// The variable that marks every process this test program starts, and every
// process those start in turn (a service a client program started, detached
// from it): "<pid>.<start time>" of this program, which no other run shares.
constexpr char kRunMark[] = "KESTRIN_TEST_RUN";

// The run folder's name before the program's id: short, as the folders of a
// test's homes below it hold sockets, whose paths have 107 bytes at most.
constexpr char kRunFolderPrefix[] = "kt.";

// Attributes of a child that starts with the default signal mask and
// dispositions, with `flags` besides: a blocked or ignored signal survives
// exec, so a test program run from a background job, or one that blocks its
// stop signals, would hand that on and leave a child that SIGTERM never ends.
void DefaultSignals(posix_spawnattr_t* attributes, short flags)
{
    posix_spawnattr_init(attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes, &none);
    posix_spawnattr_setsigdefault(attributes, &all);
    posix_spawnattr_setflags(attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
}

// The start time of process `pid` in clock ticks since boot (the 22nd field
// of its stat); empty once it is gone. With the process id it names one
// process for good, though ids are reused.
std::string StartTime(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return "";
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return field;
}

// Set before main, while the program has one thread, so that everything it
// starts inherits it.
const std::string s_runMark = [] {
    std::string mark = std::to_string(getpid()) + "." + StartTime(getpid());
    setenv(kRunMark, mark.c_str(), 1);
    return mark;
}();

// Ends what a run of a test program left behind once the program has ended,
// however it ended (a test's failure, a kill at its time-out): every process
// whose environment holds the program's mark, first with SIGTERM and, after
// five seconds, SIGKILL; then the system accounts the run made (its
// "accounts" file: users first, the last made first, then groups), each
// asked again while another run holds the databases' lock; then the run's
// folder. It runs in the background of
// a shell of a session of its own: no child of the test program (a kill of
// the program and its children leaves it), and a terminal's Ctrl+C does not
// reach it. A shell starts in a moment, however busy the machine.
constexpr char kKeeper[] = R"(
pid=$1 mark="KESTRIN_TEST_RUN=$2" root=$3
(
    echo ready
    exec >/dev/null 2>&1 </dev/null
    tail --pid="$pid" -s 0.2 -f /dev/null
    for sig in TERM KILL; do
        tries=0
        while [ "$tries" -lt 50 ]; do
            left=$(grep -lsaxzF "$mark" /proc/[0-9]*/environ | cut -d/ -f3)
            [ -n "$left" ] || break
            kill -s "$sig" $left
            sleep 0.1
            tries=$((tries + 1))
        done
    done
    remove() {
        tries=0
        while getent "$2" "$3" >/dev/null && [ "$tries" -lt 300 ]; do
            "$1"del "$3" || sleep 0.1
            tries=$((tries + 1))
        done
    }
    if [ -f "$root/accounts" ]; then
        tac "$root/accounts" | while read -r kind name; do
            [ "$kind" = user ] && remove user passwd "$name"
        done
        while read -r kind name; do
            [ "$kind" = group ] && remove group group "$name"
        done < "$root/accounts"
    fi
    rm -rf "$root"
) &
)";

// Folders of runs whose program has ended, with any process still marked by
// that run: a run whose keeper could not finish (killed with it) leaves them,
// and the next run takes them away. A folder of a program that still runs (a
// second run of the suite beside this one) stays.
void RemoveEndedRuns(const std::string& base)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
        const std::string name = entry.path().filename();
        struct stat info {};
        if (!name.starts_with(kRunFolderPrefix) || lstat(entry.path().c_str(), &info) != 0 || info.st_uid != getuid()
            || !S_ISDIR(info.st_mode))
            continue;
        std::string owner = ReadText(entry.path() / "owner");
        const size_t dot = owner.find('.');
        if (dot == std::string::npos
            || StartTime(static_cast<pid_t>(std::atoi(owner.c_str()))) == owner.substr(dot + 1))
            continue;
        const std::string mark = std::string(kRunMark) + "=" + owner;
        for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
            const std::string pid = process.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream in(process.path() / "environ", std::ios::binary);
            for (std::string line; std::getline(in, line, '\0');)
                if (line == mark) {
                    kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
                    break;
                }
        }
        std::filesystem::remove_all(entry.path(), error);
    }
}

int WaitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the keeper of this run's processes and of its folder `root`; false
// when it could not be started (the next run then takes the folder away).
bool StartKeeper(const std::string& root)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    const std::string pid = std::to_string(getpid());
    std::vector<const char*> argv = {"sh",         "-c",   kKeeper, "keeper", pid.c_str(), s_runMark.c_str(),
                                     root.c_str(), nullptr};
    // The keeper carries no mark of its own: it would end itself.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with(std::string(kRunMark) + "="))
            envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // It holds none of the program's files: a lock or a socket of the
    // program's stays the program's.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    DefaultSignals(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = -1;
    const bool spawned =
        posix_spawnp(&child, argv[0], &actions, &attributes, const_cast<char**>(argv.data()), envp.data()) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string ready;
    if (spawned) {
        // The keeper says it is ready once it runs apart; the shell spawned
        // here then ends.
        char c = 0;
        pollfd p {fds[0], POLLIN, 0};
        while (ready.size() < 6 && poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1)
            ready += c;
        WaitFor(child);
    }
    close(fds[0]);
    return ready == "ready\n";
}

std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra)
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (extra.find(name) == extra.end())
            out.push_back(entry);
    }
    for (const auto& [name, value] : extra)
        out.push_back(name + "=" + value);
    return out;
}

pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int outFd)
{
    // What is started is ended with the run, by the run's keeper.
    RunFolder();
    std::vector<std::string> envStrings = MergedEnvironment(env);
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : envStrings)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    DefaultSignals(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

const std::string& RunFolder()
{
    static const std::string folder = [] {
        const char* temporary = std::getenv("TMPDIR");
        const std::string base = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
        // A child the program forked carries the program's mark: its keeper
        // would end the program's processes with the child.
        if (!s_runMark.starts_with(std::to_string(getpid()) + "."))
            return base;
        RemoveEndedRuns(base);
        const std::string root = base + "/" + kRunFolderPrefix + std::to_string(getpid());
        // Others may reach, and watch, a folder a test opened to them (the
        // users a test runs programs as): a watch needs to read every folder
        // of its path.
        if (mkdir(root.c_str(), 0700) != 0 || chmod(root.c_str(), 0755) != 0)
            return base;
        std::ofstream(root + "/owner") << s_runMark;
        StartKeeper(root);
        return root;
    }();
    return folder;
}

void RemoveAccountWithRun(const std::string& kind, const std::string& name)
{
    const std::string& root = RunFolder();
    if (!root.ends_with("/" + std::string(kRunFolderPrefix) + std::to_string(getpid())))
        return;
    // One write of the whole line, so that threads making accounts at once
    // keep their lines whole.
    const std::string line = kind + " " + name + "\n";
    const int fd = open((root + "/accounts").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

bool UseHeadlessHome(const std::string& home)
{
    for (const char* sub : {"/run", "/data", "/config", "/state"})
        if (mkdir((home + sub).c_str(), 0700) != 0)
            return false;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 1);
    unsetenv("QEV_KVWC_MODE");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return true;
}

Deadline::Deadline(std::chrono::seconds margin)
{
    const char* timeout = std::getenv("KESTRIN_TEST_TIMEOUT");
    const int seconds = timeout != nullptr && std::atoi(timeout) > 0 ? std::atoi(timeout) : 120;
    m_end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) - margin;
}

std::chrono::seconds Deadline::Left(std::chrono::seconds most) const
{
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(m_end - std::chrono::steady_clock::now());
    return std::max(std::chrono::seconds(1), std::min(most, left));
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

char ProcessState(pid_t pid)
{
    // The name in parentheses may hold anything: the state follows its last ')'.
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name == std::string::npos || name + 2 >= stat.size() ? '?' : stat[name + 2];
}

std::vector<FoundProcess> ProcessesWithParentsOf(const std::string& program, const std::string& variable)
{
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(program, error);
    if (error)
        return {};
    std::vector<FoundProcess> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream statFile(entry.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        const size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 4 >= stat.size()
            || std::filesystem::read_symlink(entry.path() / "exe", error) != real || error)
            continue;
        // A process that another of the program made is none of its own:
        // the leak checker's tracer, made at a process's exit, shares its
        // program and environment and ends at once.
        const auto parent = static_cast<pid_t>(std::atoi(stat.c_str() + end + 4));
        std::error_code gone;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe", gone) == real)
            continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        for (std::string line; std::getline(in, line, '\0');)
            if (line == variable) {
                found.push_back({static_cast<pid_t>(std::stol(name)), parent});
                break;
            }
    }
    return found;
}

std::vector<pid_t> ProcessesOf(const std::string& program, const std::string& variable)
{
    std::vector<pid_t> pids;
    for (const FoundProcess& process : ProcessesWithParentsOf(program, variable))
        pids.push_back(process.pid);
    return pids;
}

int RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::string* output)
{
    int fds[2] = {-1, -1};
    if (output != nullptr && pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = Spawn(args, env, fds[1]);
    if (fds[1] >= 0)
        close(fds[1]);
    if (pid < 0) {
        if (fds[0] >= 0)
            close(fds[0]);
        return -1;
    }
    if (output != nullptr) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                output->append(buffer, static_cast<size_t>(n));
        close(fds[0]);
    }
    return WaitFor(pid);
}

MachineLock::~MachineLock()
{
    Release();
}

bool MachineLock::Take(const std::string& path, std::string& error)
{
    Release();
    // Another user's file in a sticky folder cannot be opened with O_CREAT:
    // an existing file is opened as it stands, and read-only, which is
    // enough for a lock.
    while (m_fd < 0) {
        m_fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0 && errno == ENOENT)
            m_fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (m_fd < 0 && errno != ENOENT && errno != EEXIST) {
            error = "the lock " + path + " cannot be opened: " + strerror(errno);
            return false;
        }
    }
    while (flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = "the lock " + path + " cannot be taken: " + strerror(errno);
            Release();
            return false;
        }
    }
    return true;
}

void MachineLock::Release()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

ChildProcess::~ChildProcess()
{
    Stop();
}

bool ChildProcess::Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    m_pid = Spawn(args, env, fds[1]);
    close(fds[1]);
    m_out = fds[0];
    return m_pid > 0;
}

bool ChildProcess::ReadLine(std::string& line, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (m_out < 0 || left.count() <= 0)
            return false;
        pollfd p {m_out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[1024];
        ssize_t n = read(m_out, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_buffer.append(buffer, static_cast<size_t>(n));
    }
}

void ChildProcess::Stop()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        WaitFor(m_pid);
        m_pid = -1;
    }
    if (m_out >= 0) {
        close(m_out);
        m_out = -1;
    }
}

bool StartSystemLog(ChildProcess& log, const std::string& folder, const std::string& lines, const std::string& slowly,
                    std::vector<std::string>* inside, bool stream)
{
    const std::string dev = folder + "/dev";
    if (mkdir(dev.c_str(), 0755) != 0)
        return false;
    const std::string setup =
        "mount --make-rprivate / && mount -t tmpfs none \"$1\" || exit 1\n"
        "for f in null zero full random urandom tty ptmx; do touch \"$1/$f\"; mount --bind /dev/$f \"$1/$f\"; done\n"
        "for d in pts shm; do [ -d /dev/$d ] && mkdir \"$1/$d\" && mount --rbind /dev/$d \"$1/$d\"; done\n"
        "ln -s /proc/self/fd \"$1/fd\" && mount --move \"$1\" /dev || exit 1\n"
        "exec python3 -c \"$2\" \"$3\" \"$4\"\n";
    const std::string datagrams = "import os, socket, sys, time\n"
                                  "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                                  "s.bind('/dev/log')\n"
                                  "print('ready', flush=True)\n"
                                  "with open(sys.argv[1], 'ab', buffering=0) as out:\n"
                                  "    while True:\n"
                                  "        out.write(s.recv(65536) + b'\\n')\n"
                                  "        if os.path.exists(sys.argv[2]):\n"
                                  "            time.sleep(0.005)\n";
    // A thread for each connection; a line is written whole, at its end.
    const std::string streams = "import os, re, socket, sys, threading, time\n"
                                "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                "s.bind('/dev/log')\n"
                                "s.listen(16)\n"
                                "out = open(sys.argv[1], 'ab', buffering=0)\n"
                                "lock = threading.Lock()\n"
                                "def read(c):\n"
                                "    rest = b''\n"
                                "    while True:\n"
                                "        data = c.recv(65536)\n"
                                "        if not data:\n"
                                "            break\n"
                                "        *lines, rest = re.split(b'[\\0\\n]', rest + data)\n"
                                "        for line in lines:\n"
                                "            if line:\n"
                                "                with lock:\n"
                                "                    out.write(line + b'\\n')\n"
                                "                if os.path.exists(sys.argv[2]):\n"
                                "                    time.sleep(0.005)\n"
                                "    if rest:\n"
                                "        with lock:\n"
                                "            out.write(rest + b'\\n')\n"
                                "print('ready', flush=True)\n"
                                "while True:\n"
                                "    threading.Thread(target=read, args=(s.accept()[0],), daemon=True).start()\n";
    const std::string& reader = stream ? streams : datagrams;
    std::string ready;
    if (!log.Start({"unshare", "-m", "sh", "-c", setup, "sh", dev, reader, lines, slowly}, {})
        || !log.ReadLine(ready, 60) || ready != "ready")
        return false;
    *inside = {"nsenter", "-t", std::to_string(log.pid()), "-m", "--"};
    return true;
}

bool MakeLocalhostIdentity(const std::string& folder)
{
    const std::string& d = folder;
    return RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", d + "/key.pem", "-out", d + "/cert.pem", "-subj", "/CN=localhost", "-days", "2",
                       "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                      {})
               == 0
           && RunProgram({"openssl", "pkcs12", "-export", "-inkey", d + "/key.pem", "-in", d + "/cert.pem", "-passout",
                          "pass:", "-out", d + "/id.p12"},
                         {})
                  == 0;
}

bool MakeTestIdentity(const std::string& base, const std::string& key, const std::string& subject,
                      const std::string& usage, const std::string& friendly)
{
    std::vector<std::string> request = {"openssl", "req",   "-x509",   "-nodes",      "-days", "30",
                                        "-subj",   subject, "-keyout", base + ".key", "-out",  base + ".pem"};
    std::istringstream words(key);
    request.push_back("-newkey");
    for (std::string word; words >> word;)
        request.push_back(word);
    if (!usage.empty())
        request.insert(request.end(), {"-addext", "keyUsage=" + usage});
    std::vector<std::string> pack = {"openssl",     "pkcs12",   "-export",     "-in",  base + ".pem", "-inkey",
                                     base + ".key", "-passout", "pass:secret", "-out", base + ".p12"};
    if (!friendly.empty())
        pack.insert(pack.end(), {"-name", friendly});
    std::string output;
    return RunProgram(request, {}, &output) == 0 && RunProgram(pack, {}, &output) == 0
           && RunProgram({"openssl", "x509", "-in", base + ".pem", "-outform", "DER", "-out", base + ".der"}, {},
                         &output)
                  == 0;
}

namespace {

// A socket of `type` bound to `address` ("0.0.0.0" and "::" for every
// address of a family; an IPv6 one holds no IPv4 address) at `port` (0:
// any), or -1. An address this system does not have: -1 with EADDRNOTAVAIL.
int BoundSocket(const std::string& address, int port, int type)
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *a4;
    } else if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *a6;
    } else {
        errno = EINVAL;
        return -1;
    }
    const int s = socket(storage.ss_family, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int on = 1;
    if ((storage.ss_family == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        || bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        const int error = errno;
        close(s);
        errno = error;
        return -1;
    }
    return s;
}

// The port of a bound socket, or -1.
int PortOf(int s)
{
    sockaddr_storage a {};
    socklen_t length = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return -1;
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// Whether `port` can be bound now on each of `addresses` (0: any, chosen
// by the system on the first; the port taken then in `*taken`). The first
// address must be there; a later IPv6 one the system lacks is passed over.
// Both protocols are judged: a KDC serves UDP beside TCP.
bool Bindable(int port, const std::vector<std::string>& addresses, int* taken)
{
    std::vector<int> held;
    bool bound = !addresses.empty();
    for (int type : {SOCK_STREAM, SOCK_DGRAM})
        for (size_t i = 0; bound && i < addresses.size(); ++i) {
            const int s = BoundSocket(addresses[i], port, type);
            if (s < 0) {
                bound = i > 0 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)
                        && addresses[i].find(':') != std::string::npos;
                continue;
            }
            held.push_back(s);
            if (port == 0)
                port = PortOf(s);
            bound = port > 0;
        }
    for (int s : held)
        close(s);
    if (bound)
        *taken = port;
    return bound;
}

}  // namespace

// Below the range the kernel takes the source ports of connections from: a
// port from that range may be taken by any test's client socket between
// this pick and the server's bind, which busy runs side by side meet. Where
// another program holds each port of that span on an address the test
// binds, a port the system chooses there is what is left.
int FreeLoopbackPort(const std::vector<std::string>& asked)
{
    // Each address once, and none beside its family's wildcard, which is
    // free only where each of them is: a second bind of one would fail on
    // the first.
    const bool any4 = std::find(asked.begin(), asked.end(), "0.0.0.0") != asked.end();
    const bool any6 = std::find(asked.begin(), asked.end(), "::") != asked.end();
    std::vector<std::string> addresses;
    for (const std::string& address : asked) {
        const bool v6 = address.find(':') != std::string::npos;
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()
            && (v6 ? !any6 || address == "::" : !any4 || address == "0.0.0.0"))
            addresses.push_back(address);
    }
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
    constexpr int kFirst = 10000;
    thread_local std::mt19937 random(std::random_device {}());
    int port = -1;
    for (int attempt = 0; low > kFirst && attempt < 100; ++attempt)
        if (Bindable(std::uniform_int_distribution<int>(kFirst, low - 1)(random), addresses, &port))
            return port;
    for (int attempt = 0; attempt < 100; ++attempt)
        if (Bindable(0, addresses, &port))
            return port;
    return -1;
}

BusyCores::BusyCores(int programs)
{
    if (sched_getaffinity(0, sizeof m_cores, &m_cores) == 0) {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &m_cores)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        m_pinned = sched_setaffinity(0, sizeof two, &two) == 0;
    }
    for (int i = 0; i < programs; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            m_busy.push_back(pid);
    }
}

BusyCores::~BusyCores()
{
    for (pid_t pid : m_busy) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (m_pinned)
        sched_setaffinity(0, sizeof m_cores, &m_cores);
}

}  // namespace kestrin::testsupport
