// KestrinClient as a user runs it, each case a real process of its own: the
// options it has, the one line it says when it refuses to start, the stop in
// order after its local server logged in from the stored identity (the
// PKCS#12 read that loads OpenSSL's legacy provider), that local server
// answering curl headless, and a second instance that leaves the first one's
// identities alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLibraryInfo>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "keystore.h"
#include "test_process.h"
#include "x_window.h"
#include "zelk_user_name.h"

extern char** environ;

namespace kestrin::app::test {
namespace {

using kestrin::testsupport::FreeLoopbackPort;
using kestrin::testsupport::ReadText;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;
using kestrin::testsupport::WaitUntil;

size_t Lines(const std::string& text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// The exit status, 128 + the signal for a process a signal ended, -1 while
// it still runs after the limit (it is then killed).
int WaitExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60))
{
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A terminal for a program's standard error: what it shows, read as it
// comes, so that the program never waits on it.
class Terminal {
public:
    Terminal()
    {
        if (openpty(&m_master, &m_side, nullptr, nullptr, nullptr) != 0)
            return;
        fcntl(m_master, F_SETFD, FD_CLOEXEC);
        fcntl(m_side, F_SETFD, FD_CLOEXEC);
        m_reader = std::thread([this] {
            while (!m_stop) {
                pollfd p {m_master, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                char buffer[4096];
                const ssize_t n = read(m_master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> lock(m_lock);
                m_shown.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    ~Terminal()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        for (int fd : {m_side, m_master})
            if (fd >= 0)
                close(fd);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The program's side, to be its standard error.
    int Side() const { return m_side; }
    std::string Shown()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_shown;
    }

private:
    int m_master = -1;
    int m_side = -1;
    std::atomic<bool> m_stop {false};
    std::mutex m_lock;
    std::string m_shown;
    std::thread m_reader;
};

// A folder of another user (a user without a session here) in a folder
// every user may enter, and what that user does there: commands of a shell
// run as that user through setpriv, "$0" naming the folder.
class OtherUsersFolder {
public:
    static constexpr uid_t kOther = 54322;

    OtherUsersFolder()
    {
        chmod(m_above.path().c_str(), 0711);
        if (mkdir(m_path.c_str(), 0755) != 0 || chown(m_path.c_str(), kOther, kOther) != 0)
            m_path.clear();
    }

    const std::string& path() const { return m_path; }
    bool Run(const std::string& commands) const
    {
        return !m_path.empty()
               && RunProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOther),
                              "--regid=" + std::to_string(kOther), "--clear-groups", "sh", "-c", commands, m_path},
                             {})
                      == 0;
    }
    // How a file reached through the folder is refused.
    std::string Refusal() const
    {
        return "it is reached through " + m_path + ", which belongs to another user, " + ZELK_UserText(kOther)
               + "; keep it, and any link to it, under folders that only root and this user can write";
    }

private:
    TempFolder m_above {"kestrin-team"};
    std::string m_path = m_above.path() + "/team";
};

class KestrinClientRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_home = m_folder.path();
        for (const char* sub : {"/run", "/data", "/config", "/config/kestrin", "/system", "/state"})
            ASSERT_EQ(mkdir((m_home + sub).c_str(), 0700), 0);
        m_env = {{"HOME", m_home},
                 {"XDG_RUNTIME_DIR", m_home + "/run"},
                 {"XDG_DATA_HOME", m_home + "/data"},
                 {"XDG_CONFIG_HOME", m_home + "/config"},
                 {"XDG_CONFIG_DIRS", m_home + "/system"},
                 {"XDG_STATE_HOME", m_home + "/state"},
                 {"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""},
                 {"DBUS_SESSION_BUS_ADDRESS", kestrin::testsupport::kNoSessionBus},
                 {"QT_QPA_PLATFORM", ""}};
        // The key store this test writes is the one the program reads.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"})
            setenv(name, m_env[name].c_str(), 1);
        m_socket = m_home + "/run/kestrin/org.kestrin.client." + std::to_string(getuid());
    }
    void TearDown() override
    {
        for (pid_t pid : m_started) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    std::string Path(const std::string& name) const { return m_home + "/" + name; }

    // An X server of the test's own in `xvfb`: its display (":N"), or "" where
    // it did not start.
    static std::string StartDisplay(kestrin::testsupport::ChildProcess& xvfb)
    {
        std::string display;
        if (!xvfb.Start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, {})
            || !xvfb.ReadLine(display, 60))
            return std::string();
        return ":" + display;
    }

    // `text` written to a new file `path` with `mode`.
    static bool Plant(const std::string& path, const std::string& text, mode_t mode)
    {
        std::ofstream(path) << text;
        return chmod(path.c_str(), mode) == 0 && ReadText(path) == text;
    }

    // The profile window's native id and frame (x, y, width, height) as the
    // program sees them, which the rows probe writes to `file`; fewer values
    // before it has.
    static std::vector<unsigned long> FrameIn(const std::string& file)
    {
        std::istringstream in(ReadText(file));
        return {std::istream_iterator<unsigned long>(in), {}};
    }

    // The environment of the program on `display` with the rows probe, and
    // `preload` after it, preloaded: the probe writes the profile window's
    // frame to `frameFile`.
    static std::map<std::string, std::string> OnDisplay(const std::string& display, const std::string& frameFile,
                                                        const std::string& preload = "")
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return {{"DISPLAY", display},
                {"LD_PRELOAD", std::string(KESTRIN_ROWS_PROBE) + (preload.empty() ? "" : ":" + preload)},
                // The sanitizer's runtime need not come first when a probe is
                // preloaded.
                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                // Qt's xcb platform keeps its bus and font allocations to the end.
                {"LSAN_OPTIONS", "suppressions=" KESTRIN_XCB_LEAKS ":print_suppressions=0"},
                {"KESTRIN_FRAME_FILE", frameFile}};
    }

    // KestrinClient with `args`, its standard output in `name`.out (or on
    // `out`) and its standard error in `name`.err (or on `err`).
    pid_t Start(const std::string& name, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra = {}, int out = -1, int err = -1)
    {
        std::map<std::string, std::string> env = m_env;
        for (const auto& [key, value] : extra)
            env[key] = value;
        std::vector<std::string> strings;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            if (env.find(entry.substr(0, entry.find('='))) == env.end())
                strings.push_back(entry);
        }
        for (const auto& [key, value] : env)
            if (!value.empty())
                strings.push_back(key + "=" + value);
        std::vector<std::string> argv {m_program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp, envp;
        for (std::string& a : argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        for (std::string& e : strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (out >= 0)
            posix_spawn_file_actions_adddup2(&actions, out, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, Path(name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        if (err >= 0)
            posix_spawn_file_actions_adddup2(&actions, err, 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, Path(name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        pid_t pid = -1;
        if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0)
            m_started.push_back(pid);
        return pid;
    }

    // Runs it to its end; its exit status.
    int Run(const std::string& name, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& extra = {})
    {
        pid_t pid = Start(name, args, extra);
        return pid > 0 ? Finish(pid) : -1;
    }

    int Finish(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        int status = WaitExit(pid, limit);
        std::erase(m_started, pid);
        return status;
    }

    // Whether the process ended; it is left to Finish to collect.
    static bool Ended(pid_t pid)
    {
        siginfo_t info {};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }

    bool Listening() const
    {
        struct stat info {};
        return lstat(m_socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
    }

    std::unique_ptr<keystore::KeyStore> Store()
    {
        std::unique_ptr<keystore::KeyStore> store;
        EXPECT_EQ(keystore::KeyStore::Open(keystore::Options {}, &store), S_OK);
        return store;
    }

    // Whether process `pid` wrote a line holding `text` into the trace in
    // `folder`.
    static bool Traced(const std::string& folder, pid_t pid, const std::string& text)
    {
        std::ifstream in(folder + "/qevcrypto.trc");
        for (std::string line; std::getline(in, line);)
            if (line.find("[" + std::to_string(pid) + "]") != std::string::npos && line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // An identity of the service's own, "QEV Kestrin Fieldwork", put into
    // the key store as the service puts one it enrolled.
    bool PutEnrolledIdentity()
    {
        const std::string own = Path("own");
        if (access((own + ".p12").c_str(), F_OK) != 0
            && RunProgram({"sh", "-c",
                           "(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                           "'/CN=Enrolled' -keyout '"
                               + own + ".key' -out '" + own + ".pem' && openssl pkcs12 -export -inkey '" + own
                               + ".key' -in '" + own + ".pem' -name 'QEV Kestrin Fieldwork' -passout pass:secret -out '"
                               + own + ".p12') 2>/dev/null"},
                          {})
                   != 0)
            return false;
        std::ifstream in(own + ".p12", std::ios::binary);
        std::vector<uint8_t> bytes {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        keystore::Pkcs12Import imported;
        return Store()->ImportPkcs12(bytes, "secret", &imported) == S_OK;
    }

    // Whether the key store holds that identity.
    bool HoldsEnrolledIdentity()
    {
        std::vector<keystore::Identity> identities;
        if (Store()->ListIdentities(&identities) != S_OK)
            return false;
        return std::any_of(identities.begin(), identities.end(),
                           [](const keystore::Identity& i) { return i.printName == "QEV Kestrin Fieldwork"; });
    }

    // The user's settings, written by Python's plistlib from a literal.
    bool WriteSettings(const std::string& literal)
    {
        const std::string script = "import plistlib, sys\n"
                                   "plistlib.dump(eval(sys.argv[2]), open(sys.argv[1], 'wb'))\n";
        return RunProgram({"python3", "-c", script, m_home + "/config/kestrin/settings.plist", literal}, {}) == 0;
    }

    // The stored local-server identity, as the service keeps it after an
    // enrolment: a certificate for "localhost" from a test CA whose port
    // extension names `port`, in a PKCS#12 value of "PSECache" whose password
    // is the key store's generic password; the profile "hub" of PSE type
    // "hearthgate" with `extra` policy entries; `profiles` adds further
    // profiles and `settings` entries of the settings' top level.
    bool StoreLocalServerIdentity(int port, const std::string& extra = "", const std::string& settings = "",
                                  const std::string& profiles = "")
    {
        const std::string d = m_home;
        const std::string password = "0123456789abcdefghijklmnopqrstuv";
        char value[40];
        std::snprintf(value, sizeof value, port < 0x8000 ? "DER:02:02:%02X:%02X" : "DER:02:03:00:%02X:%02X", port >> 8,
                      port & 0xFF);
        std::ofstream(d + "/hub.ext") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                         "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                         "1.3.6.1.4.1.32473.2.5.2="
                                      << value << "\n";
        const std::string s =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Run Test Root' -keyout '" + d
            + "/root.key' -out '" + d + "/root.pem' && openssl req -new -newkey rsa:2048 -nodes -subj "
            + "'/CN=localhost' -keyout '" + d + "/hub.key' -out '" + d + "/hub.csr' && openssl x509 -req -in '" + d
            + "/hub.csr' -CA '" + d + "/root.pem' -CAkey '" + d + "/root.key' -set_serial 7 -days 2 -extfile '" + d
            + "/hub.ext' -out '" + d + "/hub.pem' && openssl pkcs12 -export -inkey '" + d + "/hub.key' -in '" + d
            + "/hub.pem' -certfile '" + d + "/root.pem' -name Hearthgate -passout pass:" + password + " -out '" + d
            + "/hub.p12'";
        if (RunProgram({"sh", "-c", "(" + s + ") 2>/dev/null"}, {}) != 0)
            return false;
        std::unique_ptr<keystore::KeyStore> store = Store();
        if (!store
            || store->SetPassword("QEV Hearthgate", "hgt",
                                  {reinterpret_cast<const uint8_t*>(password.data()), password.size()})
                   != S_OK)
            return false;
        return WriteSettings("{'profiles': {'hub': {'PseType': 'hearthgate', 'enrollURL0': 'https://ca.test/'" + extra
                             + "}" + profiles + "}, 'PSECache': {'profiles_hub': open('" + d
                             + "/hub.p12', 'rb').read()}" + settings + "}");
    }

    // A new EC identity under `label`, imported into the user's key store:
    // "" once it is there, else what failed.
    std::string ImportIdentity(const std::string& label)
    {
        const std::string own = Path("identity");
        std::string said;
        if (RunProgram({"sh", "-c",
                        "(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                        "'/CN=Enrolled' -keyout '"
                            + own + ".key' -out '" + own + ".pem' && openssl pkcs12 -export -inkey '" + own
                            + ".key' -in '" + own + ".pem' -name '" + label + "' -passout pass:secret -out '" + own
                            + ".p12') 2>&1"},
                       {}, &said)
            != 0)
            return "openssl made no identity for \"" + label + "\": " + said;
        std::ifstream in(own + ".p12", std::ios::binary);
        std::vector<uint8_t> bytes {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::unique_ptr<keystore::KeyStore> store;
        std::string message;
        if (const HRESULT hr = keystore::KeyStore::Open(keystore::Options {}, &store, &message); hr != S_OK)
            return "the key store did not open: " + std::string(keystore::ResultText(hr)) + ": " + message;
        keystore::Pkcs12Import imported;
        if (const HRESULT hr = store->ImportPkcs12(bytes, "secret", &imported); hr != S_OK)
            return "the import of \"" + label + "\" failed: " + keystore::ResultText(hr);
        return std::string();
    }

    // The local server's answer to curl over TLS, checked against the test
    // CA: "<HTTP status> <body>", or "" without an answer.
    std::string Api(int port)
    {
        std::string output;
        RunProgram({"curl", "-s", "--max-time", "20", "--cacert", m_home + "/root.pem", "-H",
                    "Origin: https://localhost", "-w", " %{http_code}",
                    "https://localhost:" + std::to_string(port) + "/kvc3/api/status?profileid=x"},
                   {}, &output);
        return output;
    }

    // The line of a local server whose port another program holds on
    // `address`, with what is known of the holder (nothing: empty).
    static std::string HeldPortLine(int port, const std::string& holder, const std::string& address = "127.0.0.1")
    {
        return "KestrinClient: the local server cannot listen on " + address + " port " + std::to_string(port)
               + ", which another program holds" + (holder.empty() ? "" : " (" + holder + ")")
               + "; stop that program, or have this user's local-server certificate issued for another port; the "
                 "server takes the port once it is free, while the profile stays logged in\n";
    }

    // A program holding `port` on `address` (127.0.0.1 unless given; an
    // IPv6 one takes IPv4 too where it can), run by `prefix` (another
    // user's, through setpriv), once it listens there, or once it has bound
    // it without listening when not `listens`.
    static bool HoldPort(kestrin::testsupport::ChildProcess& holder, int port,
                         const std::vector<std::string>& prefix = {}, const std::string& address = "127.0.0.1",
                         bool listens = true)
    {
        std::vector<std::string> args = prefix;
        // The system's own Python, which every user may run.
        for (const char* arg : {"/usr/bin/python3", "-c",
                                "import socket, sys, time\n"
                                "host, port, listens = sys.argv[1], int(sys.argv[2]), sys.argv[3] == 'listen'\n"
                                "s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET)\n"
                                "if ':' in host:\n"
                                "    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
                                "s.bind((host, port))\n"
                                "if listens:\n"
                                "    s.listen()\n"
                                "print('listening', flush=True)\n"
                                "time.sleep(100000)\n"})
            args.push_back(arg);
        for (const std::string& arg : {address, std::to_string(port), std::string(listens ? "listen" : "bind")})
            args.push_back(arg);
        std::string line;
        return holder.Start(args, {}) && holder.ReadLine(line, 60) && line == "listening";
    }

    // Whether this system has [::1].
    static bool HasIPv6Loopback()
    {
        const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 loopback6 {};
        loopback6.sin6_family = AF_INET6;
        loopback6.sin6_addr = in6addr_loopback;
        const bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback6), sizeof loopback6) == 0;
        if (probe >= 0)
            close(probe);
        return v6;
    }

    // curl's answer to a POST of "{}" to "/kvc/getprofiles" from `origin`,
    // through `family` ("-4": 127.0.0.1, "-6": [::1]) for localhost, run by
    // `prefix` (another user's, who cannot read the test CA and checks no
    // certificate): "<body> <HTTP status>".
    std::string Profiles(int port, const std::string& family, const std::string& origin,
                         const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> args = prefix;
        for (const std::string& arg :
             {std::string("curl"), std::string("-s"), std::string("--max-time"), std::string("20"), family,
              std::string("-H"), "Origin: " + origin, std::string("--data"), std::string("{}"), std::string("-w"),
              std::string(" %{http_code}")})
            args.push_back(arg);
        if (prefix.empty()) {
            args.push_back("--cacert");
            args.push_back(m_home + "/root.pem");
        } else {
            args.push_back("-k");
        }
        args.push_back("https://localhost:" + std::to_string(port) + "/kvc/getprofiles");
        std::string output;
        RunProgram(args, {}, &output);
        return output;
    }

    TempFolder m_folder {"kestrin-run"};
    std::string m_program = KESTRIN_CLIENT_PROGRAM;
    std::string m_home;
    std::string m_socket;
    std::map<std::string, std::string> m_env;
    std::vector<pid_t> m_started;
};

TEST_F(KestrinClientRun, OptionsAndRefusedStartsSayWhatIsWrong)
{
    EXPECT_EQ(Run("help", {"--help"}), 0);
    EXPECT_EQ(ReadText(Path("help.out")).rfind("usage: KestrinClient [--headless] [-h | --help] [--version]\n", 0), 0u)
        << ReadText(Path("help.out"));
    EXPECT_EQ(Run("h", {"-h"}), 0);
    EXPECT_EQ(ReadText(Path("h.out")), ReadText(Path("help.out")));
    EXPECT_EQ(Run("version", {"--version"}), 0);
    EXPECT_EQ(ReadText(Path("version.out")), "KestrinClient version 3.0.2, patch level 0\n");
    EXPECT_EQ(Run("unknown", {"--headless", "--bogus"}), 2);
    EXPECT_EQ(ReadText(Path("unknown.err")).rfind("KestrinClient: unknown option \"--bogus\"\nusage: KestrinClient", 0),
              0u)
        << ReadText(Path("unknown.err"));
    // The reason and the usage line, not the whole help under them.
    EXPECT_EQ(std::ranges::count(ReadText(Path("unknown.err")), '\n'), 2) << ReadText(Path("unknown.err"));
    EXPECT_FALSE(Listening());

    // Displays that do not open: said once, and the service runs headless.
    // A socket that takes connections stands for a Wayland compositor, which
    // Qt cannot use without a Wayland plugin (the case is left out where the
    // program's Qt has one).
    const sockaddr_un compositor = [&] {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/run/wayland-7", m_home.c_str());
        return address;
    }();
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&compositor), sizeof compositor), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    bool waylandPlugin = false;
    const std::string platforms = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms";
    for (const auto& entry : std::filesystem::directory_iterator(platforms))
        waylandPlugin = waylandPlugin || entry.path().filename().string().rfind("libqwayland", 0) == 0;
    struct Screen {
        const char* name;
        std::map<std::string, std::string> env;
        std::string line;
    };
    const std::string absent = m_home + "/run/wayland-9";
    std::vector<Screen> screens = {
        {"wayland", {{"WAYLAND_DISPLAY", "wayland-9"}}, "the Wayland display \"wayland-9\" cannot be opened"},
        {"both",
         {{"WAYLAND_DISPLAY", absent}, {"DISPLAY", ":97"}},
         "the Wayland display \"" + absent + "\" cannot be opened and the display \":97\" cannot be opened"},
        {"display", {{"DISPLAY", ":97"}}, "the display \":97\" cannot be opened"},
    };
    const Screen plugin {"plugin",
                         {{"WAYLAND_DISPLAY", "wayland-7"}},
                         "the Wayland display \"wayland-7\" cannot be used, as Qt has no Wayland platform plugin"};
    if (!waylandPlugin)
        screens.insert(screens.begin(), plugin);
    pid_t noDisplay = -1;
    for (const Screen& screen : screens) {
        const std::string err = Path(std::string(screen.name) + ".err");
        noDisplay = Start(screen.name, {}, screen.env);
        ASSERT_TRUE(WaitUntil([&] { return Listening(); })) << screen.name << ": " << ReadText(err);
        EXPECT_EQ(ReadText(err), "KestrinClient: " + screen.line + "; running headless\n") << screen.name;
        // It ran itself again headless under its own name, which ps and
        // pgrep find it by, and without the display's variables.
        const std::string pid = std::to_string(noDisplay);
        EXPECT_EQ(ReadText("/proc/" + pid + "/comm"), "KestrinClient\n") << screen.name;
        for (const std::vector<std::string>& finder :
             {std::vector<std::string> {"ps", "-C", "KestrinClient", "-o", "pid="},
              std::vector<std::string> {"pgrep", "-x", "KestrinClient"}}) {
            std::string found;
            RunProgram(finder, {}, &found);
            std::istringstream lines(found);
            bool listed = false;
            for (std::string line; std::getline(lines, line);)
                listed = listed || line.substr(line.find_first_not_of(' ')) == pid;
            EXPECT_TRUE(listed) << screen.name << ": " << finder[0] << " lists " << found;
        }
        const std::string environment = std::string(1, '\0') + ReadText("/proc/" + pid + "/environ");
        for (const char* variable : {"DISPLAY=", "WAYLAND_DISPLAY="})
            EXPECT_EQ(environment.find(std::string(1, '\0') + variable), std::string::npos)
                << screen.name << " keeps " << variable;
        // The last one runs on, for the refusal of a second instance.
        if (&screen == &screens.back())
            break;
        ASSERT_EQ(kill(noDisplay, SIGTERM), 0);
        ASSERT_EQ(Finish(noDisplay), 0) << screen.name << ": " << ReadText(err);
        ASSERT_FALSE(Listening()) << screen.name;
    }
    close(listener);

    // Each refusal: one line that names the cause and what to do, status 1.
    struct Refusal {
        const char* name;
        std::function<void()> arrange;
        std::string line;
    };
    const std::string folder = m_home + "/open/kestrin";
    const std::string longFolder = m_home + "/" + std::string(120, 'r');
    const std::string installed = m_home + "/installed";
    const std::string stage = std::filesystem::path(KESTRIN_CLIENT_PROGRAM).parent_path().parent_path().string();
    const auto copyLibraries = [&](const std::string& except) {
        for (const auto& entry : std::filesystem::directory_iterator(stage + "/lib"))
            if (entry.path().filename() != except)
                std::filesystem::copy_file(entry.path(),
                                           std::filesystem::path(installed) / "lib" / entry.path().filename(),
                                           std::filesystem::copy_options::skip_existing);
    };
    const std::vector<Refusal> refusals = {
        // The running one could not open its display: it has no window.
        {"taken", [] {},
         "KestrinClient: a Kestrin service already runs for this user without windows (process id "
             + std::to_string(noDisplay) + "); use that one, or stop it first with " + "\"kill "
             + std::to_string(noDisplay) + "\"; its socket is " + m_socket + "\n"},
        // A folder of the user's found wider is narrowed; another user's is
        // not the user's to narrow.
        {"folder",
         [&] {
             m_env["XDG_RUNTIME_DIR"] = m_home + "/open";
             mkdir((m_home + "/open").c_str(), 0700);
             mkdir(folder.c_str(), 0700);
             ASSERT_EQ(chown(folder.c_str(), OtherUsersFolder::kOther, OtherUsersFolder::kOther), 0);
         },
         "KestrinClient: the socket folder \"" + folder + "\" belongs to " + ZELK_UserText(OtherUsersFolder::kOther)
             + ", not to this user; set XDG_RUNTIME_DIR to a folder of this user with mode 0700\n"},
        // A file where the socket folder should be is called so.
        {"folderfile",
         [&] {
             m_env["XDG_RUNTIME_DIR"] = m_home + "/run4";
             mkdir((m_home + "/run4").c_str(), 0700);
             std::ofstream(m_home + "/run4/kestrin") << "notes\n";
         },
         "KestrinClient: the socket folder \"" + m_home
             + "/run4/kestrin\" is a file where the folder should be; move it elsewhere, and the folder is made anew, "
               "or "
               "set XDG_RUNTIME_DIR to a folder of this user with mode 0700\n"},
        {"long",
         [&] {
             m_env["XDG_RUNTIME_DIR"] = longFolder;
             mkdir(longFolder.c_str(), 0700);
         },
         "KestrinClient: the socket path in \"" + longFolder
             + "/kestrin\" is too long for a Unix socket (107 bytes at most); set XDG_RUNTIME_DIR to a shorter folder "
               "of "
               "this user\n"},
        {"file",
         [&] {
             m_env["XDG_RUNTIME_DIR"] = m_home + "/run3";
             std::filesystem::create_directories(m_home + "/run3/kestrin");
             chmod((m_home + "/run3/kestrin").c_str(), 0700);
             std::ofstream(m_home + "/run3/kestrin/org.kestrin.client." + std::to_string(getuid())) << "notes\n";
         },
         "KestrinClient: \"" + m_home + "/run3/kestrin/org.kestrin.client." + std::to_string(getuid())
             + "\" is taken by a file that is not a socket; remove it, or set XDG_RUNTIME_DIR to another folder of "
               "this "
               "user\n"},
        {"keystore",
         [&] {
             m_env["XDG_RUNTIME_DIR"] = m_home + "/run2";
             mkdir((m_home + "/run2").c_str(), 0700);
             m_env["XDG_DATA_HOME"] = m_home + "/broken";
             std::filesystem::create_directories(m_home + "/broken/kestrin");
             std::ofstream(m_home + "/broken/kestrin/keystore.db") << std::string(8192, 'x');
         },
         "KestrinClient: the key store \""},
        // The data folder reached through one link more than the system
        // follows.
        {"links",
         [&] {
             const std::string links = m_home + "/links";
             mkdir(links.c_str(), 0700);
             std::string target = m_home + "/data";
             for (int n = 1; n <= 41; ++n) {
                 const std::string link = links + "/l" + std::to_string(n);
                 symlink(target.c_str(), link.c_str());
                 target = link;
             }
             m_env["XDG_DATA_HOME"] = target;
         },
         "KestrinClient: the key store \""},
        // A copy of the program whose installation lacks a part.
        {"nolib",
         [&] {
             m_env["XDG_DATA_HOME"] = m_home + "/data";
             std::filesystem::create_directories(installed + "/bin");
             std::filesystem::copy_file(KESTRIN_CLIENT_PROGRAM, installed + "/bin/KestrinClient");
             m_program = installed + "/bin/KestrinClient";
         },
         "KestrinClient: its library folder " + installed
             + "/lib is missing; install Kestrin again, with its lib folder beside its bin folder\n"},
        {"nocrypto", [&] { std::filesystem::create_directories(installed + "/lib"); },
         "KestrinClient: the crypto library cannot be loaded from " + installed + "/lib (" + installed
             + "/lib/libqevcrypto.so: cannot open shared object file: No such file or directory); install Kestrin "
               "again\n"},
        {"nomodule", [&] { copyLibraries("libzelk.so"); },
         "KestrinClient: the service module (libzelk.so in " + installed
             + "/lib) cannot be loaded (error 0x80004005); install Kestrin again\n"},
        {"nosocket",
         [&] {
             std::filesystem::remove(installed + "/lib/libzelkcomsock.so");
             copyLibraries("libzelkcomsock.so");
         },
         "KestrinClient: the socket module (libzelkcomsock.so) cannot be loaded (error 0x"},
    };
    for (const Refusal& refusal : refusals) {
        refusal.arrange();
        EXPECT_EQ(Run(refusal.name, {"--headless"}), 1) << refusal.name;
        const std::string said = ReadText(Path(std::string(refusal.name) + ".err"));
        EXPECT_EQ(said.substr(0, refusal.line.size()), refusal.line) << refusal.name;
        EXPECT_EQ(Lines(said), 1u) << refusal.name << ": " << said;
        // The key store's claim comes before the socket: the other refusals
        // are met only once no service holds it.
        if (&refusal == &refusals.front()) {
            ASSERT_EQ(kill(noDisplay, SIGTERM), 0);
            ASSERT_EQ(Finish(noDisplay), 0) << ReadText(Path("display.err"));
        }
    }
    EXPECT_NE(
        ReadText(Path("keystore.err"))
            .find(
                "the file is not a database and was left unchanged; move it aside, so that a new key store is made, or "
                "restore it from a backup\n"),
        std::string::npos);
    EXPECT_NE(ReadText(Path("links.err"))
                  .find("the path to it goes through too many links (the system follows 40; the next one is \"" + m_home
                        + "/links/l1\")"),
              std::string::npos)
        << ReadText(Path("links.err"));
}

// Started from a desktop menu the program has no terminal: with a display,
// a refused start shows its line in a message box as well, and the program
// ends with status 1 once the box is dismissed.
TEST_F(KestrinClientRun, ARefusedStartOnADesktopShowsItsLineInABox)
{
    pid_t first = Start("first", {"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Listening(); })) << ReadText(Path("first.err"));
    const std::string open = m_home + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // Another user's socket folder: one of the user's own found wider is
    // narrowed instead.
    ASSERT_EQ(mkdir((open + "/kestrin").c_str(), 0700), 0);
    ASSERT_EQ(chown((open + "/kestrin").c_str(), OtherUsersFolder::kOther, OtherUsersFolder::kOther), 0);
    std::filesystem::create_directories(m_home + "/broken/kestrin");
    std::ofstream(m_home + "/broken/kestrin/keystore.db") << std::string(8192, 'x');
    ASSERT_EQ(mkdir((m_home + "/run2").c_str(), 0700), 0);
    const std::string installed = m_home + "/installed";
    const char* asan = std::getenv("ASAN_OPTIONS");
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string line;
    };
    const Case cases[] = {
        {"taken",
         {},
         "KestrinClient: a Kestrin service already runs for this user without windows (process id "
             + std::to_string(first) + "); use that one"},
        {"folder",
         {{"XDG_RUNTIME_DIR", open}},
         "KestrinClient: the socket folder \"" + open + "/kestrin\" belongs to "
             + ZELK_UserText(OtherUsersFolder::kOther)},
        {"keystore",
         {{"XDG_RUNTIME_DIR", m_home + "/run2"}, {"XDG_DATA_HOME", m_home + "/broken"}},
         "KestrinClient: the key store \""},
        // Refused before the service is loaded: a copy of the program
        // without its library folder; also without XDG_RUNTIME_DIR, which
        // Qt would miss aloud.
        {"nolib", {}, "KestrinClient: its library folder " + installed + "/lib is missing"},
        {"noruntime",
         {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", m_home + "/tmp"}},
         "KestrinClient: its library folder " + installed + "/lib is missing"},
    };
    ASSERT_EQ(mkdir((m_home + "/tmp").c_str(), 0700), 0);
    // The box's title names the program: its text is the line without the
    // program's name, a sentence that begins with a capital.
    const auto sentence = [](std::string line) {
        const std::string prefix = "KestrinClient: ";
        EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
        line.erase(0, prefix.size());
        if (!line.empty())
            line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
        return line;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "nolib") {
            std::filesystem::create_directories(installed + "/bin");
            std::filesystem::copy_file(KESTRIN_CLIENT_PROGRAM, installed + "/bin/KestrinClient");
            m_program = installed + "/bin/KestrinClient";
        }
        const std::string box = Path(std::string(c.name) + ".box");
        const std::string dismiss = Path(std::string(c.name) + ".dismiss");
        std::map<std::string, std::string> env = c.env;
        env["QT_QPA_PLATFORM"] = "offscreen";
        env["LD_PRELOAD"] = KESTRIN_BOX_PROBE;
        // The sanitizer's runtime need not come first when the probe is
        // preloaded.
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        env["KESTRIN_BOX_FILE"] = box;
        env["KESTRIN_BOX_DISMISS"] = dismiss;
        const pid_t pid = Start(c.name, {}, env);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitUntil([&] { return !ReadText(box).empty() || Ended(pid); }));
        const std::string said = ReadText(Path(std::string(c.name) + ".err"));
        ASSERT_FALSE(Ended(pid)) << "ended without a box: " << said;
        EXPECT_EQ(ReadText(box).substr(0, 14 + sentence(c.line).size()), "KestrinClient\n" + sentence(c.line))
            << ReadText(box);
        // The same line as on standard error (where Qt's offscreen platform
        // may add a note of its own after it), as a sentence of its own.
        EXPECT_EQ(ReadText(box).substr(14), sentence(said.substr(0, said.find('\n') + 1))) << said;
        std::ofstream(dismiss) << "ok\n";
        EXPECT_EQ(Finish(pid), 1);
        // The key store's claim comes before the socket: the other refusals
        // are met only once no service holds it.
        if (&c == &cases[0]) {
            ASSERT_EQ(kill(first, SIGTERM), 0);
            EXPECT_EQ(Finish(first), 0) << ReadText(Path("first.err"));
        }
    }
    // Qt said nothing of a runtime folder, and made none.
    EXPECT_EQ(ReadText(Path("noruntime.err")).find("XDG_RUNTIME_DIR"), std::string::npos)
        << ReadText(Path("noruntime.err"));
    EXPECT_TRUE(std::filesystem::is_empty(m_home + "/tmp"));
}

// A settings file that cannot be read is not used, and the service says so
// once: which file and why (for a typo, its line), on standard error, and on
// a desktop in a box as well; it runs on, and the file is kept as it was.
TEST_F(KestrinClientRun, AnUnreadableSettingsFileIsSaidOnceWithWhyAndKept)
{
    const std::string file = m_home + "/config/kestrin/settings.plist";
    const std::string typo = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             "  <key>trace</key>\n  <dict>\n    <key>Level</key>\n    <integer>1</intger>\n"
                             "  </dict>\n</dict>\n</plist>\n";
    const std::string good = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict/>\n</plist>\n";
    const auto line = [&](const std::string& why) {
        return "the settings file " + file + " cannot be read (" + why
               + "); its settings are not used until it is mended\n";
    };
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // The superuser reads a file of mode 000: the service then runs without
    // the capabilities that override file modes.
    const std::vector<std::string> asUser =
        getuid() == 0 ? std::vector<std::string> {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                                  KESTRIN_CLIENT_PROGRAM}
                      : std::vector<std::string> {KESTRIN_CLIENT_PROGRAM};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"typo", [&] { std::ofstream(file) << typo; }, "line 7"},
        {"mode 000",
         [&] {
             std::ofstream(file) << good;
             chmod(file.c_str(), 0);
         },
         "permission denied"},
        {"folder", [&] { std::filesystem::create_directory(file); }, "it is a folder"},
        {"empty", [&] { std::ofstream(file, std::ios::trunc).flush(); }, "it is empty"},
        {"78 MiB",
         [&] {
             std::ofstream(file) << good;
             std::filesystem::resize_file(file, 78u << 20);
         },
         "it is larger than 64 MiB"},
    };
    // What the service found, to tell that it left it as it was.
    const auto found = [&] {
        std::error_code error;
        if (std::filesystem::is_directory(file, error))
            return std::string("a folder");
        const uintmax_t size = std::filesystem::file_size(file, error);
        return size < (1u << 20) ? ReadText(file) : std::to_string(size) + " bytes";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file);
        c.arrange();
        const std::string before = found();
        m_program = asUser[0];
        const pid_t headless = Start("headless", {asUser.begin() + 1, asUser.end()});
        ASSERT_TRUE(WaitUntil([&] { return Listening() || Ended(headless); })) << ReadText(Path("headless.err"));
        ASSERT_FALSE(Ended(headless)) << ReadText(Path("headless.err"));
        ASSERT_EQ(kill(headless, SIGTERM), 0);
        // A stop that never ends leaves its socket behind for the next case.
        ASSERT_EQ(Finish(headless), 0) << ReadText(Path("headless.err"));
        const std::string said = ReadText(Path("headless.err"));
        EXPECT_EQ(count(said, "KestrinClient: " + line(c.why)), 1u) << said;
        EXPECT_EQ(count(said, "cannot be read"), 1u) << said;
        EXPECT_EQ(found(), before);
    }
    m_program = KESTRIN_CLIENT_PROGRAM;

    // On a desktop the box says the same, as a sentence.
    std::filesystem::remove_all(file);
    std::ofstream(file) << typo;
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string box = Path("desktop.box");
    const pid_t desktop = Start("desktop", {},
                                {{"QT_QPA_PLATFORM", "offscreen"},
                                 {"LD_PRELOAD", KESTRIN_BOX_PROBE},
                                 {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                                 {"KESTRIN_BOX_FILE", box},
                                 {"KESTRIN_BOX_DISMISS", Path("desktop.dismiss")}});
    ASSERT_TRUE(WaitUntil([&] { return !ReadText(box).empty() || Ended(desktop); })) << ReadText(Path("desktop.err"));
    EXPECT_EQ(ReadText(box), "KestrinClient\nThe settings file " + file
                                 + " cannot be read (line 7); its settings are not used until it is mended\n");
    std::ofstream(Path("desktop.dismiss")) << "ok\n";
    // The box does not hold up the service.
    EXPECT_TRUE(WaitUntil([&] { return Listening(); }));
    ASSERT_EQ(kill(desktop, SIGTERM), 0);
    EXPECT_EQ(Finish(desktop), 0) << ReadText(Path("desktop.err"));
    EXPECT_EQ(count(ReadText(Path("desktop.err")), "KestrinClient: " + line("line 7")), 1u)
        << ReadText(Path("desktop.err"));
    EXPECT_EQ(ReadText(file), typo);
}

// A settings file that turns into one reached through a folder others can
// write while KestrinClient runs is said where a start says it: on standard
// error once and, on a desktop, in a box; the service runs on with the
// settings it read before.
TEST_F(KestrinClientRun, ASettingsFileRefusedWhileRunningIsSaidInABox)
{
    const std::string file = m_home + "/config/kestrin/settings.plist";
    const std::string open = Path("open");
    ASSERT_TRUE(WriteSettings("{'trace': {'Level': 0}}"));
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string box = Path("running.box");
    const pid_t desktop = Start("running", {},
                                {{"QT_QPA_PLATFORM", "offscreen"},
                                 {"LD_PRELOAD", KESTRIN_BOX_PROBE},
                                 {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                                 {"KESTRIN_BOX_FILE", box},
                                 {"KESTRIN_BOX_DISMISS", Path("running.dismiss")}});
    ASSERT_GT(desktop, 0);
    ASSERT_TRUE(WaitUntil([&] { return Listening() || Ended(desktop); })) << ReadText(Path("running.err"));
    EXPECT_EQ(ReadText(box), "");
    // The user's file moves into a folder open to all, behind a link.
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(rename(file.c_str(), (open + "/settings.plist").c_str()), 0);
    ASSERT_EQ(symlink((open + "/settings.plist").c_str(), file.c_str()), 0);
    const std::string line = "he settings file " + file + " is neither read nor written: it is reached through " + open
                             + ", which can be written by others without the sticky bit; keep it, and any link to "
                               "it, under folders that only root and this user can write; the settings read from it "
                               "before stay in use until it is mended\n";
    EXPECT_TRUE(WaitUntil([&] { return !ReadText(box).empty() || Ended(desktop); })) << ReadText(Path("running.err"));
    EXPECT_EQ(ReadText(box), "KestrinClient\nT" + line);
    std::ofstream(Path("running.dismiss")) << "ok\n";
    EXPECT_FALSE(Ended(desktop));
    ASSERT_EQ(kill(desktop, SIGTERM), 0);
    EXPECT_EQ(Finish(desktop), 0) << ReadText(Path("running.err"));
    const std::string said = ReadText(Path("running.err"));
    const size_t first = said.find("KestrinClient: t" + line);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("KestrinClient: t" + line, first + 1), std::string::npos) << said;
}

// An interactive shell on a pseudo-terminal, with job control as a user has
// it: what it is typed and what its terminal shows.
class Shell {
public:
    explicit Shell(const std::map<std::string, std::string>& env)
    {
        char name[128] = {};
        int terminal = -1;
        if (openpty(&m_master, &terminal, name, nullptr, nullptr) != 0)
            return;
        fcntl(m_master, F_SETFD, FD_CLOEXEC);
        close(terminal);
        std::map<std::string, std::string> all = env;
        all["PS1"] = "$ ";
        all["TERM"] = "dumb";
        std::vector<std::string> strings;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (all.find(entry.substr(0, entry.find('='))) == all.end())
                strings.push_back(entry);
        }
        for (const auto& [key, value] : all)
            if (!value.empty())
                strings.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (std::string& e : strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv {"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"};
        std::vector<char*> argp;
        for (std::string& a : argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        // Its own session, whose controlling terminal is the one it opens.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        sigset_t every;
        sigfillset(&every);
        posix_spawnattr_setsigdefault(&attributes, &every);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        if (posix_spawn(&m_pid, argp[0], &actions, &attributes, argp.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~Shell()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            close(m_master);
    }

    bool Started() const { return m_pid > 0; }
    void Type(const std::string& text) { (void)!write(m_master, text.data(), text.size()); }
    // What the terminal showed since the last call, once it holds `what`
    // (with the rest of that line).
    std::string Until(const std::string& what)
    {
        WaitUntil([&] {
            pollfd p {m_master, POLLIN, 0};
            char buffer[512];
            ssize_t n = 0;
            while (poll(&p, 1, 0) > 0 && (n = read(m_master, buffer, sizeof buffer)) > 0)
                m_shown.append(buffer, static_cast<size_t>(n));
            const size_t at = m_shown.find(what);
            return at != std::string::npos && m_shown.find('\n', at) != std::string::npos;
        });
        std::string shown;
        shown.swap(m_shown);
        return shown;
    }

private:
    int m_master = -1;
    pid_t m_pid = -1;
    std::string m_shown;
};

// The process id after "kill " in `line`; 0 without one.
pid_t KillTarget(const std::string& line)
{
    const size_t at = line.find("\"kill ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(line.c_str() + at + 6));
}

// The rest of the line of `text` from `what` on, without its line end (a
// background job's line may follow the shell's prompt).
std::string LineWith(const std::string& text, const std::string& what)
{
    const size_t at = text.find(what);
    return at == std::string::npos ? std::string() : text.substr(at, text.find_first_of("\r\n", at) - at);
}

// Headless on a terminal the service says once that it runs, where, and how
// to stop it, and so does a second start: Ctrl+C only where it reaches the
// service, in the foreground of its terminal, not for the README's
// "KestrinClient --headless &", which "kill %1" stops. With its standard
// output elsewhere it says nothing.
TEST_F(KestrinClientRun, HeadlessOnATerminalNamesCtrlCOnlyWhereItReachesTheService)
{
    Shell shell(m_env);
    ASSERT_TRUE(shell.Started());
    const std::string program = KESTRIN_CLIENT_PROGRAM;
    const std::string runs = "KestrinClient: the Kestrin service runs for this user on " + m_socket + "; stop it with ";
    const std::string second =
        "KestrinClient: a Kestrin service already runs for this user without windows (process id ";
    struct Job {
        const char* name;
        std::string typed;
        std::string ctrlC;       // in the service's own line
        std::string ctrlCThere;  // in a second start's line
        std::string stop;
    };
    const std::vector<Job> jobs = {
        {"background", program + " --headless &\n", "", "", "kill %1\n"},
        {"foreground", program + " --headless\n", "Ctrl+C or ", "Ctrl+C where it runs or ", "\x03"},
    };
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        shell.Type(job.typed);
        const std::string line = LineWith(shell.Until(runs), runs);
        const pid_t pid = KillTarget(line);
        ASSERT_GT(pid, 0) << line;
        EXPECT_EQ(line, runs + job.ctrlC + "\"kill " + std::to_string(pid) + "\"");
        EXPECT_TRUE(Listening());
        EXPECT_EQ(Run("second", {"--headless"}), 1);
        EXPECT_EQ(ReadText(Path("second.err")), second + std::to_string(pid) + "); use that one, or stop it first with "
                                                    + job.ctrlCThere + "\"kill " + std::to_string(pid)
                                                    + "\"; its socket is " + m_socket + "\n");
        // The way named stops it.
        shell.Type(job.stop);
        EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; })) << shell.Until("$ ");
        EXPECT_FALSE(Listening());
    }

    const pid_t quiet = Start("quiet", {"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Listening(); })) << ReadText(Path("quiet.err"));
    ASSERT_EQ(kill(quiet, SIGTERM), 0);
    EXPECT_EQ(Finish(quiet), 0);
    EXPECT_EQ(ReadText(Path("quiet.out")), "");
    EXPECT_EQ(ReadText(Path("quiet.err")), "");
}

// service's: a second instance finds the socket taken before it touches them.
TEST_F(KestrinClientRun, ASecondInstanceLeavesTheFirstOnesIdentitiesAlone)
{
    pid_t first = Start("first", {"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Listening(); })) << ReadText(Path("first.err"));
    ASSERT_TRUE(PutEnrolledIdentity());

    EXPECT_EQ(Run("second", {"--headless"}), 1);
    std::vector<keystore::Identity> identities;
    ASSERT_EQ(Store()->ListIdentities(&identities), S_OK);
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0].printName, "QEV Kestrin Fieldwork");
    // The running one has no window, nor a terminal where Ctrl+C would reach
    // it: the line says how it stops.
    EXPECT_EQ(ReadText(Path("second.err")),
              "KestrinClient: a Kestrin service already runs for this user without windows"
              " (process id "
                  + std::to_string(first) + "); use that one, or stop it first with \"kill " + std::to_string(first)
                  + "\"; its socket is " + m_socket + "\n");

    ASSERT_EQ(kill(first, SIGTERM), 0);
    EXPECT_EQ(Finish(first), 0) << ReadText(Path("first.err"));
}

// A start deletes the service's own identities only where the one before
// ended without its stop and left them behind: after a stop in order, or in
// a store made new, they may be a running service's, which enrolled into a
// store made again before it took that store up.
TEST_F(KestrinClientRun, AStartDeletesTheOwnIdentitiesOnlyOfAServiceThatDidNotEndInOrder)
{
    pid_t first = Start("first", {"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Listening(); })) << ReadText(Path("first.err"));
    ASSERT_TRUE(PutEnrolledIdentity());
    ASSERT_EQ(kill(first, SIGKILL), 0);
    Finish(first);
    pid_t second = Start("second", {"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Listening() && !HoldsEnrolledIdentity(); }))
        << "the identity a killed service left stays: " << ReadText(Path("second.err"));
    ASSERT_EQ(kill(second, SIGTERM), 0);
    EXPECT_EQ(Finish(second), 0) << ReadText(Path("second.err"));

    // Put in after that stop, as by a service that runs elsewhere. The
    // trace tells when the start is done: its GUI loop runs.
    ASSERT_TRUE(PutEnrolledIdentity());
    const std::string trace = Path("trace");
    ASSERT_EQ(mkdir(trace.c_str(), 0700), 0);
    std::ofstream(Path("config/kestrin/sectrace.ini")) << "[trace]\nDirectory = " << trace << "\n";
    ASSERT_TRUE(WriteSettings("{'trace': {'Level': 4}}"));
    pid_t third = Start("third", {"--headless"});
    ASSERT_TRUE(WaitUntil([&] { return Traced(trace, third, "start GUI loop") || Ended(third); }))
        << ReadText(Path("third.err"));
    EXPECT_TRUE(HoldsEnrolledIdentity());
    ASSERT_EQ(kill(third, SIGTERM), 0);
    EXPECT_EQ(Finish(third), 0) << ReadText(Path("third.err"));
}

// Headless, the local server logs in from its stored identity with no
// dialog to ask and serves the API over TLS; the process then stops in order
// on each stop signal, headless and with widgets (where a stop signal runs
// the quit sequence).
TEST_F(KestrinClientRun, TheLocalServerRunsHeadlessAndEveryStopEndsInOrder)
{
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(StoreLocalServerIdentity(port));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int signal;
    };
    const Case cases[] = {
        {"headless-term", {"--headless"}, {}, SIGTERM},
        {"headless-int", {"--headless"}, {}, SIGINT},
        {"widgets-term", {}, {{"QT_QPA_PLATFORM", "offscreen"}}, SIGTERM},
        {"widgets-int", {}, {{"QT_QPA_PLATFORM", "offscreen"}}, SIGINT},
    };
    for (const Case& c : cases) {
        pid_t client = Start(c.name, c.args, c.env);
        ASSERT_GT(client, 0);
        std::string answer;
        EXPECT_TRUE(WaitUntil([&] {
            answer = Api(port);
            return answer.size() > 4 && answer.substr(answer.size() - 4) != " 000";
        })) << c.name
            << ": " << answer << "\n"
            << ReadText(Path(std::string(c.name) + ".err"));
        // The API's own answer (to an origin no profile accepts) over a TLS
        // connection that curl checked against the test CA.
        EXPECT_EQ(answer, "API CALL FROM ORIGIN NOT ALLOWED 403") << c.name;
        ASSERT_EQ(kill(client, c.signal), 0);
        ASSERT_EQ(Finish(client), 0) << c.name << "\n" << ReadText(Path(std::string(c.name) + ".err"));
        ASSERT_FALSE(Listening()) << c.name;
    }
}

// Two users whose local-server certificates name the same port: the one
// whose server cannot listen is told so, once, on standard error (headless,
// where it has no other reader), with what to do; its service runs on.
TEST_F(KestrinClientRun, ALocalServerPortInUseIsSaidWithWhatToDo)
{
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(StoreLocalServerIdentity(port));
    // The other user: the same settings and key store in a home of its own.
    const std::string other = Path("other");
    for (const char* sub : {"", "/run", "/state", "/system"})
        ASSERT_EQ(mkdir((other + sub).c_str(), 0700), 0);
    std::filesystem::copy(m_home + "/config", other + "/config", std::filesystem::copy_options::recursive);
    std::filesystem::copy(m_home + "/data", other + "/data", std::filesystem::copy_options::recursive);
    const std::map<std::string, std::string> otherEnv = {{"HOME", other},
                                                         {"XDG_RUNTIME_DIR", other + "/run"},
                                                         {"XDG_DATA_HOME", other + "/data"},
                                                         {"XDG_CONFIG_HOME", other + "/config"},
                                                         {"XDG_CONFIG_DIRS", other + "/system"},
                                                         {"XDG_STATE_HOME", other + "/state"}};
    // The other user traces, into a folder of its own.
    const std::string trace = other + "/trace";
    ASSERT_EQ(mkdir(trace.c_str(), 0700), 0);
    std::ofstream(other + "/config/kestrin/sectrace.ini") << "[trace]\nDirectory = " << trace << "\n";
    const std::string script = "import plistlib, sys\n"
                               "settings = plistlib.load(open(sys.argv[1], 'rb'))\n"
                               "settings['trace'] = {'Level': 1}\n"
                               "plistlib.dump(settings, open(sys.argv[1], 'wb'))\n";
    ASSERT_EQ(RunProgram({"python3", "-c", script, other + "/config/kestrin/settings.plist"}, {}), 0);

    const pid_t first = Start("first", {"--headless"});
    ASSERT_GT(first, 0);
    std::string answer;
    ASSERT_TRUE(WaitUntil([&] {
        answer = Api(port);
        return answer.size() > 4 && answer.substr(answer.size() - 4) != " 000";
    })) << answer
        << ReadText(Path("first.err"));

    const pid_t second = Start("second", {"--headless"}, otherEnv);
    ASSERT_GT(second, 0);
    // Both run as this user: the tool that names the program can name it.
    const std::string line =
        HeldPortLine(port, "a program of this user's: \"ss -ltnp sport = " + std::to_string(port) + "\" names it");
    EXPECT_TRUE(WaitUntil([&] {
        return ReadText(Path("second.err")).find(line) != std::string::npos || Ended(second);
    })) << ReadText(Path("second.err"));
    EXPECT_FALSE(Ended(second)) << ReadText(Path("second.err"));
    // The trace has it too.
    const std::string said = line.substr(0, line.size() - 1);
    EXPECT_TRUE(WaitUntil([&] { return Traced(trace, second, said); })) << ReadText(trace + "/qevcrypto.trc");
    // The first one's server is the one that answers.
    EXPECT_EQ(Api(port), "API CALL FROM ORIGIN NOT ALLOWED 403");
    ASSERT_EQ(kill(second, SIGTERM), 0);
    EXPECT_EQ(Finish(second), 0);
    EXPECT_EQ(ReadText(Path("second.err")), line);
    ASSERT_EQ(kill(first, SIGTERM), 0);
    EXPECT_EQ(Finish(first), 0);
    EXPECT_EQ(ReadText(Path("first.err")), "");
}

// A local server whose port another program holds takes it once that
// program ends, while its profile stays logged in, with no restart.
TEST_F(KestrinClientRun, ALocalServerTakesItsPortOnceTheHolderLetsItGo)
{
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(StoreLocalServerIdentity(port));
    kestrin::testsupport::ChildProcess holder;
    ASSERT_TRUE(HoldPort(holder, port));
    const pid_t client = Start("held", {"--headless"});
    ASSERT_GT(client, 0);
    const std::string line =
        HeldPortLine(port, "a program of this user's: \"ss -ltnp sport = " + std::to_string(port) + "\" names it");
    ASSERT_TRUE(WaitUntil([&] { return ReadText(Path("held.err")) == line || Ended(client); }))
        << ReadText(Path("held.err"));
    holder.Stop();
    std::string answer;
    EXPECT_TRUE(WaitUntil([&] {
        answer = Api(port);
        return answer == "API CALL FROM ORIGIN NOT ALLOWED 403" || Ended(client);
    })) << answer;
    EXPECT_FALSE(Ended(client));
    ASSERT_EQ(kill(client, SIGTERM), 0);
    EXPECT_EQ(Finish(client), 0);
    EXPECT_EQ(ReadText(Path("held.err")),
              line + "KestrinClient: the local server listens on localhost port " + std::to_string(port) + " now\n")
        << "each said once";
}

// A port that cannot be bound is said with the reason the system gave: a
// port held by another user's program names that user (the tool that names
// programs shows no other user's), and a port below the first unprivileged
// one, for a service without the privilege, says that it needs it and
// nothing of another program.
TEST_F(KestrinClientRun, ALocalServerThatCannotListenSaysWhy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user and a service without privilege need root";
    // A free port below 1024.
    int privileged = 0;
    for (int candidate = 1023; candidate >= 600 && privileged == 0; --candidate) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(candidate));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            privileged = candidate;
        close(fd);
    }
    ASSERT_GT(privileged, 0);
    const int held = FreeLoopbackPort();
    ASSERT_GT(held, 0);
    kestrin::testsupport::ChildProcess holder;
    ASSERT_TRUE(HoldPort(holder, held, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}));
    struct Case {
        const char* name;
        int port;
        std::string program;
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {"other-user",
         held,
         KESTRIN_CLIENT_PROGRAM,
         {"--headless"},
         HeldPortLine(held,
                      "a program of user \"nobody\" (uid 65534): another user's Kestrin whose certificate names the "
                      "same port, say")},
        {"privileged",
         privileged,
         "/usr/bin/setpriv",
         {"--bounding-set=-net_bind_service", KESTRIN_CLIENT_PROGRAM, "--headless"},
         "KestrinClient: the local server cannot listen on 127.0.0.1 port " + std::to_string(privileged)
             + ": the system allows ports below 1024 only to privileged programs; have this user's local-server "
               "certificate issued for a port of 1024 or above\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StoreLocalServerIdentity(c.port));
        m_program = c.program;
        const pid_t client = Start(c.name, c.args);
        m_program = KESTRIN_CLIENT_PROGRAM;
        ASSERT_GT(client, 0);
        const std::string err = Path(std::string(c.name) + ".err");
        EXPECT_TRUE(WaitUntil([&] { return !ReadText(err).empty() || Ended(client); })) << ReadText(err);
        ASSERT_EQ(kill(client, SIGTERM), 0);
        EXPECT_EQ(Finish(client), 0);
        EXPECT_EQ(ReadText(err), c.line);
    }
}

// Where the system sets its first unprivileged port elsewhere than 1024 (in
// a network namespace of the program's own), a port below it is said with
// that threshold both on standard error and on the local server's row.
TEST_F(KestrinClientRun, APrivilegedPortIsSaidWithTheSystemsThresholdOnTheLineAndTheRow)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace and a service without privilege need root";
    constexpr int kFirst = 1500;
    constexpr int kPort = 1400;
    ASSERT_TRUE(StoreLocalServerIdentity(kPort));
    const std::string rows = Path("rows.txt");
    const char* asan = std::getenv("ASAN_OPTIONS");
    m_program = "/usr/bin/unshare";
    const pid_t client = Start("threshold",
                               {"--net", "sh", "-c",
                                "ip link set lo up && echo " + std::to_string(kFirst)
                                    + " >/proc/sys/net/ipv4/ip_unprivileged_port_start && exec /usr/bin/setpriv "
                                      "--bounding-set=-net_bind_service \"$0\"",
                                KESTRIN_CLIENT_PROGRAM},
                               {{"QT_QPA_PLATFORM", "offscreen"},
                                {"LD_PRELOAD", KESTRIN_ROWS_PROBE},
                                // The sanitizer's runtime need not come first when the probe is
                                // preloaded.
                                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                                // Qt keeps its registered resources to the end.
                                {"LSAN_OPTIONS", "suppressions=" KESTRIN_XCB_LEAKS ":print_suppressions=0"},
                                {"KESTRIN_ROWS_FILE", rows}});
    m_program = KESTRIN_CLIENT_PROGRAM;
    ASSERT_GT(client, 0);
    const std::string row = "The local server's port " + std::to_string(kPort)
                            + " needs privilege this program does not have; have this user's local-server "
                              "certificate issued for a port of "
                            + std::to_string(kFirst) + " or above.";
    EXPECT_TRUE(WaitUntil([&] { return ReadText(rows).find(row) != std::string::npos || Ended(client); }))
        << ReadText(rows);
    ASSERT_EQ(kill(client, SIGTERM), 0);
    EXPECT_EQ(Finish(client), 0);
    // Qt's offscreen platform may say a line of its own.
    EXPECT_NE(ReadText(Path("threshold.err"))
                  .find("KestrinClient: the local server cannot listen on 127.0.0.1 port " + std::to_string(kPort)
                        + ": the system allows ports below " + std::to_string(kFirst)
                        + " only to privileged programs; have this user's local-server certificate issued for a port "
                          "of "
                        + std::to_string(kFirst) + " or above\n"),
              std::string::npos)
        << ReadText(Path("threshold.err"));
}

// The holder a port line names is one of an address that keeps 127.0.0.1
// or [::1] from being bound, with that address: a listener on 127.0.0.2 at
// the same port is none, whoever's it is, and where no listener holds either
// (a program bound to 127.0.0.1 without listening) no one is named. Another
// user's listener on [::1] started before the service is the port taken: a
// browser asks [::1] first for localhost.
TEST_F(KestrinClientRun, APortLineNamesOnlyAHolderOfTheLoopbackAddress)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's listener needs root";
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::string theirs =
        "a program of user \"nobody\" (uid 65534): another user's Kestrin whose certificate names "
        "the same port, say";
    struct Holder {
        std::vector<std::string> prefix;
        std::string address;
        bool listens;
    };
    struct Case {
        const char* name;
        Holder other;         // on another address, bound first
        Holder holder;        // the one that keeps 127.0.0.1 or [::1] from being bound
        bool named;           // the holder's user is said
        std::string address;  // the address the line names
    };
    const Case cases[] = {
        {"127.0.0.2 beside an IPv6 listener on the mapped 127.0.0.1",
         {{}, "127.0.0.2", true},
         {nobody, "::ffff:127.0.0.1", true},
         true,
         "127.0.0.1"},
        {"127.0.0.2 beside a program bound to 127.0.0.1",
         {nobody, "127.0.0.2", true},
         {{}, "127.0.0.1", false},
         false,
         "127.0.0.1 or [::1]"},
        {"[::1] beside a listener on 0.0.0.0", {{}, "::1", true}, {nobody, "0.0.0.0", true}, true, "127.0.0.1"},
        {"127.0.0.2 beside another user's listener on [::1]",
         {{}, "127.0.0.2", true},
         {nobody, "::1", true},
         true,
         "[::1]"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A port free on each address bound here: the service's two and
        // the holders' (the mapped 127.0.0.1 is 127.0.0.1's).
        std::vector<std::string> addresses = {"127.0.0.1", "::1"};
        for (std::string address : {c.other.address, c.holder.address})
            addresses.push_back(address.rfind("::ffff:", 0) == 0 ? address.substr(7) : address);
        const int port = FreeLoopbackPort(addresses);
        ASSERT_GT(port, 0);
        kestrin::testsupport::ChildProcess other;
        kestrin::testsupport::ChildProcess holder;
        ASSERT_TRUE(HoldPort(other, port, c.other.prefix, c.other.address, c.other.listens));
        ASSERT_TRUE(HoldPort(holder, port, c.holder.prefix, c.holder.address, c.holder.listens));
        ASSERT_TRUE(StoreLocalServerIdentity(port));
        const std::string name = "holder" + std::to_string(n++);
        const pid_t client = Start(name, {"--headless"});
        ASSERT_GT(client, 0);
        const std::string err = Path(name + ".err");
        EXPECT_TRUE(WaitUntil([&] { return !ReadText(err).empty() || Ended(client); })) << ReadText(err);
        ASSERT_EQ(kill(client, SIGTERM), 0);
        EXPECT_EQ(Finish(client), 0);
        EXPECT_EQ(ReadText(err), HeldPortLine(port, c.named ? theirs : "", c.address));
    }
}

// The local server holds its port on [::1] too, where browsers and curl ask
// first for localhost: another user's listener started there after it is
// refused (its bind fails), and the user's calls through [::1] are answered
// as through 127.0.0.1, while another user's are refused by the same
// judgement of the peer's user.
TEST_F(KestrinClientRun, TheLocalServerHoldsIPv6LoopbackAndAdmitsByUserThere)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user needs root";
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(StoreLocalServerIdentity(
        port, "", "", ", 'portal': {'PseType': 'webadapter', 'enrollURL0': 'https://portal.test/kvc'}"));
    const pid_t client = Start("both", {"--headless"});
    ASSERT_GT(client, 0);
    const std::string refused = "API CALL FROM ORIGIN NOT ALLOWED 403";
    ASSERT_TRUE(WaitUntil([&] { return Profiles(port, "-4", "https://elsewhere.test") == refused || Ended(client); }))
        << "the server answering on 127.0.0.1\n"
        << ReadText(Path("both.err"));

    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> bind = nobody;
    for (const char* arg : {"/usr/bin/python3", "-c",
                            "import errno, socket, sys\n"
                            "s = socket.socket(socket.AF_INET6)\n"
                            "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
                            "try:\n"
                            "    s.bind(('::1', int(sys.argv[1])))\n"
                            "    s.listen()\n"
                            "    print('listening')\n"
                            "except OSError as e:\n"
                            "    print(errno.errorcode[e.errno])\n"})
        bind.push_back(arg);
    bind.push_back(std::to_string(port));
    std::string theirs;
    RunProgram(bind, {}, &theirs);
    EXPECT_EQ(theirs, "EADDRINUSE\n") << "another user's listener on [::1] at the port";

    for (const char* family : {"-6", "-4"}) {
        SCOPED_TRACE(family);
        const std::string answer = Profiles(port, family, "https://portal.test");
        EXPECT_NE(answer.find("\"profiles\""), std::string::npos) << answer;
        EXPECT_EQ(answer.substr(answer.size() - 4), " 200") << answer;
        EXPECT_EQ(Profiles(port, family, "https://elsewhere.test"), refused);
        EXPECT_EQ(Profiles(port, family, "https://portal.test", nobody), " 000") << "another user's call";
    }
    ASSERT_EQ(kill(client, SIGTERM), 0);
    EXPECT_EQ(Finish(client), 0);
    EXPECT_EQ(ReadText(Path("both.err")), "");
}

// A system without an IPv6 loopback (here a network namespace of the test's
// own whose lo has IPv6 turned off) serves on 127.0.0.1 alone, and the trace
// says so.
TEST_F(KestrinClientRun, WithoutIPv6LoopbackTheLocalServerServes127001AloneAndSaysSo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string trace = Path("trace");
    ASSERT_EQ(mkdir(trace.c_str(), 0700), 0);
    std::ofstream(Path("config/kestrin/sectrace.ini")) << "[trace]\nDirectory = " << trace << "\n";
    ASSERT_TRUE(StoreLocalServerIdentity(port, "", ", 'trace': {'Level': 2}"));
    m_program = "/usr/bin/unshare";
    const pid_t client = Start("v4", {"--net", "sh", "-c",
                                      "ip link set lo up && sysctl -qw net.ipv6.conf.lo.disable_ipv6=1 && exec \"$0\" "
                                      "--headless",
                                      KESTRIN_CLIENT_PROGRAM});
    m_program = KESTRIN_CLIENT_PROGRAM;
    ASSERT_GT(client, 0);
    const std::string said = "the local server listens on 127.0.0.1 port " + std::to_string(port)
                             + " alone: this system has no IPv6 loopback ([::1])";
    EXPECT_TRUE(WaitUntil([&] {
        return ReadText(trace + "/qevcrypto.trc").find(said) != std::string::npos || Ended(client);
    })) << ReadText(trace + "/qevcrypto.trc")
        << ReadText(Path("v4.err"));
    // Asked from inside its namespace.
    std::string answer;
    RunProgram({"nsenter", "--net=/proc/" + std::to_string(client) + "/ns/net", "curl", "-s", "--max-time", "20",
                "--cacert", m_home + "/root.pem", "-H", "Origin: https://localhost", "-w", " %{http_code}",
                "https://localhost:" + std::to_string(port) + "/kvc3/api/status?profileid=x"},
               {}, &answer);
    EXPECT_EQ(answer, "API CALL FROM ORIGIN NOT ALLOWED 403");
    ASSERT_EQ(kill(client, SIGTERM), 0);
    EXPECT_EQ(Finish(client), 0);
    EXPECT_EQ(ReadText(Path("v4.err")), "");
}

// Another user's connect-and-close flood of the local server, with the
// user's tracing on: every one of its connections is refused before it takes
// a thread, the refusals are said as counts, at most a line a second, and
// the user's own requests are answered meanwhile.
TEST_F(KestrinClientRun, AnotherUsersFloodIsRefusedWithoutThreadsAndSaidAsCounts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user needs root";
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string trace = Path("trace");
    ASSERT_EQ(mkdir(trace.c_str(), 0700), 0);
    std::ofstream(Path("config/kestrin/sectrace.ini")) << "[trace]\nDirectory = " << trace << "\n";
    ASSERT_TRUE(StoreLocalServerIdentity(port, "", ", 'trace': {'Level': 1}"));
    const pid_t client = Start("flooded", {"--headless"});
    ASSERT_GT(client, 0);
    ASSERT_TRUE(WaitUntil([&] { return Api(port) == "API CALL FROM ORIGIN NOT ALLOWED 403" || Ended(client); }))
        << ReadText(Path("flooded.err"));
    const auto threads = [&] {
        std::ifstream in("/proc/" + std::to_string(client) + "/status");
        for (std::string text; std::getline(in, text);)
            if (text.rfind("Threads:", 0) == 0)
                return std::stoi(text.substr(8));
        return 0;
    };
    const int before = threads();

    constexpr int kFlooders = 4;
    constexpr int kEach = 1500;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<kestrin::testsupport::ChildProcess>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        flooders.push_back(std::make_unique<kestrin::testsupport::ChildProcess>());
        ASSERT_TRUE(flooders.back()->Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                            "/usr/bin/python3", "-c",
                                            "import socket, sys\n"
                                            "for i in range(int(sys.argv[2])):\n"
                                            "    socket.create_connection(('127.0.0.1', int(sys.argv[1]))).close()\n"
                                            "print('done', flush=True)\n",
                                            std::to_string(port), std::to_string(kEach)},
                                           {}));
    }
    std::atomic<bool> flooding {true};
    std::atomic<int> most {before};
    std::thread counter([&] {
        while (flooding) {
            most = std::max(most.load(), threads());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int answered = 0;
    for (int i = 0; i < 5; ++i)
        answered += Api(port) == "API CALL FROM ORIGIN NOT ALLOWED 403" ? 1 : 0;
    for (auto& flooder : flooders) {
        std::string line;
        EXPECT_TRUE(flooder->ReadLine(line, 600));
        EXPECT_EQ(line, "done");
    }
    flooding = false;
    counter.join();
    EXPECT_EQ(answered, 5) << "the user's requests are answered during the flood";
    // The pool grows only with the user's own connections.
    EXPECT_LE(most.load(), before + 12) << before;
    ASSERT_EQ(kill(client, SIGTERM), 0);
    EXPECT_EQ(Finish(client), 0);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();

    int lines = 0;
    long refused = 0;
    std::ifstream in(trace + "/qevcrypto.trc");
    const std::string said = "connections from another user or an unknown socket refused: ";
    for (std::string text; std::getline(in, text);) {
        if (text.find("another user or an unknown socket") == std::string::npos)
            continue;
        ++lines;
        const size_t at = text.find(said);
        if (at != std::string::npos)
            refused += std::stol(text.substr(at + said.size()));
    }
    EXPECT_LE(lines, seconds + 2) << "at most a line a second, and the last count at the stop";
    EXPECT_GT(refused, 0);
    EXPECT_LE(refused, kFlooders * kEach);
}

// Headless, a page of an accepted origin asks the local server for a
// signature with an identity of the key store: the question the desktop asks
// first is asked and no user answers it, so the request ends cancelled
// (0xA1E00019) and nothing is signed.
TEST_F(KestrinClientRun, HeadlessAPagesSignatureEndsCancelled)
{
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    // The origin of a web-adapter profile's server is one the API accepts.
    ASSERT_TRUE(StoreLocalServerIdentity(
        port, "", "", ", 'portal': {'PseType': 'webadapter', 'enrollURL0': 'https://portal.test/kvc'}"));
    const std::string signer = Path("signer");
    ASSERT_EQ(
        RunProgram({"sh", "-c",
                    "(openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Signer' -addext "
                    "'keyUsage=digitalSignature' -keyout '"
                        + signer + ".key' -out '" + signer + ".pem' && openssl pkcs12 -export -inkey '" + signer
                        + ".key' -in '" + signer + ".pem' -passout pass:secret -out '" + signer + ".p12') 2>/dev/null"},
                   {}),
        0);
    std::ifstream in(signer + ".p12", std::ios::binary);
    std::vector<uint8_t> bytes {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    keystore::Pkcs12Import imported;
    ASSERT_EQ(Store()->ImportPkcs12(bytes, "secret", &imported), S_OK);

    pid_t client = Start("sign", {"--headless"});
    ASSERT_GT(client, 0);
    auto post = [&](const std::string& path, const std::string& body) {
        std::ofstream(Path("body.json")) << body;
        std::string output;
        RunProgram({"curl", "-s", "--max-time", "20", "--cacert", m_home + "/root.pem", "-H",
                    "Origin: https://portal.test", "-H", "Content-Type: application/json", "--data-binary",
                    "@" + Path("body.json"), "-o", Path("answer.json"), "-w", "%{http_code}",
                    "https://localhost:" + std::to_string(port) + path},
                   {}, &output);
        return output;
    };
    // Python's json reads the answer: the signer's entry, or
    // "<status>|<error>|<whether an output came>".
    auto reads = [&](const std::string& script) {
        std::string output;
        RunProgram(
            {"python3", "-c", "import json, sys\na = json.load(open(sys.argv[1]))\n" + script, Path("answer.json")}, {},
            &output);
        return output;
    };
    std::string name;
    std::string code;
    EXPECT_TRUE(WaitUntil([&] {
        code = post("/kvc/getprofiles", "{}");
        if (code != "200")
            return false;
        name = reads("print(''.join(p['name'] for p in a['profiles'] if 'CN=Signer' in p.get('subject', '')))");
        return !name.empty() && name != "\n";
    })) << code
        << " " << ReadText(Path("answer.json")) << ReadText(Path("sign.err"));
    name.erase(name.find_last_not_of('\n') + 1);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(post("/mzt/sign",
                   R"({"id": "page", "profile": ")" + name + R"(", "input": "aGVsbG8=", "description": "Contract 7"})"),
              "200");
    EXPECT_EQ(reads("print(str(a['status']) + '|' + a.get('error', '-') + '|' + str('output' in a))"),
              "-1579155431|failed with rc=-1579155431|False\n");
    ASSERT_EQ(kill(client, SIGTERM), 0);
    EXPECT_EQ(Finish(client), 0) << ReadText(Path("sign.err"));
}

// A stop signal while an enrolment waits for its server ends the process in
// order once the exchange gave up (the profile's network time-out).
TEST_F(KestrinClientRun, AStopDuringAnEnrolmentEndsInOrder)
{
    // A server that takes connections and never answers, for two minutes at most.
    const std::string script = "import socket, time\n"
                               "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(5); s.settimeout(1)\n"
                               "print(s.getsockname()[1], flush=True)\n"
                               "held = []; end = time.time() + 120\n"
                               "while time.time() < end:\n"
                               "    try:\n"
                               "        held.append(s.accept()[0]); print('accepted', flush=True)\n"
                               "    except socket.timeout:\n"
                               "        pass\n";
    kestrin::testsupport::ChildProcess server;
    ASSERT_TRUE(server.Start({"python3", "-c", script}, {}));
    std::string port;
    ASSERT_TRUE(server.ReadLine(port, 60));
    ASSERT_TRUE(WriteSettings("{'profiles': {'Field': {'enrollURL0': 'https://127.0.0.1:" + port
                              + "/kvc', 'AutoEnroll': 1, 'networkTimeout': 3}}}"));
    pid_t client = Start("enrol", {"--headless"});
    ASSERT_GT(client, 0);
    std::string line;
    ASSERT_TRUE(server.ReadLine(line, 60)) << ReadText(Path("enrol.err"));
    EXPECT_EQ(line, "accepted");
    ASSERT_EQ(kill(client, SIGTERM), 0);
    EXPECT_EQ(Finish(client), 0) << ReadText(Path("enrol.err"));
}

// Headless beside a display (whose idle time the inactivity rule reads):
// the local server's profile logs out after the policy's short inactivity
// time, and its port closes, with no dialog to run the logout in.
TEST_F(KestrinClientRun, TheInactivityLogoutRunsHeadless)
{
    kestrin::testsupport::ChildProcess xvfb;
    ASSERT_TRUE(xvfb.Start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, {}));
    std::string display;
    ASSERT_TRUE(xvfb.ReadLine(display, 60));
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(StoreLocalServerIdentity(port, ", 'inactivityTimeout': 2", ", 'trace': {'Level': 1}"));
    // Without a terminal the trace goes to the system log: the program's
    // lines are read from a trace folder, by its process id.
    const std::string folder = m_home + "/trace";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::ofstream(m_home + "/config/kestrin/sectrace.ini") << "[trace]\nDirectory = " << folder << "\n";
    pid_t client = Start("idle", {"--headless"}, {{"DISPLAY", ":" + display}});
    ASSERT_GT(client, 0);
    const std::string mark = "[" + std::to_string(client) + "]";
    EXPECT_TRUE(WaitUntil([&] {
        std::ifstream in(folder + "/qevcrypto.trc");
        for (std::string line; std::getline(in, line);)
            if (line.find(mark) != std::string::npos
                && line.find("Kestrin token [toksw:mem://kestrin/hub] :: logout") != std::string::npos)
                return true;
        return false;
    })) << ReadText(Path("idle.err"));
    EXPECT_EQ(Api(port), " 000");
    ASSERT_EQ(kill(client, SIGTERM), 0);
    EXPECT_EQ(Finish(client), 0) << ReadText(Path("idle.err"));
}

// What the program writes in its user's folders is the user's alone whatever
// the umask it runs with: files 0600, folders 0700; a file or folder that an
// older version left wider is narrowed at its next write. The real program
// runs on an X server with tracing on; its profile window is moved there as
// the user would move it, so that the stop writes its frame; the stop also
// removes the identities Kestrin enrolled.
TEST_F(KestrinClientRun, WhatItWritesIsTheUsersAloneWhateverTheUmask)
{
    kestrin::testsupport::ChildProcess xvfb;
    const std::string display = StartDisplay(xvfb);
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
    const std::string config = m_home + "/config/kestrin";
    const std::string data = m_home + "/data/kestrin";
    const std::string trace = m_home + "/state/kestrin/trace";
    const std::string frameFile = Path("frame.txt");
    const auto frame = [&] { return FrameIn(frameFile); };
    // The type and mode bits in octal ("100600" a file 0600, "40700" a
    // folder 0700), "" where there is nothing.
    const auto mode = [](const std::string& path) {
        struct stat info {};
        char text[16] = "";
        if (lstat(path.c_str(), &info) == 0)
            std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(info.st_mode & (S_IFMT | 07777)));
        return std::string(text);
    };
    struct Case {
        const char* name;
        mode_t umask;
        bool older;  // an older version's files and folders are there, open to all
    };
    for (const Case& c : {Case {"umask-022", 022, false}, Case {"umask-000", 0, true}}) {
        SCOPED_TRACE(c.name);
        for (const char* base : {"/config", "/data", "/state"}) {
            std::filesystem::remove_all(m_home + base);
            ASSERT_EQ(mkdir((m_home + base).c_str(), 0700), 0);
        }
        std::filesystem::remove(frameFile);
        // The test's own inputs, private: the settings turn the trace on, the
        // switch file names the trace folder.
        ASSERT_TRUE(std::filesystem::create_directories(trace));
        ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
        ASSERT_TRUE(WriteSettings("{'trace': {'Level': 1}}"));
        std::ofstream(config + "/sectrace.ini") << "[trace]\nLevel = 5\nDirectory = " << trace << "\n";
        for (const std::string& input : {config + "/settings.plist", config + "/sectrace.ini"})
            ASSERT_EQ(chmod(input.c_str(), 0600), 0);
        for (const std::string& folder : {m_home + "/state/kestrin", trace})
            ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        if (c.older) {
            ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
            std::ofstream(config + "/frames.ini") << "[Frames]\n";
            std::ofstream(trace + "/qevcrypto.trc") << "older lines\n";
            for (const std::string& path : {config, data, config + "/frames.ini", trace + "/qevcrypto.trc"})
                ASSERT_EQ(chmod(path.c_str(), std::filesystem::is_directory(path) ? 0777 : 0666), 0);
        }

        const mode_t kept = umask(c.umask);
        pid_t client = Start(c.name, {}, OnDisplay(display, frameFile));
        umask(kept);
        ASSERT_GT(client, 0);
        const std::string err = Path(std::string(c.name) + ".err");
        // What the program showed so far: its standard error, whether it
        // ended, the frame the probe saw last and the trace's end.
        const auto seen = [&] {
            const std::string traced = ReadText(trace + "/qevcrypto.trc");
            return "standard error:\n" + ReadText(err) + (Ended(client) ? "(the program has ended)\n" : "")
                   + "frame file: \"" + ReadText(frameFile) + "\"\ntrace's end:\n"
                   + traced.substr(traced.size() > 3000 ? traced.size() - 3000 : 0);
        };
        // Read once: the probe writes the file anew while the test reads it.
        std::vector<unsigned long> shown;
        ASSERT_TRUE(WaitUntil([&] { return (shown = frame()).size() == 5; })) << seen();
        const unsigned long window = shown[0];
        const unsigned long x = shown[1] == 40 ? 60 : 40;
        ASSERT_TRUE(MoveXWindow(display, window, static_cast<int>(x), 50)) << display << " " << window;
        // The program has taken the move once its window stands there.
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<unsigned long> now = frame();
            return now.size() == 5 && now[1] == x && now[2] == 50;
        })) << "window "
            << window << " moved to " << x << ",50\n"
            << seen();
        // Identities put in while it runs: the stop (the quit sequence)
        // removes the one Kestrin enrolled, and only that one.
        if (!c.older) {
            for (const char* label : {"QEV Kestrin Fieldwork", "Fieldwork"})
                ASSERT_EQ(ImportIdentity(label), "") << seen();
        }
        ASSERT_EQ(kill(client, SIGTERM), 0);
        // -1: it had not ended a minute after the signal.
        ASSERT_EQ(Finish(client), 0) << seen();
        if (!c.older) {
            std::unique_ptr<keystore::KeyStore> store = Store();
            ASSERT_NE(store, nullptr);
            std::vector<keystore::Identity> identities;
            ASSERT_EQ(store->ListIdentities(&identities), S_OK);
            std::string names;
            for (const keystore::Identity& identity : identities)
                names += " \"" + identity.printName + "\"";
            ASSERT_EQ(identities.size(), 1u) << "left in the store:" << names << "\n" << seen();
            EXPECT_EQ(identities[0].printName, "Fieldwork");
        }

        EXPECT_NE(ReadText(config + "/frames.ini").find("Main="), std::string::npos)
            << "frames.ini: \"" << ReadText(config + "/frames.ini") << "\"\n"
            << seen();
        EXPECT_NE(ReadText(trace + "/qevcrypto.trc").find("[" + std::to_string(client) + "]"), std::string::npos)
            << seen();
        EXPECT_EQ(mode(data + "/keystore.db"), "100600");
        // Every folder 0700 and every file 0600 in the program's folders
        // (the test's own store handle is closed, and the program has ended).
        for (const std::string& own : {config, data, m_home + "/state/kestrin"}) {
            EXPECT_EQ(mode(own), "40700") << own;
            std::error_code error;
            for (std::filesystem::recursive_directory_iterator entry(own, error), end; !error && entry != end;
                 entry.increment(error)) {
                const std::string path = entry->path().string();
                EXPECT_EQ(mode(path), entry->is_directory(error) ? "40700" : "100600") << path;
            }
            EXPECT_FALSE(error) << own << ": " << error.message();
        }
    }
}

// The trace reaches no folder that another user can change: a switch file
// that user plants behind a link of the user's, or a trace folder reached
// through a link into that user's folder, is neither read nor written, and
// the program says which and why; a link into a folder of the user's own
// is followed.
TEST_F(KestrinClientRun, ATraceThroughAnotherUsersFolderIsNeitherReadNorWritten)
{
    const OtherUsersFolder team;
    ASSERT_FALSE(team.path().empty());
    // The other user's trace folder, open to all, and a switch file naming it.
    ASSERT_TRUE(team.Run("mkdir -m 0777 \"$0/trace\" && printf '[trace]\\nDirectory = %s/trace\\n' \"$0\" "
                         ">\"$0/sectrace.ini\""));
    const std::string planted = team.path() + "/trace/qevcrypto.trc";
    const std::string config = Path("config/kestrin/sectrace.ini");
    const std::string state = Path("state/kestrin");
    const std::string trace = state + "/trace";
    const std::string own = Path("own-trace");
    ASSERT_TRUE(WriteSettings("{'trace': {'Level': 1}}"));
    const auto names = [&](const std::string& folder) {
        std::ofstream(config) << "[trace]\nDirectory = " << folder << "\n";
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string line;     // what the program says, "" for nothing
        std::string written;  // the trace file it writes, "" for none
    };
    const std::vector<Case> cases = {
        {"switch file behind a link",
         [&] { ASSERT_EQ(symlink((team.path() + "/sectrace.ini").c_str(), config.c_str()), 0); },
         "the trace configuration " + config + " is not read: " + team.Refusal(), ""},
        {"trace folder behind a link",
         [&] {
             ASSERT_EQ(symlink((team.path() + "/trace").c_str(), trace.c_str()), 0);
             names(trace);
         },
         "the trace folder " + trace + " is not written: " + team.Refusal(), ""},
        {"trace folder linked to the user's own",
         [&] {
             ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
             ASSERT_EQ(symlink(own.c_str(), trace.c_str()), 0);
             names(trace);
         },
         "", own + "/qevcrypto.trc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(config);
        std::filesystem::remove_all(state);
        std::filesystem::remove_all(own);
        std::filesystem::remove(planted);
        ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
        c.arrange();
        Terminal terminal;
        const pid_t pid = Start(c.name, {"--headless"}, {}, -1, terminal.Side());
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitUntil([&] { return Listening() || Ended(pid); })) << terminal.Shown();
        ASSERT_FALSE(Ended(pid)) << terminal.Shown();
        if (!c.line.empty()) {
            EXPECT_TRUE(WaitUntil([&] { return terminal.Shown().find(c.line) != std::string::npos; }))
                << terminal.Shown();
        }
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(Finish(pid), 0) << terminal.Shown();
        EXPECT_EQ(terminal.Shown().find("is not read:") == std::string::npos
                      && terminal.Shown().find("is not written:") == std::string::npos,
                  c.line.empty())
            << terminal.Shown();
        EXPECT_FALSE(std::filesystem::exists(planted)) << ReadText(planted);
        if (!c.written.empty()) {
            EXPECT_NE(ReadText(c.written).find("[" + std::to_string(pid) + "]"), std::string::npos);
        }
    }

    // The trace tab's checkbox, which leaves a link of the user's as it is,
    // says that the switch file behind this one is not read: on standard
    // error and in its alert, not as a link to edit the file behind.
    std::filesystem::remove(config);
    ASSERT_EQ(symlink((team.path() + "/sectrace.ini").c_str(), config.c_str()), 0);
    const std::string marker = Path("clicked");
    const char* asan = std::getenv("ASAN_OPTIONS");
    Terminal terminal;
    const pid_t pid = Start("tracetab", {},
                            {{"QT_QPA_PLATFORM", "offscreen"},
                             {"LD_PRELOAD", KESTRIN_SETTINGS_PROBE},
                             {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                             {"KESTRIN_PROBE_CLICKS", "buttonTraceEnable"},
                             {"KESTRIN_PROBE_FILE", marker}},
                            -1, terminal.Side());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return ReadText(marker).starts_with("clicked\n") || Ended(pid); })) << terminal.Shown();
    const std::string line = "the trace configuration " + config + " is neither read nor written: " + team.Refusal();
    EXPECT_TRUE(WaitUntil([&] { return terminal.Shown().find("KestrinClient: " + line) != std::string::npos; }))
        << terminal.Shown();
    EXPECT_EQ(ReadText(marker), "clicked\ntraceAlert: T" + line.substr(1) + "\n");
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(Finish(pid), 0) << terminal.Shown();
    EXPECT_TRUE(std::filesystem::is_symlink(config));
}

// A link in place of the window frames' file is not followed: where it
// leads into another user's folder (the file planted there), or to a file
// of the user's own (kept with the dotfiles, say), that file is neither
// read (the window is not put where it says) nor written (the user's move
// is not saved there), and the program says why once, on standard error
// and in a box.
TEST_F(KestrinClientRun, WindowFramesThroughALinkAreNeitherReadNorWritten)
{
    const OtherUsersFolder team;
    ASSERT_FALSE(team.path().empty());
    const std::string planted = "[Frames]\nMain=@Rect(123 77 520 340)\n";
    ASSERT_TRUE(team.Run("printf '[Frames]\\nMain=@Rect(123 77 520 340)\\n' >\"$0/frames.ini\""));
    const std::string dotfile = Path("dotfiles/frames.ini");
    ASSERT_EQ(mkdir(Path("dotfiles").c_str(), 0700), 0);
    ASSERT_TRUE(Plant(dotfile, planted, 0600));
    const std::string frames = Path("config/kestrin/frames.ini");
    kestrin::testsupport::ChildProcess xvfb;
    const std::string display = StartDisplay(xvfb);
    ASSERT_FALSE(display.empty());
    const std::string frameFile = Path("frame.txt");
    const auto frame = [&] { return FrameIn(frameFile); };
    struct Case {
        const char* name;
        std::string target;
        std::string why;
    };
    const Case cases[] = {
        {"into another user's folder", team.path() + "/frames.ini", team.Refusal()},
        {"to a file of the user's own", dotfile,
         "it is a link, which Kestrin does not follow to its own files; remove it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(frames);
        std::filesystem::remove(frameFile);
        ASSERT_EQ(symlink(c.target.c_str(), frames.c_str()), 0);
        const std::string box = Path("frames.box");
        std::filesystem::remove(box);
        std::map<std::string, std::string> env = OnDisplay(display, frameFile, KESTRIN_BOX_PROBE);
        env["KESTRIN_BOX_FILE"] = box;
        env["KESTRIN_BOX_DISMISS"] = Path("frames.dismiss");
        Terminal terminal;
        const pid_t client = Start("frames", {}, env, -1, terminal.Side());
        ASSERT_GT(client, 0);
        ASSERT_TRUE(WaitUntil([&] { return frame().size() == 5; })) << terminal.Shown();
        ASSERT_TRUE(WaitUntil([&] { return !ReadText(box).empty(); })) << "a box: " << terminal.Shown();
        EXPECT_FALSE(frame()[1] == 123 && frame()[2] == 77) << ReadText(frameFile);
        // The user moves the window; the stop would save where it stands.
        ASSERT_TRUE(MoveXWindow(display, frame()[0], 40, 50));
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<unsigned long> now = frame();
            return now.size() == 5 && now[1] == 40 && now[2] == 50;
        })) << ReadText(frameFile);
        ASSERT_EQ(kill(client, SIGTERM), 0);
        ASSERT_EQ(Finish(client), 0) << terminal.Shown();
        EXPECT_EQ(ReadText(c.target), planted);
        EXPECT_TRUE(std::filesystem::is_symlink(frames));
        const std::string line = "the window frames' file " + frames + " is neither read nor written: " + c.why;
        const std::string shown = terminal.Shown();
        // Said once, on standard error and in the box of the settings files.
        const size_t said = shown.find("KestrinClient: " + line);
        EXPECT_TRUE(said != std::string::npos && shown.find(line, said + line.size()) == std::string::npos) << shown;
        EXPECT_EQ(ReadText(box), "KestrinClient\nT" + line.substr(1) + "\n");
    }
}

// The window frames' file is opened in the folder judged and held: a link
// of the user's on the way, flipped to another folder of the user's between
// the judging and the opening, does not move the open there (an older
// version's file planted there, open to all, is left as it was, not
// narrowed), and the program reads its own folder's file.
TEST_F(KestrinClientRun, WindowFramesAreOpenedInTheFolderJudged)
{
    const std::string judged = Path("config");
    const std::string other = Path("config-b");
    const std::string link = Path("config-link");
    ASSERT_EQ(symlink(judged.c_str(), link.c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directories(other + "/kestrin"));
    const std::string planted = "[Frames]\nMain=@Rect(123 77 520 340)\n";
    const std::string swapped = other + "/kestrin/frames.ini";
    ASSERT_TRUE(Plant(swapped, planted, 0644));
    const std::string mark = Path("swapped");
    kestrin::testsupport::ChildProcess xvfb;
    const std::string display = StartDisplay(xvfb);
    ASSERT_FALSE(display.empty());
    const std::string frameFile = Path("frame.txt");
    const auto frame = [&] { return FrameIn(frameFile); };
    std::map<std::string, std::string> env = OnDisplay(display, frameFile, KESTRIN_SWAP_PROBE);
    env.insert({{"XDG_CONFIG_HOME", link},
                {"KESTRIN_SWAP_NAME", "frames.ini"},
                {"KESTRIN_SWAP_LINK", link},
                {"KESTRIN_SWAP_TARGET", other},
                {"KESTRIN_SWAP_MARK", mark}});
    const pid_t client = Start("swap", {}, env);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(WaitUntil([&] { return frame().size() == 5; })) << ReadText(Path("swap.err"));
    // The link was flipped as the program came to the file.
    ASSERT_TRUE(std::filesystem::exists(mark));
    struct stat info {};
    ASSERT_EQ(lstat(swapped.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadText(swapped), planted);
    EXPECT_FALSE(frame()[1] == 123 && frame()[2] == 77) << ReadText(frameFile);
    ASSERT_EQ(kill(client, SIGKILL), 0);
    Finish(client);
}

// The trace tab touches nothing behind another user's folder: with the
// user's state folder a link into that user's folder, switching the trace on
// makes no trace folder there and writes no trace into the one that user
// made, and deleting the trace files removes none of that user's; the
// program says why.
TEST_F(KestrinClientRun, TheTraceTabLeavesAnotherUsersFolderAlone)
{
    const OtherUsersFolder team;
    ASSERT_FALSE(team.path().empty());
    const std::string theirs = team.path() + "/state/kestrin/trace";
    ASSERT_TRUE(team.Run("mkdir -p \"$0/state/kestrin/trace\" && echo kept >\"$0/state/kestrin/trace/kept.trc\""));
    const std::string state = Path("state-link");
    ASSERT_EQ(symlink((team.path() + "/state").c_str(), state.c_str()), 0);
    const std::string marker = Path("clicked");
    const char* asan = std::getenv("ASAN_OPTIONS");
    Terminal terminal;
    const pid_t pid = Start("tracetab", {},
                            {{"XDG_STATE_HOME", state},
                             {"QT_QPA_PLATFORM", "offscreen"},
                             {"LD_PRELOAD", KESTRIN_SETTINGS_PROBE},
                             {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                             {"KESTRIN_PROBE_CLICKS", "buttonTraceEnable,buttonTraceDelete"},
                             {"KESTRIN_PROBE_FILE", marker}},
                            -1, terminal.Side());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return ReadText(marker).starts_with("clicked\n") || Ended(pid); })) << terminal.Shown();
    const std::string line =
        "the trace folder " + state + "/kestrin/trace is neither read nor written: " + team.Refusal();
    EXPECT_TRUE(WaitUntil([&] { return terminal.Shown().find("KestrinClient: " + line) != std::string::npos; }))
        << terminal.Shown();
    // The window says it too, for each button, as a sentence.
    const std::string alert = "traceAlert: T" + line.substr(1) + "\n";
    const std::string shown = ReadText(marker);
    const size_t first = shown.find(alert);
    EXPECT_TRUE(first != std::string::npos && shown.find(alert, first + 1) != std::string::npos) << shown;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(Finish(pid), 0) << terminal.Shown();
    EXPECT_EQ(ReadText(theirs + "/kept.trc"), "kept\n");
    EXPECT_FALSE(std::filesystem::exists(theirs + "/qevcrypto.trc")) << ReadText(theirs + "/qevcrypto.trc");
}

// A trace folder shared with the sticky bit, as /tmp, where another user
// made the trace file first (a file, a pipe, a link to a file of theirs):
// no line reaches that user's entry, the program says once that its lines
// are dropped and whose the entry is, and the service goes on serving.
TEST_F(KestrinClientRun, ATraceFileAnotherUserMadeFirstIsSaidOnceAndNotWritten)
{
    if (!Accounts::Available())
        GTEST_SKIP() << "no useradd here";
    Accounts accounts;
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_TRUE(accounts.AddUser("tr", &uid, &gid));
    TempFolder above("kestrin-shared");
    ASSERT_EQ(chmod(above.path().c_str(), 0711), 0);
    const std::string shared = above.path() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string file = shared + "/qevcrypto.trc";
    const std::string victim = shared + "/victim";
    const auto asOther = [&](const std::string& commands) {
        return RunProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                           "--clear-groups", "sh", "-c", commands, shared},
                          {})
               == 0;
    };
    const std::string config = Path("config/kestrin/sectrace.ini");
    std::ofstream(config) << "[trace]\nDirectory = " << shared << "\n";
    ASSERT_TRUE(WriteSettings("{'trace': {'Level': 1}}"));
    const std::string user = "\"" + accounts.Name("tr") + "\" (uid " + std::to_string(uid) + ")";
    struct Case {
        const char* name;
        const char* make;  // run by the other user in the shared folder
        std::string why;
    };
    const Case cases[] = {
        {"a file", "umask 0 && : >\"$0/qevcrypto.trc\"", "it belongs to another user, " + user},
        {"a pipe", "mkfifo -m 0666 \"$0/qevcrypto.trc\"", "it belongs to another user, " + user},
        {"a link", "umask 0 && : >\"$0/victim\" && ln -s \"$0/victim\" \"$0/qevcrypto.trc\"",
         "it is a link of another user's, " + user + ", who can make it lead elsewhere"},
    };
    const std::string dropped = "is not written, its lines are dropped";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(asOther("rm -f \"$0/qevcrypto.trc\" \"$0/victim\" && " + std::string(c.make)));
        // A reader of the pipe, so that a writer's open would get through.
        struct stat made {};
        ASSERT_EQ(lstat(file.c_str(), &made), 0);
        const int pipeReader =
            S_ISFIFO(made.st_mode) ? open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) : -1;
        Terminal terminal;
        const pid_t pid = Start("shared", {"--headless"}, {}, -1, terminal.Side());
        ASSERT_GT(pid, 0);
        const std::string line = "the trace file " + file + " " + dropped + ": " + c.why;
        EXPECT_TRUE(WaitUntil([&] { return terminal.Shown().find(line) != std::string::npos || Ended(pid); }))
            << "waited for the dropped trace to be said: " << terminal.Shown();
        // It serves: a client's connection is taken.
        ASSERT_TRUE(WaitUntil([&] { return Listening() || Ended(pid); })) << terminal.Shown();
        ASSERT_FALSE(Ended(pid)) << terminal.Shown();
        const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_socket.c_str());
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        close(client);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_EQ(Finish(pid), 0) << terminal.Shown();
        const std::string shown = terminal.Shown();
        const size_t first = shown.find(dropped);
        EXPECT_TRUE(first != std::string::npos && shown.find(dropped, first + 1) == std::string::npos) << shown;
        EXPECT_NE(shown.find(line), std::string::npos) << shown;
        struct stat info {};
        ASSERT_EQ(lstat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, uid);
        if (S_ISREG(info.st_mode)) {
            EXPECT_EQ(info.st_size, 0) << ReadText(file);
        }
        if (S_ISLNK(info.st_mode)) {
            EXPECT_EQ(ReadText(victim), "");
        }
        if (S_ISFIFO(made.st_mode)) {
            ASSERT_GE(pipeReader, 0) << std::strerror(errno);
            char byte = 0;
            EXPECT_LE(read(pipeReader, &byte, 1), 0) << "a line reached the other user's pipe";
            close(pipeReader);
        }
    }
}

}  // namespace
}  // namespace kestrin::app::test
