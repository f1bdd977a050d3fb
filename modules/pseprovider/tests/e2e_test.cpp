// The whole road of a signature: a client program that links only the crypto
// library signs and decrypts with identities of the user's key store (put
// there by its tool) through "zelkpse", the remoting proxy, the socket and
// KestrinClient's service PSE; OpenSSL checks the results.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include <utility>
#include <vector>

#include "keystore.h"
#include "test_process.h"
#include "zelk_loader.h"

extern char** environ;

namespace ZELK::ZELKPSE::test {
namespace {

using kestrin::testsupport::ChildProcess;
using kestrin::testsupport::ReadText;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;

// How long the fixture waits for a step of the service (its start, its
// answers, its end) before the test fails: a busy machine may slow every step
// many times over, and ctest's time limit ends a test that hangs.
constexpr auto kPatience = std::chrono::minutes(5);

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool Shell(const std::string& command)
{
    return RunProgram({"sh", "-c", "(" + command + ") 2>/dev/null"}, {}) == 0;
}

// An identity made by openssl: certificate (PEM and DER), public key and
// PKCS#12 file (password "secret") in `folder`.
struct Identity {
    std::string base;
    std::string der() const { return base + ".der"; }
    std::string pub() const { return base + ".pub.pem"; }
    std::string p12() const { return base + ".p12"; }
};

bool MakeIdentity(const std::string& folder, const std::string& name, const std::string& key, Identity* out)
{
    out->base = folder + "/" + name;
    const std::string& b = out->base;
    return kestrin::testsupport::MakeTestIdentity(b, key, "/O=Kestrin Test/CN=" + name,
                                                  "digitalSignature,keyEncipherment")
           && Shell("openssl x509 -in '" + b + ".pem' -noout -pubkey > '" + b + ".pub.pem'");
}

// What Python's json module reads in an answer of the control path: one line
// per profile entry ("<name>|<subject>") or, for a signature, "<status>|<error>"
// with the Base64 output decoded into `der`.
std::string PythonReads(const std::string& answer, const std::string& der = "")
{
    const std::string script = "import base64, json, sys\n"
                               "a = json.load(open(sys.argv[1]))\n"
                               "if 'profiles' in a:\n"
                               "    print(a['status'])\n"
                               "    for p in a['profiles']:\n"
                               "        print(p['name'] + '|' + p.get('subject', '-'))\n"
                               "else:\n"
                               "    print(str(a['status']) + '|' + a.get('error', '-'))\n"
                               "    if 'output' in a:\n"
                               "        open(sys.argv[2], 'wb').write(base64.b64decode(a['output'], validate=True))\n";
    std::string output;
    if (RunProgram({"python3", "-c", script, answer, der}, {}, &output) != 0)
        return "<not JSON>";
    return output;
}

// The lines of `service` (0: of any process) in the trace files of `folder`
// that hold `text`.
// Lines of one trace file from process `service` (any, if 0) holding `text`.
size_t TraceLinesIn(const std::string& file, pid_t service, const std::string& text = std::string())
{
    const std::string mark = service != 0 ? "[" + std::to_string(service) + "]" : "";
    size_t n = 0;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        n += line.find(mark) != std::string::npos && line.find(text) != std::string::npos;
    return n;
}

size_t TraceLines(const std::string& folder, pid_t service, const std::string& text)
{
    size_t n = 0;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(folder, error))
        n += TraceLinesIn(file.path().string(), service, text);
    return n;
}

// Whether process `pid` watches `folder` through inotify: a process whose
// user has no inotify instance to spare (another program, or a second run of
// the suite, took them) holds no watch.
bool WatchesFolder(pid_t pid, const std::string& folder)
{
    struct stat watched {};
    if (stat(folder.c_str(), &watched) != 0)
        return false;
    // The kernel writes the device as its own number: the major above the
    // low 20 bits of the minor.
    const unsigned long device = (static_cast<unsigned long>(major(watched.st_dev)) << 20) | minor(watched.st_dev);
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(fd.path(), unreadable) != "anon_inode:inotify")
            continue;
        std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            unsigned long inode = 0;
            unsigned long on = 0;
            if (std::sscanf(line.c_str(), "inotify wd:%*x ino:%lx sdev:%lx", &inode, &on) == 2
                && inode == watched.st_ino && on == device)
                return true;
        }
    }
    return false;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_home = m_folder.path() + "/home";
        ASSERT_EQ(mkdir(m_home.c_str(), 0700), 0);
        ASSERT_TRUE(kestrin::testsupport::UseHeadlessHome(m_home));
        m_socket = m_home + "/run/kestrin/org.kestrin.client." + std::to_string(getuid());
        m_tests = ZELK_FindOwnModuleDir();

        ASSERT_TRUE(MakeIdentity(m_folder.path(), "rsa", "rsa:2048", &m_rsa));
        ASSERT_TRUE(MakeIdentity(m_folder.path(), "ec", "ec -pkeyopt ec_paramgen_curve:P-256", &m_ec));
        // Imported as a user would, with the key store's tool.
        std::ofstream(Path("password")) << "secret\n";
        for (const Identity* identity : {&m_rsa, &m_ec}) {
            std::string out;
            ASSERT_EQ(RunProgram({m_tests + "/../bin/kestrin-keystore", "import", identity->p12(), "--password-file",
                                  Path("password")},
                                 {}, &out),
                      0)
                << out;
        }
        std::ofstream(Path("data.bin")) << "The quick brown fox signs over the lazy socket.\n";
    }

    // Every service of this test's home ends with it: one that a client
    // program started and the test left running would outlive the folder.
    void TearDown() override
    {
        for (pid_t pid : std::vector<pid_t>(m_services))
            Stop(pid);
        const std::vector<pid_t> left = StopServicesOfThisHome();
        EXPECT_TRUE(left.empty()) << "services of this test's home left running: " << testing::PrintToString(left);
    }

    // Stops the services of this test's home, those its client programs
    // started among them, whether or not they answer yet; their process ids.
    std::vector<pid_t> StopServicesOfThisHome()
    {
        const std::vector<pid_t> found = ServicesOfThisHome();
        for (pid_t pid : found)
            Stop(pid);
        return found;
    }

    // The KestrinClient processes whose home is this test's.
    std::vector<pid_t> ServicesOfThisHome() const
    {
        return kestrin::testsupport::ProcessesOf(ServiceProgram(), "HOME=" + m_home);
    }

    std::vector<kestrin::testsupport::FoundProcess> ServicesAndParentsOfThisHome() const
    {
        return kestrin::testsupport::ProcessesWithParentsOf(ServiceProgram(), "HOME=" + m_home);
    }

    std::string ServiceProgram() const { return m_tests + "/../bin/KestrinClient"; }

    // The client programs (e2e_sign) whose home is this test's, and the
    // starts of a service they forked that are not KestrinClient yet (once
    // the client that forked one ended: while it runs, its fork is its own).
    std::vector<pid_t> ClientsOfThisHome() const
    {
        return kestrin::testsupport::ProcessesOf(m_tests + "/e2e_sign", "HOME=" + m_home);
    }

    // Whether `pid`, a child of this process, still runs: it has not ended,
    // reaped or not.
    static bool Runs(pid_t pid)
    {
        const char state = kestrin::testsupport::ProcessState(pid);
        return state != '?' && state != 'Z';
    }

    std::string Path(const std::string& name) const { return m_folder.path() + "/" + name; }

    // The RSA identity as the service keeps one it enrolled for a profile,
    // under the system's own name: a PKCS#12 file (password "secret") at `p12`.
    bool MakeEnrolled(const std::string& p12) const
    {
        return Shell("openssl pkcs12 -export -in '" + m_rsa.base + ".pem' -inkey '" + m_rsa.base
                     + ".key' -name 'QEV Kestrin (Fieldwork)' -passout pass:secret -out '" + p12 + "'");
    }

    // The user's settings made with the trace on at `level`; with a trace
    // folder, which this makes, the lines go to its files (without a
    // terminal they would go to the system log).
    void TurnTraceOn(int level = 1, const std::string& folder = "")
    {
        const std::string settings = m_home + "/config/kestrin";
        ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
        std::ofstream(settings + "/settings.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>trace</key>"
               "<dict><key>Level</key><integer>"
            << level << "</integer></dict></dict></plist>";
        if (folder.empty())
            return;
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::ofstream(settings + "/sectrace.ini") << "[trace]\nDirectory = " << folder << "\n";
    }

    // KestrinClient headless, or, with `desktop` naming the probe's
    // variables, on Qt's offscreen platform with the prompt probe playing
    // the user. `extra` adds variables (a probe to preload among them) to
    // the headless program's; `under` is a program (found on the path) and
    // its arguments that runs KestrinClient in its place.
    pid_t StartService(const std::string& name, const std::map<std::string, std::string>& desktop = {},
                       const std::map<std::string, std::string>& extra = {}, const std::vector<std::string>& under = {})
    {
        std::string program = ServiceProgram();
        std::string err = Path(name + ".err");
        std::map<std::string, std::string> own = desktop;
        own.insert(extra.begin(), extra.end());
        if (!desktop.empty())
            own["LD_PRELOAD"] = KESTRIN_PROMPT_PROBE;
        if (own.count("LD_PRELOAD") != 0) {
            const char* asan = std::getenv("ASAN_OPTIONS");
            // The sanitizer's runtime need not come first when the probe is preloaded.
            own["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        }
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (own.find(std::string(*e).substr(0, std::string(*e).find('='))) == own.end())
                env.emplace_back(*e);
        for (const auto& [key, value] : own)
            env.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = under;
        args.push_back(program);
        if (desktop.empty())
            args.emplace_back("--headless");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return -1;
        m_services.push_back(pid);
        return pid;
    }

    // SIGTERM, then SIGKILL when it has not ended in time; reaps it when it
    // is this process's child. Its exit status, -1 when it was killed or is
    // not this process's child.
    int Stop(pid_t pid)
    {
        kill(pid, SIGTERM);
        int status = -1;
        bool child = true;
        bool ended = WaitFor(
            [&] {
                int raw = 0;
                pid_t r = waitpid(pid, &raw, WNOHANG);
                if (r == pid && WIFEXITED(raw))
                    status = WEXITSTATUS(raw);
                if (r < 0)
                    child = false;
                return r == pid || (r < 0 && kill(pid, 0) != 0);
            },
            kPatience);
        if (!ended) {
            kill(pid, SIGKILL);
            if (child)
                waitpid(pid, nullptr, 0);
        }
        std::erase(m_services, pid);
        return status;
    }

    // The service's socket (or the one at `path`) accepts and answers the
    // session handshake; the service's process id as the socket reports it,
    // -1 when it does not.
    pid_t Handshake(const std::string& path = "") const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (path.empty() ? m_socket : path).c_str());
        pid_t pid = -1;
        uint32_t frame[2] = {sizeof(uint32_t), 0};
        uint32_t reply[2] = {0, 0};
        // A service that refuses its start closes the socket it had taken:
        // a probe then meets a closed peer, which must not end the test.
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && send(fd, frame, sizeof frame, MSG_NOSIGNAL) == sizeof frame
            && read(fd, reply, sizeof reply) == sizeof reply && reply[0] == sizeof(uint32_t) && reply[1] != 0) {
            ucred peer {};
            socklen_t length = sizeof peer;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
                pid = peer.pid;
        }
        close(fd);
        return pid;
    }

    // Whether the service `pid` has ended (refused its start, or crashed):
    // it is not reaped, so Stop still reads its status.
    static bool Ended(pid_t pid)
    {
        siginfo_t info {};
        return pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
               && info.si_pid == pid;
    }

    bool AServiceEnded() const { return std::any_of(m_services.begin(), m_services.end(), Ended); }

    // Until the service this test started last answers on the socket (any
    // service when it started none); false at once when that one ends.
    bool WaitForService() const
    {
        const pid_t awaited = m_services.empty() ? -1 : m_services.back();
        return WaitFor(
                   [&] {
                       const pid_t answering = Handshake();
                       return Ended(awaited) || (awaited > 0 ? answering == awaited : answering > 0);
                   },
                   kPatience)
               && !Ended(awaited);
    }

    // e2e_sign with the identity and steps; its output lines.
    std::vector<std::string> Client(const Identity& identity, const std::vector<std::string>& steps)
    {
        std::vector<std::string> args = {m_tests + "/e2e_sign", identity.der()};
        args.insert(args.end(), steps.begin(), steps.end());
        std::string output;
        RunProgram(args, {}, &output);
        std::vector<std::string> lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The identity's certificate's SHA-1 in hex, as the key store's tool names it.
    static std::string Fingerprint(const Identity& identity)
    {
        std::ifstream in(identity.der(), std::ios::binary);
        const std::vector<uint8_t> der {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        kestrin::keystore::Fingerprint sha1 {};
        if (kestrin::keystore::CertificateSha1(der, &sha1) != S_OK)
            return "";
        std::string hex;
        for (uint8_t b : sha1) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", b);
            hex += digits;
        }
        return hex;
    }

    // The key store tool's import of `identity`: whether it succeeded. What
    // it says on either output is added to `out`, so that a failure's own
    // words reach the test's message.
    bool Import(const Identity& identity, std::string* out)
    {
        return RunProgram({"sh", "-c", "exec \"$0\" import \"$1\" --password-file \"$2\" 2>&1",
                           m_tests + "/../bin/kestrin-keystore", identity.p12(), Path("password")},
                          {}, out)
               == 0;
    }

    bool Verifies(const Identity& identity, const std::string& data, const std::string& signature)
    {
        return RunProgram({"openssl", "dgst", "-sha256", "-verify", identity.pub(), "-signature", signature, data}, {},
                          nullptr)
               == 0;
    }

    // A change of the store's path made while the service runs.
    struct PathChange {
        const char* change;
        std::function<bool()> make;
        const Identity* signing;  // signs from then on
        const Identity* gone;     // no longer signs; none when it is the same
    };

    // Until a signature with the EC identity fails: the service has seen its
    // store gone. When it never does, the failure shows the service's own
    // lines.
    bool SignatureFails()
    {
        const bool failed = WaitFor(
            [&] {
                return Client(m_ec, {"sign", "ec", Path("data.bin"), Path("away.sig")})
                       != std::vector<std::string> {"ok pse", "ok own", "ok sign"};
            },
            kPatience);
        if (!failed)
            ADD_FAILURE() << "every signature succeeded for " << kPatience.count()
                          << " min with the store's path gone; the service said:\n"
                          << ReadText(Path("service.err"));
        return failed;
    }

    // Makes each change in turn: the identity at the path then signs, as soon
    // as a busy machine lets the service see it, and the one no longer there
    // does not. `out` is what the last program the changes ran said.
    void ExpectEachChangeFollowed(const std::vector<PathChange>& changes, const std::string& out)
    {
        const std::vector<std::string> signedLines {"ok pse", "ok own", "ok sign"};
        for (const PathChange& c : changes) {
            ASSERT_TRUE(c.make()) << c.change << ": " << out;
            std::vector<std::string> lastSaid;
            const bool newSigns = WaitFor(
                [&] {
                    lastSaid = Client(*c.signing, {"sign", "ec", Path("data.bin"), Path("new.sig")});
                    return lastSaid == signedLines;
                },
                kPatience);
            const bool oldSigns =
                c.gone != nullptr && Client(*c.gone, {"sign", "ec", Path("data.bin"), Path("old.sig")}) == signedLines;
            std::printf("%s: the identity at the path %s, the one no longer there %s\n", c.change,
                        newSigns ? "signs" : "never signs", oldSigns ? "signs" : "no longer signs");
            EXPECT_TRUE(newSigns) << c.change << ": " << testing::PrintToString(lastSaid);
            EXPECT_FALSE(oldSigns) << c.change;
            EXPECT_TRUE(Verifies(*c.signing, Path("data.bin"), Path("new.sig"))) << c.change;
        }
    }

    // Waits until the service lists all of `names` on the control path;
    // the list ("<name>|<subject>" lines after the status) in `all`.
    bool WaitForProfiles(const std::vector<std::string>& names, std::string* all)
    {
        std::ofstream(Path("all.json")) << "{}";
        return WaitFor(
                   [&] {
                       if (AServiceEnded())
                           return true;
                       if (Client(m_rsa, {"control", "app:e2e", "kvc/getprofiles", Path("all.json"), Path("all.out")})
                           != std::vector<std::string> {"ok pse", "ok control"})
                           return false;
                       *all = PythonReads(Path("all.out"));
                       for (const std::string& name : names)
                           if (all->find(name) == std::string::npos)
                               return false;
                       return true;
                   },
                   kPatience)
               && !AServiceEnded();
    }

    void BadRequestsBesideSigners(int clients, int requests);

    // The user's settings with a "hearthgate" profile, whose identity (a
    // certificate for localhost with a free port in its extension, made by
    // openssl) is in PSECache under the key store's password item, and a
    // "webadapter" profile; the port in `port`.
    void AddLocalServerProfiles(int* port)
    {
        int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
        close(probe);
        *port = ntohs(address.sin_port);
        const std::string b = Path("server");
        ASSERT_TRUE(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=localhost' -addext "
                          "'basicConstraints=CA:FALSE' -addext 'keyUsage=digitalSignature,keyEncipherment' -addext "
                          "'extendedKeyUsage=serverAuth' -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' -addext "
                          "'1.3.6.1.4.1.32473.2.5.2=ASN1:INTEGER:"
                          + std::to_string(*port) + "' -keyout '" + b + ".key' -out '" + b
                          + ".pem' && openssl rand -hex 16 > '" + b + ".pass' && openssl pkcs12 -export -inkey '" + b
                          + ".key' -in '" + b + ".pem' -passout 'file:" + b + ".pass' -out '" + b + ".p12'"));
        std::string out;
        ASSERT_EQ(RunProgram({m_tests + "/../bin/kestrin-keystore", "set-password", "QEV Hearthgate", "hgt",
                              "--password-file", b + ".pass"},
                             {}, &out),
                  0)
            << out;
        std::string identity;
        ASSERT_EQ(RunProgram({"base64", "-w", "0", b + ".p12"}, {}, &identity), 0);
        const std::string settings = m_home + "/config/kestrin";
        ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
        std::ofstream(settings + "/settings.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>profiles</key><dict>"
               "<key>hub</key><dict><key>PseType</key><string>hearthgate</string><key>enrollURL0</key>"
               "<string>https://ca.example.com/</string></dict>"
               "<key>portal</key><dict><key>PseType</key><string>webadapter</string><key>enrollURL0</key>"
               "<string>https://portal.example.com/kvc</string></dict></dict>"
               "<key>PSECache</key><dict><key>profiles_hub</key><data>"
            << identity << "</data></dict></dict></plist>";
    }

    // Until the local server accepts connections on `port`; false at once
    // when a service this test started ends.
    // The headless service with the local server's profiles, once both
    // answer: its port and process id.
    void StartServiceWithLocalServer(int* port, pid_t* service)
    {
        ASSERT_NO_FATAL_FAILURE(AddLocalServerProfiles(port));
        *service = StartService("service");
        ASSERT_GT(*service, 0);
        ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
        ASSERT_TRUE(WaitForLocalServer(*port)) << ReadText(Path("service.err"));
    }

    bool WaitForLocalServer(int port) const
    {
        return WaitFor(
                   [&] {
                       int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                       sockaddr_in address {};
                       address.sin_family = AF_INET;
                       address.sin_port = htons(static_cast<uint16_t>(port));
                       address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                       const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                       close(fd);
                       return accepted || AServiceEnded();
                   },
                   kPatience)
               && !AServiceEnded();
    }

    // A signing request for the RSA identity's entry of `all`, with the
    // description "Contract 7", in `name`.
    bool WriteSignRequest(const std::string& all, const std::string& name)
    {
        std::string rsaName;
        std::istringstream lines(all);
        for (std::string line; std::getline(lines, line);)
            if (line.find("CN=rsa") != std::string::npos)
                rsaName = line.substr(0, line.find('|'));
        std::string input;
        if (rsaName.empty() || RunProgram({"openssl", "base64", "-A", "-in", Path("data.bin")}, {}, &input) != 0)
            return false;
        std::ofstream(Path(name)) << R"({"id": "e2e", "profile": ")" << rsaName << R"(", "input": ")" << input
                                  << R"(", "description": "Contract 7"})";
        return true;
    }

    TempFolder m_folder {"zelkpse-e2e"};
    std::string m_home;
    std::string m_socket;
    std::string m_tests;
    Identity m_rsa;
    Identity m_ec;
    std::vector<pid_t> m_services;
};

using Lines = std::vector<std::string>;

// A signature the user cancelled, as the control path answers it: status and
// text carry 0xA1E00019.
const std::string kCancelled = std::to_string(static_cast<int32_t>(0xA1E00019u))
                               + "|failed with rc=" + std::to_string(static_cast<int32_t>(0xA1E00019u)) + "\n";
// What a signing request answers while no token can sign.
const std::string kNoToken = std::to_string(static_cast<int32_t>(0xA1E00206u))
                             + "|failed with rc=" + std::to_string(static_cast<int32_t>(0xA1E00206u)) + "\n";

TEST_F(EndToEnd, SignaturesOfBothKeysVerifyWithOpenSSLAndDecryptionGivesThePlaintextBack)
{
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));

    EXPECT_EQ(Client(m_rsa, {"sign", "rsa", Path("data.bin"), Path("rsa.sig")}),
              (Lines {"ok pse", "ok own", "ok sign"}));
    EXPECT_TRUE(Verifies(m_rsa, Path("data.bin"), Path("rsa.sig")));
    EXPECT_EQ(Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")}), (Lines {"ok pse", "ok own", "ok sign"}));
    EXPECT_TRUE(Verifies(m_ec, Path("data.bin"), Path("ec.sig")));

    // One byte changed: neither signature holds.
    std::string data = ReadText(Path("data.bin"));
    data[4] ^= 0x01;
    std::ofstream(Path("flipped.bin")) << data;
    EXPECT_FALSE(Verifies(m_rsa, Path("flipped.bin"), Path("rsa.sig")));
    EXPECT_FALSE(Verifies(m_ec, Path("flipped.bin"), Path("ec.sig")));

    std::ofstream(Path("secret.txt")) << "a session key";
    ASSERT_TRUE(Shell("openssl pkeyutl -encrypt -pubin -inkey '" + m_rsa.pub() + "' -in '" + Path("secret.txt")
                      + "' -out '" + Path("secret.enc") + "'"));
    EXPECT_EQ(Client(m_rsa, {"decrypt", Path("secret.enc"), Path("secret.out")}),
              (Lines {"ok pse", "ok own", "ok decrypt"}));
    EXPECT_EQ(ReadText(Path("secret.out")), "a session key");

    // A certificate of no identity of the store: the client says which one
    // it is, by the SHA-1 that openssl gives it.
    const std::string stranger = Path("stranger.der");
    ASSERT_TRUE(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=stranger -days 1 "
                      "-keyout '"
                      + Path("stranger.key") + "' -outform DER -out '" + stranger + "' 2>/dev/null"));
    std::string fingerprint;
    ASSERT_EQ(RunProgram({"openssl", "x509", "-inform", "DER", "-in", stranger, "-noout", "-fingerprint", "-sha1"}, {},
                         &fingerprint),
              0);
    std::string sha1;
    for (const char c : fingerprint.substr(fingerprint.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            sha1 += c;
    std::string out;
    EXPECT_EQ(RunProgram({"sh", "-c", "exec \"$0\" \"$@\" 2>\"$SAID\"", m_tests + "/e2e_sign", stranger, "sign", "ec",
                          Path("data.bin"), Path("stranger.sig")},
                         {{"SAID", Path("stranger.said")}}, &out),
              6);
    EXPECT_EQ(out, "ok pse\nfailed own 80004005\n");
    EXPECT_EQ(ReadText(Path("stranger.said")),
              "e2e_sign: the certificate in \"" + stranger + "\", SHA-1 " + sha1
                  + ", is not one of the user's own: no identity of the key store has it (\"kestrin-keystore list\" "
                    "shows theirs)\n");

    // The service let go of everything it held, its provider's PSE included
    // (the sanitizer build's leak check decides the status).
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
    // Its modules each have stores of the key store; whichever closed last
    // removed the "-shm" through a name that still led to the store's folder.
    struct stat info {};
    EXPECT_NE(lstat((m_home + "/data/kestrin/keystore.db-shm").c_str(), &info), 0);
}

// The key store's tool deletes an identity while a client signs with it:
// the first signature asked for after the tool ended is refused, before the
// service's folder watch has told it of the change.
TEST_F(EndToEnd, AnIdentityDeletedWithTheToolWhileAClientSignsIsNeverSignedWithAgain)
{
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    ChildProcess client;
    ASSERT_TRUE(client.Start({m_tests + "/e2e_sign", m_ec.der(), "sign", "ec", Path("data.bin"), Path("ec.sig"),
                              "signs", "ec", Path("data.bin"), Path("more.sig"), Path("deleted")},
                             {}));
    std::string line;
    for (const char* expected : {"ok pse", "ok own", "ok sign"}) {
        ASSERT_TRUE(client.ReadLine(line, 60));
        ASSERT_EQ(line, expected);
    }
    std::string out;
    ASSERT_EQ(RunProgram({m_tests + "/../bin/kestrin-keystore", "delete", Fingerprint(m_ec)}, {}, &out), 0) << out;
    std::ofstream(Path("deleted")) << "";
    ASSERT_TRUE(client.ReadLine(line, 60));
    EXPECT_EQ(line.rfind("failed signs ", 0), 0u) << line;
    EXPECT_TRUE(Verifies(m_ec, Path("data.bin"), Path("ec.sig")));
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// The key store's folder, or any folder on its path, replaced while the
// service runs (a restored folder moved in place of the one in use, a data
// folder moved away and back, or replaced by a new one), and the store's
// folder removed (then made again by the tool's next import): from then on
// the service signs with what the folder at the store's path holds, never
// with what it no longer holds, and nothing is lost on disk.
TEST_F(EndToEnd, AReplacedOrRemovedStoreFolderIsFollowed)
{
    const std::string ec = "ec -pkeyopt ec_paramgen_curve:P-256";
    Identity restored, remade, fresh;
    ASSERT_TRUE(MakeIdentity(m_folder.path(), "restored", ec, &restored));
    ASSERT_TRUE(MakeIdentity(m_folder.path(), "remade", ec, &remade));
    ASSERT_TRUE(MakeIdentity(m_folder.path(), "fresh", ec, &fresh));
    const std::string tool = m_tests + "/../bin/kestrin-keystore";
    const std::string data = m_home + "/data";
    std::string out;
    ASSERT_EQ(RunProgram({tool, "import", restored.p12(), "--password-file", Path("password")},
                         {{"XDG_DATA_HOME", Path("backup")}}, &out),
              0)
        << out;
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(1, Path("trace")));
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    const Lines signedLines {"ok pse", "ok own", "ok sign"};
    ASSERT_EQ(Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")}), signedLines);
    const auto import = [&](const Identity& identity) { return Import(identity, &out); };

    ExpectEachChangeFollowed(
        {
            {"data folder moved away, a signature tried, and moved back",
             [&] {
                 return rename(data.c_str(), (data + ".away").c_str()) == 0 && SignatureFails()
                        && rename((data + ".away").c_str(), data.c_str()) == 0;
             },
             &m_ec, nullptr},
            {"data folder replaced by a new one, an identity imported there",
             [&] {
                 return rename(data.c_str(), (data + ".old").c_str()) == 0 && mkdir(data.c_str(), 0700) == 0
                        && import(fresh);
             },
             &fresh, &m_ec},
            {"kestrin/ replaced by a restored one moved in place",
             [&] {
                 return rename((data + "/kestrin").c_str(), (data + "/kestrin.old").c_str()) == 0
                        && rename(Path("backup/kestrin").c_str(), (data + "/kestrin").c_str()) == 0;
             },
             &restored, &fresh},
            {"kestrin/ removed and made again by an import",
             [&] { return Shell("rm -r '" + data + "/kestrin'") && import(remade); }, &remade, &restored},
        },
        out);

    // A folder that fails the checks, a link to the folder just used, is
    // refused as at start, with its line in the trace: nothing is signed.
    ASSERT_EQ(rename((data + "/kestrin").c_str(), (data + "/remade").c_str()), 0);
    ASSERT_EQ(symlink((data + "/remade").c_str(), (data + "/kestrin").c_str()), 0);
    EXPECT_TRUE(WaitFor(
        [&] {
            return Client(remade, {"sign", "ec", Path("data.bin"), Path("old.sig")}) != signedLines;
        },
        kPatience));
    const std::string line = "Key store not available: Key store \"" + data + "/kestrin/keystore.db\": its folder \""
                             + data + "/kestrin\" is not a private folder of this user";
    EXPECT_TRUE(
        WaitFor([&] { return ReadText(Path("trace/qevcrypto.trc")).find(line) != std::string::npos; }, kPatience))
        << ReadText(Path("trace/qevcrypto.trc"));

    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
    // The folders moved aside keep their identities.
    for (const auto& [folder, count] : {std::pair {data + ".old/kestrin", 2u}, std::pair {data + "/kestrin.old", 1u}}) {
        kestrin::keystore::Options options;
        options.path = folder + "/keystore.db";
        std::unique_ptr<kestrin::keystore::KeyStore> old;
        ASSERT_EQ(kestrin::keystore::KeyStore::Open(options, &old), S_OK) << folder;
        std::vector<kestrin::keystore::Identity> kept;
        EXPECT_EQ(old->ListIdentities(&kept), S_OK);
        EXPECT_EQ(kept.size(), count) << folder;
    }
}

// The data folder a link of the user's own to their store, pointed while
// the service runs at a link in a folder that anyone may write, which leads
// to the same store: whoever can write that folder could make the path lead
// elsewhere, so the store is refused from then on, with the line naming the
// folder, though the store itself did not change; pointed at the store again,
// it signs again. Where inotify cannot be had, the look at the path must see
// it as the watch does.
TEST_F(EndToEnd, AStorePathThatComesToGoThroughAFolderOthersCanWriteIsRefusedWhileTheServiceRuns)
{
    const std::string data = m_home + "/data";
    const std::string real = m_home + "/real";
    const std::string open = Path("open");
    ASSERT_EQ(rename(data.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), data.c_str()), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(symlink(real.c_str(), (open + "/l").c_str()), 0);
    const auto point = [&](const std::string& target) {
        return Shell("ln -s '" + target + "' '" + data + ".new' && mv -T '" + data + ".new' '" + data + "'");
    };
    const auto signs = [&] {
        return Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")}) == Lines {"ok pse", "ok own", "ok sign"};
    };
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(1, Path("trace")));
    const pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    ASSERT_TRUE(signs());
    const std::string line = "Key store not available: Key store \"" + data + "/kestrin/keystore.db\": the folder \""
                             + open + "\" above it can be written by others without the sticky bit";
    ASSERT_TRUE(point(open + "/l"));
    EXPECT_TRUE(WaitFor([&] { return !signs() && TraceLines(Path("trace"), service, line) > 0; }, kPatience))
        << ReadText(Path("trace/qevcrypto.trc"));
    EXPECT_FALSE(signs());
    ASSERT_TRUE(point(real));
    EXPECT_TRUE(WaitFor(signs, kPatience));
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// Store folders put in place of the one in use, each at once (an exchange of
// two folders, so the path never lacks one) and each holding an identity of
// its own, right after a signature: whichever module of the service looks at
// the path first (the keychain monitor, which announces the new identity, or
// the crypto library's slot, which the token manager then asks for it), the
// new identity signs. The service starts with an empty store, as a new user's
// before a folder is restored: the slot's store is opened only with the first
// identity, so where inotify cannot be had, a view that looked at the path on
// its own would look at other moments than the monitor's.
TEST_F(EndToEnd, AStoreFolderPutInPlaceSignsWhicheverModuleLooksFirst)
{
    const std::string tool = m_tests + "/../bin/kestrin-keystore";
    const std::string store = m_home + "/data/kestrin";
    ASSERT_EQ(rename(store.c_str(), Path("setup").c_str()), 0);
    constexpr int kFolders = 6;
    std::vector<Identity> identities(kFolders);
    std::string out;
    for (int i = 0; i < kFolders; ++i) {
        const std::string name = "next" + std::to_string(i);
        ASSERT_TRUE(MakeIdentity(m_folder.path(), name, "ec -pkeyopt ec_paramgen_curve:P-256", &identities[i]));
        ASSERT_EQ(RunProgram({tool, "import", identities[i].p12(), "--password-file", Path("password")},
                             {{"XDG_DATA_HOME", Path(name)}}, &out),
                  0)
            << out;
    }
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    const Lines signedLines {"ok pse", "ok own", "ok sign"};
    std::vector<PathChange> changes;
    for (int i = 0; i < kFolders; ++i) {
        const Identity* before = i == 0 ? nullptr : &identities[i - 1];
        const std::string next = Path("next" + std::to_string(i)) + "/kestrin";
        changes.push_back(
            {"a signature, then another store folder exchanged for the one in use",
             [this, before, next, store, &signedLines] {
                 return (before == nullptr
                         || Client(*before, {"sign", "ec", Path("data.bin"), Path("before.sig")}) == signedLines)
                        && renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, store.c_str(), RENAME_EXCHANGE) == 0;
             },
             &identities[i], before});
    }
    ExpectEachChangeFollowed(changes, out);
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// The data folder a link to a folder further away ("real/x/data"), and the
// folders the link leads through, or the link itself, changed while the
// service runs: the service follows the path as the file system resolves it,
// signing from then on with what the store there holds and never with what
// is no longer there.
TEST_F(EndToEnd, AStorePathThroughALinkIsFollowed)
{
    const std::string ec = "ec -pkeyopt ec_paramgen_curve:P-256";
    Identity fresh, elsewhere, remade;
    ASSERT_TRUE(MakeIdentity(m_folder.path(), "fresh", ec, &fresh));
    ASSERT_TRUE(MakeIdentity(m_folder.path(), "remade", ec, &remade));
    ASSERT_TRUE(MakeIdentity(m_folder.path(), "elsewhere", ec, &elsewhere));
    const std::string tool = m_tests + "/../bin/kestrin-keystore";
    const std::string data = m_home + "/data";
    const std::string real = Path("real");
    ASSERT_TRUE(Shell("mkdir -m 700 -p '" + real + "/x' '" + Path("other/data") + "'"));
    ASSERT_EQ(rename(data.c_str(), (real + "/x/data").c_str()), 0);
    ASSERT_EQ(symlink((real + "/x/data").c_str(), data.c_str()), 0);
    std::string out;
    ASSERT_EQ(RunProgram({tool, "import", elsewhere.p12(), "--password-file", Path("password")},
                         {{"XDG_DATA_HOME", Path("other/data")}}, &out),
              0)
        << out;
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    const Lines signedLines {"ok pse", "ok own", "ok sign"};
    ASSERT_EQ(Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")}), signedLines);

    const std::vector<PathChange> changes = {
        {"the folder above the link's target moved away, a signature tried, and moved back",
         [&] {
             return rename((real + "/x").c_str(), (real + "/x.away").c_str()) == 0 && SignatureFails()
                    && rename((real + "/x.away").c_str(), (real + "/x").c_str()) == 0;
         },
         &m_ec, nullptr},
        {"the folder above the link's target moved away, the target made again, an identity imported there",
         [&] {
             return rename((real + "/x").c_str(), (real + "/x.old").c_str()) == 0
                    && Shell("mkdir -m 700 -p '" + real + "/x/data'") && Import(fresh, &out);
         },
         &fresh, &m_ec},
        {"the link replaced by one to another data folder",
         [&] {
             const std::string made = data + ".new";
             return symlink(Path("other/data").c_str(), made.c_str()) == 0 && rename(made.c_str(), data.c_str()) == 0;
         },
         &elsewhere, &fresh},
        {"the store's folder removed and made again by an import",
         [&] { return Shell("rm -r '" + data + "/kestrin'") && Import(remade, &out); }, &remade, &elsewhere},
    };
    // Files come and go in the home and the data folder all along, as
    // desktop programs make them.
    std::atomic<bool> done {false};
    std::thread busy([&] {
        while (!done.load()) {
            for (const std::string& folder : {m_home, data}) {
                const std::string file = folder + "/busy";
                const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd >= 0)
                    close(fd);
                unlink(file.c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ExpectEachChangeFollowed(changes, out);
    done.store(true);
    busy.join();
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// The data folder a link to a link in a team folder, one that another user's
// group may write, leading to the user's own store: the other user can point
// the second link wherever they like, at another store of the user's too.
// Whether that is so when the service starts or comes to be so while it
// runs (leading to the folder held, or another), it is refused with the line
// naming the team folder: no store signs through it, and the tool neither
// lists nor imports there. A path through the user's own folders again is
// followed again.
TEST_F(EndToEnd, ALinkInATeamFolderOnTheStorePathIsRefusedAtStartAndWhileTheServiceRuns)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a folder of another user's group and that user's process need root";
    constexpr uid_t kOther = 54322;
    const std::string asOther =
        "setpriv --reuid=" + std::to_string(kOther) + " --regid=" + std::to_string(kOther) + " --clear-groups ";
    if (!Shell("command -v setpriv"))
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    ASSERT_EQ(chmod(m_folder.path().c_str(), 0711), 0);
    const std::string team = Path("team");
    ASSERT_EQ(mkdir(team.c_str(), 0775), 0);
    ASSERT_EQ(chown(team.c_str(), 0, kOther), 0);
    ASSERT_EQ(chmod(team.c_str(), 0775), 0);
    if (!Shell(asOther + "test -w " + team))
        GTEST_SKIP() << "another user cannot reach " << team << ": a folder above it is closed to them";
    Identity spare;
    ASSERT_TRUE(MakeIdentity(m_folder.path(), "spare", "ec -pkeyopt ec_paramgen_curve:P-256", &spare));
    const std::string tool = m_tests + "/../bin/kestrin-keystore";
    std::string out;
    ASSERT_EQ(RunProgram({tool, "import", spare.p12(), "--password-file", Path("password")},
                         {{"XDG_DATA_HOME", m_home + "/spare"}}, &out),
              0)
        << out;
    // ~/data -> <team>/l2 -> ~/real, the user's store.
    const std::string data = m_home + "/data";
    const std::string real = m_home + "/real";
    const std::string l2 = team + "/l2";
    ASSERT_EQ(rename(data.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), l2.c_str()), 0);
    ASSERT_EQ(symlink(l2.c_str(), data.c_str()), 0);
    // The other user points l2 at `target`; the user points ~/data at `target`.
    const auto theyPoint = [&](const std::string& target) {
        return Shell(asOther + "sh -c 'ln -s \"$1\" \"$2.new\" && mv -T \"$2.new\" \"$2\"' sh " + target + " " + l2);
    };
    const auto userPoints = [&](const std::string& target) {
        return Shell("ln -s '" + target + "' '" + data + ".new' && mv -T '" + data + ".new' '" + data + "'");
    };
    const Lines signedLines {"ok pse", "ok own", "ok sign"};
    // Which identity the service signs with: "ec", "spare" or "none".
    const auto signer = [&] {
        for (const auto& [name, identity] : {std::pair {"ec", &m_ec}, std::pair {"spare", &spare}}) {
            if (Client(*identity, {"sign", "ec", Path("data.bin"), Path("signer.sig")}) == signedLines)
                return std::string(name);
        }
        return std::string("none");
    };
    const std::string line = "the folder \"" + team + "\" above it can be written by its group without the sticky bit";
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(1, Path("trace")));

    // At start, and at a start after the other user pointed l2 at the user's
    // spare store.
    for (const char* when : {"start", "switched"}) {
        SCOPED_TRACE(when);
        if (std::string(when) == "switched") {
            ASSERT_TRUE(theyPoint(m_home + "/spare"));
        }
        EXPECT_EQ(RunProgram({tool, "list"}, {}, &out), 1) << out;
        EXPECT_EQ(RunProgram({tool, "import", spare.p12(), "--password-file", Path("password")}, {}, &out), 1) << out;
        const pid_t service = StartService(when);
        ASSERT_GT(service, 0);
        const bool runs = WaitForService();
        const std::string said = ReadText(Path(std::string(when) + ".err"));
        std::printf("two links, %s: %s\n", when, runs ? ("the service signs with " + signer()).c_str() : said.c_str());
        EXPECT_FALSE(runs);
        EXPECT_EQ(Stop(service), 1) << said;
        EXPECT_NE(said.find("KestrinClient: the key store \"" + data + "/kestrin/keystore.db\": " + line),
                  std::string::npos)
            << said;
    }

    // While the service runs, started with ~/data -> ~/real: each change is
    // waited for until the identity expected signs or, where the path must
    // be refused, until none signs and the service's trace has the refusal
    // once more (or the spare store's identity signs, which it must not).
    ASSERT_TRUE(userPoints(real));
    const pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    ASSERT_EQ(signer(), "ec");
    struct Step {
        const char* change;
        std::function<bool()> make;
        const char* signs;  // nullptr: refused
    };
    const Step steps[] = {
        {"the user points ~/data at l2, which leads to the spare store", [&] { return userPoints(l2); }, nullptr},
        {"the user points ~/data at ~/real again", [&] { return userPoints(real); }, "ec"},
        {"the other user points l2 at ~/real, the user ~/data at l2", [&] { return theyPoint(real) && userPoints(l2); },
         nullptr},
        {"the other user points l2 at the spare store", [&] { return theyPoint(m_home + "/spare"); }, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        const size_t refusals = TraceLines(Path("trace"), service, line);
        ASSERT_TRUE(step.make());
        std::string now;
        ASSERT_TRUE(WaitFor(
            [&] {
                now = signer();
                return step.signs != nullptr
                           ? now == step.signs
                           : now == "spare" || (now == "none" && TraceLines(Path("trace"), service, line) > refusals);
            },
            kPatience));
        std::printf("two links, while the service runs, %s: %s\n", step.change,
                    now == "none" ? "refused, nothing signs" : ("the service signs with " + now).c_str());
        ASSERT_EQ(now, step.signs != nullptr ? step.signs : "none");
    }
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// The user's runtime folder a link to a private folder of the user's own:
// the service makes its socket through the link, as the data folder's path
// is followed, and a client program finds it there; the shared temporary
// folder is not used.
TEST_F(EndToEnd, ARuntimeFolderThroughALinkIsFollowedByServiceAndClient)
{
    const std::string real = Path("runtime");
    const std::string link = m_home + "/runtime-link";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", link.c_str(), 1), 0);
    const std::string name = "/kestrin/org.kestrin.client." + std::to_string(getuid());
    m_socket = link + name;
    const std::string shared =
        "/tmp/kestrin-" + std::to_string(getuid()) + "/org.kestrin.client." + std::to_string(getuid());
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    // Until it answers at either place, or ends.
    ASSERT_TRUE(
        WaitFor([&] { return Handshake() == service || Handshake(shared) == service || Ended(service); }, kPatience));
    ASSERT_EQ(Handshake(), service) << "not at " << m_socket << (Handshake(shared) == service ? ", at " + shared : "")
                                    << "\n"
                                    << ReadText(Path("service.err"));
    struct stat info {};
    ASSERT_EQ(lstat((real + name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")}), (Lines {"ok pse", "ok own", "ok sign"}));
    EXPECT_TRUE(Verifies(m_ec, Path("data.bin"), Path("ec.sig")));
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
    EXPECT_EQ(ReadText(Path("service.err")), "");
}

// A settings file made unreadable by its mode, and mended by its mode
// alone while the service runs: the service said it does not use it, and
// uses it from then on (its trace level: lines of the service's own). Root
// reads every file: the service then runs without the capabilities to.
TEST_F(EndToEnd, ASettingsFileMendedByItsModeIsTakenUp)
{
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(1, Path("trace")));
    const std::string settings = m_home + "/config/kestrin/settings.plist";
    ASSERT_EQ(chmod(settings.c_str(), 0), 0);
    std::vector<std::string> under;
    if (geteuid() == 0)
        under = {"setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"};
    const pid_t service = StartService("service", {}, {}, under);
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    const Lines signedLines {"ok pse", "ok own", "ok sign"};
    const std::string own = "[" + std::to_string(service) + "] ";
    ASSERT_EQ(Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")}), signedLines);
    EXPECT_NE(ReadText(Path("service.err"))
                  .find("the settings file " + settings
                        + " cannot be read (permission denied); its settings are not used until it is mended"),
              std::string::npos)
        << ReadText(Path("service.err"));
    EXPECT_EQ(ReadText(Path("trace/qevcrypto.trc")).find(own), std::string::npos);

    ASSERT_EQ(chmod(settings.c_str(), 0600), 0);
    const bool traced = WaitFor(
        [&] {
            return Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")}) == signedLines
                   && ReadText(Path("trace/qevcrypto.trc")).find(own) != std::string::npos;
        },
        std::chrono::seconds(30));
    std::printf("mended by its mode: the service %s its settings\n", traced ? "uses" : "does not use");
    EXPECT_TRUE(traced) << ReadText(Path("service.err"));
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

TEST_F(EndToEnd, ASecondSignatureAfterTheServiceRestartedReconnects)
{
    pid_t first = StartService("first");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("first.err"));

    ChildProcess client;
    ASSERT_TRUE(client.Start({m_tests + "/e2e_sign", m_rsa.der(), "sign", "rsa", Path("data.bin"), Path("one.sig"),
                              "wait", Path("go"), "sign", "rsa", Path("data.bin"), Path("two.sig")},
                             {}));
    std::string line;
    for (const char* expected : {"ok pse", "ok own", "ok sign"}) {
        ASSERT_TRUE(client.ReadLine(line, 60));
        EXPECT_EQ(line, expected);
    }
    Stop(first);
    pid_t second = StartService("second");
    ASSERT_GT(second, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("second.err"));
    std::ofstream(Path("go")) << "";
    ASSERT_TRUE(client.ReadLine(line, 60));
    EXPECT_EQ(line, "ok sign");
    EXPECT_TRUE(Verifies(m_rsa, Path("data.bin"), Path("one.sig")));
    EXPECT_TRUE(Verifies(m_rsa, Path("data.bin"), Path("two.sig")));
}

// A stop signal that comes while a client signs ends the service in order:
// the signature in flight and the session end, the status is 0.
TEST_F(EndToEnd, AStopDuringSignaturesEndsInOrder)
{
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    std::vector<std::string> args {m_tests + "/e2e_sign", m_rsa.der()};
    for (int i = 0; i < 2000; ++i)
        args.insert(args.end(), {"sign", "rsa", Path("data.bin"), Path("loop.sig")});
    ChildProcess client;
    ASSERT_TRUE(client.Start(args, {}));
    std::string line;
    for (const char* expected : {"ok pse", "ok own", "ok sign", "ok sign"}) {
        ASSERT_TRUE(client.ReadLine(line, 60));
        ASSERT_EQ(line, expected);
    }
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
    // The client ends too; a service its next call started is stopped with the others.
    while (client.ReadLine(line, 60)) {
    }
    StopServicesOfThisHome();
}

// A service that refuses its start (another serves the user's socket) ends
// the wait for it at once, with its reason in its output, however long
// the wait would last for a service that starts slowly.
TEST_F(EndToEnd, TheWaitForAServiceThatRefusedItsStartEndsAtOnce)
{
    pid_t first = StartService("first");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("first.err"));
    pid_t second = StartService("second");
    ASSERT_GT(second, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitForService());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(ReadText(Path("second.err")).find("already runs"), std::string::npos) << ReadText(Path("second.err"));
    EXPECT_EQ(Stop(second), 1);
    EXPECT_EQ(Stop(first), 0) << ReadText(Path("first.err"));
}

// A session whose socket folder is not the running service's (no
// XDG_RUNTIME_DIR, as under "su -" and cron, or one that names another
// user's folder, or another folder of the user's): its client program is
// served by the running service, and a KestrinClient started there is
// refused with a line that says where that service runs. One service runs
// throughout, and the identity kept under the system's own name stays in
// the key store. The user is one of this run alone, so that the shared
// temporary folder's /tmp/kestrin-<uid> is this run's too.
TEST_F(EndToEnd, ASessionWithAnotherSocketFolderUsesTheRunningServiceAndLeavesItsIdentities)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root, to run as a user of this run alone";
    const uid_t uid = 70000 + static_cast<uid_t>(getpid() % 20000);
    const std::string id = std::to_string(uid);
    const std::string home = Path("user");
    const std::string fallback = "/tmp/kestrin-" + id;
    ASSERT_EQ(chmod(m_folder.path().c_str(), 0755), 0);
    for (const std::string& folder : {home, home + "/run", home + "/run2", home + "/data", home + "/config"}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), uid, uid), 0);
    }
    ASSERT_TRUE(MakeEnrolled(home + "/fieldwork.p12"));
    ASSERT_TRUE(Shell("cp '" + m_ec.der() + "' '" + m_ec.p12() + "' '" + Path("password") + "' '" + Path("data.bin")
                      + "' '" + home + "/' && chown -R " + id + ":" + id + " '" + home + "'"));
    // Every service of the user ends with the test, and the fallback folder goes.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup {[&] {
        for (pid_t pid : kestrin::testsupport::ProcessesOf(ServiceProgram(), "HOME=" + home))
            Stop(pid);
        std::error_code ignored;
        std::filesystem::remove_all(fallback, ignored);
    }};
    // The user's programs, in a session whose XDG_RUNTIME_DIR is `runtime`
    // (empty: unset).
    const auto as = [&](const std::string& runtime) {
        std::vector<std::string> words = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "env"};
        if (runtime.empty())
            words.insert(words.end(), {"-u", "XDG_RUNTIME_DIR"});
        else
            words.push_back("XDG_RUNTIME_DIR=" + runtime);
        words.insert(words.end(), {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                   "XDG_CONFIG_HOME=" + home + "/config", "XDG_STATE_HOME=" + home + "/state"});
        return words;
    };
    const auto run = [&](const std::string& runtime, const std::vector<std::string>& program) {
        std::vector<std::string> words = as(runtime);
        words.insert(words.end(), program.begin(), program.end());
        std::string output;
        RunProgram(words, {}, &output);
        return output;
    };
    const std::string tool = m_tests + "/../bin/kestrin-keystore";
    const auto signs = [&](const std::string& runtime) {
        return run(runtime,
                   {m_tests + "/e2e_sign", home + "/ec.der", "sign", "ec", home + "/data.bin", home + "/ec.sig"});
    };
    const std::string own = home + "/run";
    const std::string socket = own + "/kestrin/org.kestrin.client." + id;
    ASSERT_EQ(run(own, {tool, "import", home + "/ec.p12", "--password-file", home + "/password"}).rfind("imported ", 0),
              0u);
    const pid_t service = StartService("service", {}, {}, as(own));
    ASSERT_GT(service, 0);
    const std::string served = "ok pse\nok own\nok sign\n";
    // A client that came before the socket would start a service itself.
    struct stat info {};
    ASSERT_TRUE(WaitFor([&] { return Ended(service) || lstat(socket.c_str(), &info) == 0; }, kPatience));
    ASSERT_FALSE(Ended(service)) << ReadText(Path("service.err"));
    // Started whole once it signs: its start's clean-up is behind it.
    ASSERT_EQ(signs(own), served) << ReadText(Path("service.err"));
    // What the service enrolled for a profile is kept under the system's own
    // name, which the tool refuses: put in through the store, as the service does.
    run(own, {m_tests + "/zelkpse_keystore_child", "import", home + "/fieldwork.p12"});
    ASSERT_NE(run(own, {tool, "list"}).find("QEV Kestrin (Fieldwork)"), std::string::npos);

    const std::string refusal =
        "KestrinClient: a Kestrin service already runs for this user without windows (process id "
        + std::to_string(service) + "); use that one, or stop it first with \"kill " + std::to_string(service)
        + "\"; its socket is " + socket + "\n";
    struct Session {
        const char* name;
        std::string runtime;
    };
    for (const Session& session :
         {Session {"no XDG_RUNTIME_DIR", ""}, Session {"XDG_RUNTIME_DIR naming another user's folder", m_home + "/run"},
          Session {"XDG_RUNTIME_DIR naming another folder of the user", home + "/run2"}}) {
        SCOPED_TRACE(session.name);
        const std::string client = signs(session.runtime);
        const pid_t second = StartService("second", {}, {}, as(session.runtime));
        ASSERT_GT(second, 0);
        const bool ended = WaitFor([&] { return Ended(second); }, std::chrono::seconds(60));
        const std::vector<pid_t> services = kestrin::testsupport::ProcessesOf(ServiceProgram(), "HOME=" + home);
        const bool kept = run(own, {tool, "list"}).find("QEV Kestrin (Fieldwork)") != std::string::npos;
        std::string said = client;
        std::replace(said.begin(), said.end(), '\n', ' ');
        std::printf("%s: %zu service(s) of the user, the identity %s, the client got \"%s\", a second start %s\n",
                    session.name, services.size(), kept ? "kept" : "gone", said.c_str(),
                    ended ? "was refused" : "runs");
        EXPECT_EQ(client, served);
        EXPECT_TRUE(ended);
        EXPECT_EQ(Stop(second), 1);
        EXPECT_EQ(ReadText(Path("second.err")), refusal);
        EXPECT_EQ(services, std::vector<pid_t> {service});
        EXPECT_TRUE(kept);
        for (pid_t pid : services)
            if (pid != service)
                Stop(pid);
        ASSERT_FALSE(Ended(service)) << ReadText(Path("service.err"));
    }
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// Of two services that come to claim one key store, the later one gives way,
// and its stop removes the identities kept under the system's own name only
// from a key store it holds: where a user data folder that a service of
// another session's socket claimed first is put in place of the one the
// desktop claimed, the desktop gives way and what that service keeps stays.
TEST_F(EndToEnd, TheQuitLeavesTheIdentitiesOfAKeyStoreAnotherServiceHolds)
{
    const std::string data = m_home + "/data";
    const std::string claimed = m_home + "/data2";
    const std::string other = m_home + "/run2";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(claimed.c_str(), 0700), 0);
    const pid_t second = StartService("second", {}, {{"XDG_RUNTIME_DIR", other}, {"XDG_DATA_HOME", claimed}});
    ASSERT_GT(second, 0);
    const std::string socket = other + "/kestrin/org.kestrin.client." + std::to_string(getuid());
    ASSERT_TRUE(WaitFor([&] { return Ended(second) || Handshake(socket) == second; }, kPatience));
    ASSERT_FALSE(Ended(second)) << ReadText(Path("second.err"));
    ASSERT_TRUE(MakeEnrolled(Path("fieldwork.p12")));
    std::string out;
    // The system's own name, which the tool refuses: put in as that service does.
    ASSERT_EQ(RunProgram({m_tests + "/zelkpse_keystore_child", "import", Path("fieldwork.p12")},
                         {{"XDG_DATA_HOME", claimed}}, &out),
              0)
        << out;
    const pid_t desktop =
        StartService("desktop", {{"KESTRIN_PROMPTS_FILE", Path("prompts")}, {"KESTRIN_PROMPT_ANSWER", "cancel"}});
    ASSERT_GT(desktop, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("desktop.err"));
    ASSERT_EQ(rename(data.c_str(), (data + ".old").c_str()), 0);
    ASSERT_EQ(rename(claimed.c_str(), data.c_str()), 0);
    // The desktop's claim follows the folder put in place of its own; the
    // service that claimed it first keeps it.
    EXPECT_TRUE(WaitFor([&] { return Ended(desktop); }, kPatience))
        << "the desktop's service did not give way: " << ReadText(Path("desktop.err"));
    EXPECT_EQ(Stop(desktop), 0) << ReadText(Path("desktop.err"));
    out.clear();
    ASSERT_EQ(RunProgram({m_tests + "/../bin/kestrin-keystore", "list"}, {}, &out), 0);
    const bool kept = out.find("QEV Kestrin (Fieldwork)") != std::string::npos;
    std::printf("the other service's identity after the desktop gave way: %s\n", kept ? "kept" : "gone");
    EXPECT_TRUE(kept) << out;
    EXPECT_FALSE(Ended(second)) << ReadText(Path("second.err"));
    EXPECT_EQ(Stop(second), 0) << ReadText(Path("second.err"));
}

TEST_F(EndToEnd, TheFirstCallStartsTheServiceWhenNoneRuns)
{
    // A client program on a machine without a display, where the service it
    // starts runs headless.
    unsetenv("QT_QPA_PLATFORM");
    ASSERT_LT(Handshake(), 0);
    // Open in this process for every program it runs: the client inherits
    // it, the service the client starts must not hold it.
    int inherited[2] = {-1, -1};
    ASSERT_EQ(pipe(inherited), 0);
    Lines first = Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")});
    // The client waits for the service it started, however long its start
    // takes on a loaded machine.
    ASSERT_TRUE(WaitForService()) << testing::PrintToString(first);
    // The service started beside the libraries is no child of this process:
    // it is stopped by the process id its socket reports.
    pid_t started = Handshake();
    ASSERT_GT(started, 0);
    m_services.push_back(started);
    struct stat pipeInfo {};
    ASSERT_EQ(fstat(inherited[0], &pipeInfo), 0);
    const std::string pipeName = "pipe:[" + std::to_string(pipeInfo.st_ino) + "]";
    close(inherited[0]);
    close(inherited[1]);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(started) + "/fd", error))
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), error).string(), pipeName) << entry.path();
    EXPECT_EQ(first, (Lines {"ok pse", "ok own", "ok sign"}));
    EXPECT_TRUE(Verifies(m_ec, Path("data.bin"), Path("ec.sig")));
    // It runs without a terminal: a second start names only what stops it.
    pid_t second = StartService("second");
    ASSERT_GT(second, 0);
    ASSERT_TRUE(WaitFor([&] { return Ended(second); }, std::chrono::seconds(60)));
    EXPECT_EQ(Stop(second), 1);
    EXPECT_EQ(ReadText(Path("second.err")), "KestrinClient: a Kestrin service already runs for this user without "
                                            "windows (process id "
                                                + std::to_string(started)
                                                + "); use that one, or stop it first with \"kill "
                                                + std::to_string(started) + "\"; its socket is " + m_socket + "\n");
}

// Settings with two profiles beside the key store's two identities: the
// slot list of a client whose request starts the service, often the only
// list it takes, names each of the four once, on an idle machine and on two
// cores kept busy, where the service's start is slow.
TEST_F(EndToEnd, TheFirstSlotListOfAServiceAClientStartedHoldsEveryIdentityAndProfile)
{
    const std::string settings = m_home + "/config/kestrin";
    ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
    std::ofstream(settings + "/settings.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>profiles</key><dict>"
           "<key>alpha</key><dict><key>enrollURL0</key><string>https://ca.example.com/</string></dict>"
           "<key>beta</key><dict><key>enrollURL0</key><string>https://ca2.example.com/</string></dict>"
           "</dict></dict></plist>";
    constexpr int kRounds = 5;
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "two busy cores" : "idle");
        std::unique_ptr<kestrin::testsupport::BusyCores> cores;
        if (busy)
            cores = std::make_unique<kestrin::testsupport::BusyCores>(16);
        int whole = 0;
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_LT(Handshake(), 0);
            const Lines lines = Client(m_rsa, {"slots"});
            // A reader's card of a card test may come or go meanwhile.
            Lines slots;
            for (const std::string& line : lines)
                if (line.rfind("slot ", 0) == 0 && line.rfind("slot secpcsc:", 0) != 0)
                    slots.push_back(line);
            std::sort(slots.begin(), slots.end());
            const bool once = std::adjacent_find(slots.begin(), slots.end()) == slots.end();
            const auto named = [&](const std::string& prefix) {
                return std::count_if(slots.begin(), slots.end(),
                                     [&](const std::string& slot) { return slot.rfind(prefix, 0) == 0; });
            };
            const bool complete = lines.size() >= 2 && lines.front() == "ok pse" && lines.back() == "ok slots"
                                  && slots.size() == 4 && once && named("slot tokkeychain:cert=") == 2
                                  && named("slot toksw:mem://kestrin/alpha") == 1
                                  && named("slot toksw:mem://kestrin/beta") == 1;
            whole += complete ? 1 : 0;
            EXPECT_TRUE(complete) << testing::PrintToString(lines);
            ASSERT_TRUE(WaitForService());
            const pid_t started = Handshake();
            ASSERT_GT(started, 0);
            m_services.push_back(started);
            EXPECT_EQ(Stop(started), -1);
        }
        std::printf("%s: %d of %d first lists whole\n", busy ? "two busy cores" : "idle", whole, kRounds);
    }
}

// A start slower than the second a client used to wait for it: the client
// waits for the service it started as long as that start runs, and its
// request is answered.
TEST_F(EndToEnd, AClientWaitsForTheServiceItStartedHoweverLongTheStartTakes)
{
    const std::string hold = Path("slow-start");
    std::ofstream(hold).close();
    const char* asan = std::getenv("ASAN_OPTIONS");
    ChildProcess client;
    ASSERT_TRUE(client.Start({m_tests + "/e2e_sign", m_rsa.der(), "slots"},
                             {{"LD_PRELOAD", KESTRIN_HOLD_PROBE},
                              {"KESTRIN_SLOW_START", hold},
                              {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}}));
    ASSERT_TRUE(WaitFor([&] { return access((hold + ".held").c_str(), F_OK) == 0; }, kPatience));
    // Held for longer than that second, however slowly the client runs.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    unlink(hold.c_str());
    Lines lines;
    for (std::string line; client.ReadLine(line, 300);)
        lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ok slots") << testing::PrintToString(lines);
    ASSERT_TRUE(WaitForService());
    const pid_t started = Handshake();
    ASSERT_GT(started, 0);
    m_services.push_back(started);
    EXPECT_EQ(Stop(started), -1);
}

// The crypto library's own "pse.zip" lists no slots of its own: once it
// exists a client still sees the key store's slots that the service's reader
// manager holds, as before.
TEST_F(EndToEnd, AClientListsTheKeyStoresSlotsWithAndWithoutThePSEFile)
{
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));

    // The key store's identities, and the slots of any pcscd reader the
    // service watches. The service adds the identities' slots one by one
    // after its start: the listing is taken once both are there. A reader's
    // card may still come or go after a card test: the readers' slots are
    // left out of the comparison.
    const auto withoutReaders = [](Lines lines) {
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.rfind("slot secpcsc:", 0) == 0; }),
                    lines.end());
        return lines;
    };
    const auto keychainSlots = [](const Lines& lines) {
        size_t keychain = 0;
        for (size_t i = 1; i + 1 < lines.size(); ++i)
            keychain += lines[i].rfind("slot tokkeychain:", 0) == 0 ? 1 : 0;
        return keychain;
    };
    Lines before;
    EXPECT_TRUE(WaitFor(
        [&] {
            before = Client(m_rsa, {"slots"});
            return keychainSlots(before) == 2;
        },
        std::chrono::seconds(60)))
        << testing::PrintToString(before);
    ASSERT_GE(before.size(), 3u) << testing::PrintToString(before);
    EXPECT_EQ(before.front(), "ok pse");
    EXPECT_EQ(before.back(), "ok slots");
    for (size_t i = 1; i + 1 < before.size(); ++i)
        EXPECT_EQ(before[i].rfind("slot ", 0), 0u) << before[i];

    EXPECT_EQ(Client(m_rsa, {"initpse", "pse-password"}), (Lines {"ok pse", "ok initpse"}));
    struct stat file {};
    ASSERT_EQ(stat((m_home + "/data/kestrin/pse.zip").c_str(), &file), 0);
    EXPECT_EQ(withoutReaders(Client(m_rsa, {"slots"})), withoutReaders(before));
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// Settings whose only profile comes and goes, beside a key store with no
// identity, while a client lists its slots again and again: each list is
// answered whole, from an empty one on, and never fails for a slot that came
// or went while it was taken.
TEST_F(EndToEnd, SlotListsTakenWhileAProfileComesAndGoesAreEachWhole)
{
    std::string out;
    for (const Identity* identity : {&m_rsa, &m_ec})
        ASSERT_EQ(RunProgram({m_tests + "/../bin/kestrin-keystore", "delete", Fingerprint(*identity)}, {}, &out), 0)
            << out;
    const std::string settings = m_home + "/config/kestrin";
    ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
    const auto write = [&](bool profile) {
        const std::string next = settings + "/settings.plist.next";
        std::ofstream(next) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>profiles</key><dict>"
                            << (profile ? "<key>alpha</key><dict><key>enrollURL0</key>"
                                          "<string>https://ca.example.com/</string></dict>"
                                        : "")
                            << "</dict></dict></plist>";
        rename(next.c_str(), (settings + "/settings.plist").c_str());
    };
    write(false);
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    std::atomic<bool> done {false};
    std::atomic<int> changes {0};
    std::thread changing([&] {
        // Each change once the service has taken in the last.
        for (bool profile = true; !done; profile = !profile, ++changes) {
            write(profile);
            WaitFor(
                [&] {
                    const Lines seen = Client(m_rsa, {"slots"});
                    return done
                           || (std::find(seen.begin(), seen.end(), "slot toksw:mem://kestrin/alpha") != seen.end())
                                  == profile;
                },
                kPatience);
        }
    });
    // Four programs at once list a few hundred times each, again and again
    // until the profile came and went often enough.
    constexpr int kChanges = 8;
    constexpr int kListers = 4;
    constexpr int kBatch = 300;
    std::mutex linesLock;
    Lines lines;
    int lists = 0;
    std::vector<std::thread> listers;
    for (int i = 0; i < kListers; ++i)
        listers.emplace_back([&] {
            while (changes < kChanges) {
                const Lines more = Client(m_rsa, std::vector<std::string>(kBatch, "slots"));
                std::lock_guard<std::mutex> lock(linesLock);
                lines.insert(lines.end(), more.begin(), more.end());
                lists += kBatch;
            }
        });
    for (std::thread& lister : listers)
        lister.join();
    done = true;
    changing.join();
    const long whole = std::count(lines.begin(), lines.end(), "ok slots");
    const long withProfile = std::count(lines.begin(), lines.end(), "slot toksw:mem://kestrin/alpha");
    std::printf("%ld of %d lists whole (%ld with the profile) while it came and went %d times\n", whole, lists,
                withProfile, changes.load());
    EXPECT_EQ(whole, lists);
    for (const std::string& line : lines)
        EXPECT_TRUE(line == "ok pse" || line == "ok slots" || line.rfind("slot ", 0) == 0) << line;
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// A client that ends without cancelling its slot-event source, and one that
// is killed while it waits on its source: the service cancels each source
// when the client's session ends (its trace shows every cancel), and the
// thread that served the killed client's wait is free again, so the service
// stops in order.
TEST_F(EndToEnd, TheSlotEventSourcesOfEndedClientsAreCancelled)
{
    // The service's lines are read from a trace folder, by its process id.
    const std::string folder = m_home + "/trace";
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(1, folder));
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    auto traced = [&](const std::string& scope) {
        return TraceLinesIn(folder + "/qevcrypto.trc", service, "{ " + scope);
    };
    auto cancels = [&] { return traced("ZELKSlotEvents::cancel"); };

    EXPECT_EQ(Client(m_rsa, {"events", "leave"}), (Lines {"ok pse", "ok events", "waited 00000008"}));
    EXPECT_TRUE(WaitFor([&] { return cancels() == 1; }, std::chrono::seconds(60))) << cancels();
    const size_t waits = traced("ZELKSlotEvents::wait");

    ChildProcess client;
    ASSERT_TRUE(client.Start({m_tests + "/e2e_sign", m_rsa.der(), "events", "wait"}, {}));
    std::string line;
    for (const char* expected : {"ok pse", "ok events"}) {
        ASSERT_TRUE(client.ReadLine(line, 60));
        EXPECT_EQ(line, expected);
    }
    // Killed while its wait blocks in the service.
    EXPECT_TRUE(WaitFor([&] { return traced("ZELKSlotEvents::wait") == waits + 1; }, std::chrono::seconds(60)));
    ASSERT_EQ(kill(client.pid(), SIGKILL), 0);
    // Cancelled when the service sees the process gone, which ends the wait,
    // and again when the session then ends.
    EXPECT_TRUE(WaitFor([&] { return cancels() == 3; }, std::chrono::seconds(60))) << cancels();
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

TEST_F(EndToEnd, AClientProgramListsCertificatesAndHeadlessItsSignatureEndsCancelled)
{
    // A third identity whose key usage allows no signature.
    Identity encipher;
    ASSERT_TRUE(Shell("printf 'keyUsage=keyEncipherment\\n' > '" + Path("encipher.ext") + "'"));
    encipher.base = Path("encipher");
    ASSERT_TRUE(Shell("openssl req -new -newkey rsa:2048 -nodes -subj '/O=Kestrin Test/CN=encipher' -keyout '"
                      + encipher.base + ".key' -out '" + encipher.base + ".csr' && openssl x509 -req -in '"
                      + encipher.base + ".csr' -signkey '" + encipher.base + ".key' -days 30 -extfile '"
                      + Path("encipher.ext") + "' -out '" + encipher.base + ".pem' && openssl pkcs12 -export -in '"
                      + encipher.base + ".pem' -inkey '" + encipher.base + ".key' -passout pass:secret -out '"
                      + encipher.p12() + "'"));
    {
        std::unique_ptr<kestrin::keystore::KeyStore> store;
        ASSERT_EQ(kestrin::keystore::KeyStore::Open(kestrin::keystore::Options {}, &store), S_OK);
        std::ifstream in(encipher.p12(), std::ios::binary);
        std::vector<uint8_t> bytes {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        kestrin::keystore::Pkcs12Import imported;
        ASSERT_EQ(store->ImportPkcs12(bytes, "secret", &imported), S_OK);
    }
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));

    std::ofstream(Path("sign.json")) << R"({"operation": "sign"})";
    std::ofstream(Path("capital.json")) << R"({"operation": "SIGN"})";
    // The service adds the key store's identities one by one after its
    // start: the lists are compared once all three are there.
    std::string all;
    EXPECT_TRUE(WaitForProfiles({"CN=encipher", "CN=rsa", "CN=ec"}, &all)) << all;
    EXPECT_EQ(Client(m_rsa, {"control", "app:e2e", "kvc/getprofiles", Path("sign.json"), Path("sign.out"), "control",
                             "app:e2e", "kvc/getprofiles", Path("capital.json"), Path("capital.out")}),
              (Lines {"ok pse", "ok control", "ok control"}));
    const std::string signOnly = PythonReads(Path("sign.out"));
    EXPECT_EQ(all.rfind("0\n", 0), 0u) << all;
    for (const char* name : {"CN=rsa", "CN=ec", "CN=encipher"})
        EXPECT_NE(all.find(name), std::string::npos) << name << "\n" << all;
    EXPECT_NE(signOnly.find("CN=rsa"), std::string::npos) << signOnly;
    EXPECT_NE(signOnly.find("CN=ec"), std::string::npos) << signOnly;
    EXPECT_EQ(signOnly.find("CN=encipher"), std::string::npos) << signOnly;
    EXPECT_EQ(PythonReads(Path("capital.out")), all);

    ASSERT_TRUE(WriteSignRequest(all, "mzt.json")) << all;
    std::ofstream(Path("bad.json")) << R"({"input": "%%%"})";
    std::ofstream(Path("none.json")) << R"({"profile": "[reauth]no such token", "input": "AAAA"})";
    EXPECT_EQ(Client(m_rsa, {"control", "app:e2e", "mzt/sign", Path("mzt.json"),  Path("mzt.out"),
                             "control", "app:e2e", "mzt/sign", Path("bad.json"),  Path("bad.out"),
                             "control", "app:e2e", "mzt/sign", Path("none.json"), Path("none.out"),
                             "control", "app:e2e", "mzt/sign", Path("mzt.json"),  Path("again.out")}),
              (Lines {"ok pse", "ok control", "ok control", "ok control", "ok control"}));
    // Headless the question before the signature is asked as on the desktop
    // and gets the "no user" answer: cancelled, and nothing signed.
    EXPECT_EQ(PythonReads(Path("mzt.out"), Path("mzt.der")), kCancelled);
    EXPECT_NE(access(Path("mzt.der").c_str(), F_OK), 0);
    EXPECT_EQ(PythonReads(Path("bad.out")), "12|failed to decode input\n");
    // A signer the layer does not find: its code as the status and in the text.
    const std::string none = PythonReads(Path("none.out"));
    const std::string status = none.substr(0, none.find('|'));
    EXPECT_NE(status, "0") << none;
    EXPECT_EQ(none, status + "|failed with rc=" + status + "\n");
    // The failures ended their requests and their dialogs: the next one is
    // asked, and cancelled, again.
    EXPECT_EQ(PythonReads(Path("again.out"), Path("again.der")), kCancelled);
    EXPECT_NE(access(Path("again.der").c_str(), F_OK), 0);
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// Bad signing requests from several client processes at once, with the trace
// on (it changes the timing): each request gets its own answer, whatever
// runs beside it in the service.
TEST_F(EndToEnd, BadSigningRequestsOfSeveralClientsAtOnceAreEachAnswered)
{
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn());
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));

    std::ofstream(Path("bad.json")) << R"({"input": "%%%"})";
    constexpr int kClients = 8;
    constexpr int kRequests = 300;
    std::vector<std::vector<std::string>> outputs(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            std::vector<std::string> steps;
            for (int i = 0; i < kRequests; ++i)
                steps.insert(steps.end(), {"control", "app:e2e", "mzt/sign", Path("bad.json"),
                                           Path("bad" + std::to_string(c) + ".out")});
            outputs[c] = Client(m_rsa, steps);
        });
    for (std::thread& client : clients)
        client.join();

    Lines expected {"ok pse"};
    expected.insert(expected.end(), kRequests, "ok control");
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(outputs[c], expected) << "client " << c;
        EXPECT_EQ(PythonReads(Path("bad" + std::to_string(c) + ".out")), "12|failed to decode input\n");
    }
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// Bad signing requests of `clients` client processes at once, `requests`
// each over its connection, beside a local server's profile and a web
// adapter's and two client programs that sign: each request gets its own
// answer, and every signature is made and good.
void EndToEnd::BadRequestsBesideSigners(int clients, int requests)
{
    int port = 0;
    pid_t service = 0;
    ASSERT_NO_FATAL_FAILURE(StartServiceWithLocalServer(&port, &service));

    ChildProcess signers[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(signers[i].Start({m_tests + "/e2e_sign", m_rsa.der(), "signs", "rsa", Path("data.bin"),
                                      Path("s" + std::to_string(i) + ".sig"), Path("stop")},
                                     {}));
        std::string line;
        ASSERT_TRUE(signers[i].ReadLine(line, 60));
        ASSERT_EQ(line, "ok pse");
        ASSERT_TRUE(signers[i].ReadLine(line, 60));
        ASSERT_EQ(line, "ok own");
    }
    std::ofstream(Path("bad.json")) << R"({"input": "%%%"})";
    std::vector<Lines> outputs(clients);
    std::vector<std::thread> running;
    for (int c = 0; c < clients; ++c)
        running.emplace_back([&, c] {
            outputs[c] = Client(m_rsa, {"controls", std::to_string(requests), "app:x", "mzt/sign", Path("bad.json"),
                                        Path("bad" + std::to_string(c) + ".out")});
        });
    for (std::thread& client : running)
        client.join();
    std::ofstream(Path("stop")) << "";

    // The last answer of each client is the same text, which Python reads.
    EXPECT_EQ(PythonReads(Path("bad0.out")), "12|failed to decode input\n");
    for (int c = 0; c < clients; ++c) {
        EXPECT_EQ(outputs[c], (Lines {"ok pse", "ok controls"})) << "client " << c;
        EXPECT_EQ(ReadText(Path("bad" + std::to_string(c) + ".out")), ReadText(Path("bad0.out"))) << "client " << c;
    }
    for (int i = 0; i < 2; ++i) {
        std::string line;
        EXPECT_TRUE(signers[i].ReadLine(line, 60));
        EXPECT_EQ(line, "ok signs");
        EXPECT_TRUE(Verifies(m_rsa, Path("data.bin"), Path("s" + std::to_string(i) + ".sig")));
    }
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// Each request of many clients gets its own answer, none a text that
// another thread freed.
TEST_F(EndToEnd, BadSigningRequestsOfManyClientsBesideTheLocalServerAndSignersAreEachAnswered)
{
    BadRequestsBesideSigners(32, 300);
}

// More client processes than the service's socket once kept threads for (64):
// each connection has a thread of its own, and were the pool at its bound a
// connection at rest would be closed to make room and its client send again,
// so every request is answered and every signature made and good. The
// sanitizer's slower service gets as many clients with fewer requests each.
TEST_F(EndToEnd, RequestsOfMoreClientsThanPoolThreadsBesideSignersAreEachAnswered)
{
#if defined(__SANITIZE_ADDRESS__)
    BadRequestsBesideSigners(72, 40);
#else
    BadRequestsBesideSigners(72, 250);
#endif
}

// More HTTPS clients at once than the local server once kept threads (64), as
// a browser's page would send them, a new connection for each request, all
// clients starting each round together: Python's TLS client counts the
// requests answered with HTTP 200 and the decode failure's status, and each
// one is.
TEST_F(EndToEnd, MoreHttpsClientsThanPoolThreadsAreEachAnswered)
{
    int port = 0;
    pid_t service = 0;
    ASSERT_NO_FATAL_FAILURE(StartServiceWithLocalServer(&port, &service));

    constexpr int kClients = 100;
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kRequests = 3;
#else
    constexpr int kRequests = 10;
#endif
    const std::string script = "import http.client, json, ssl, sys, threading\n"
                               "port, ca, clients, requests = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), "
                               "int(sys.argv[4])\n"
                               "context = ssl.create_default_context(cafile=ca)\n"
                               "lock = threading.Lock()\n"
                               "answered, failures = [0], []\n"
                               "start = threading.Barrier(clients)\n"
                               "def client():\n"
                               "    for _ in range(requests):\n"
                               "        start.wait()\n"
                               "        try:\n"
                               "            c = http.client.HTTPSConnection('localhost', port, context=context, "
                               "timeout=300)\n"
                               "            c.request('POST', '/mzt/sign', body='{\"input\": \"%%%\"}', headers={"
                               "'Origin': 'https://portal.example.com', 'Content-Type': 'application/json'})\n"
                               "            r = c.getresponse()\n"
                               "            body = r.read()\n"
                               "            c.close()\n"
                               "            good = r.status == 200 and json.loads(body).get('status') == 12\n"
                               "            what = '' if good else '%d %r' % (r.status, body[:200])\n"
                               "        except Exception as e:\n"
                               "            good, what = False, repr(e)\n"
                               "        with lock:\n"
                               "            answered[0] += good\n"
                               "            if not good:\n"
                               "                failures.append(what)\n"
                               "threads = [threading.Thread(target=client) for _ in range(clients)]\n"
                               "for t in threads: t.start()\n"
                               "for t in threads: t.join()\n"
                               "print('answered %d of %d' % (answered[0], clients * requests))\n"
                               "for f in failures[:3]: print(f)\n";
    std::string output;
    EXPECT_EQ(RunProgram({"python3", "-c", script, std::to_string(port), Path("server.pem"), std::to_string(kClients),
                          std::to_string(kRequests)},
                         {}, &output),
              0);
    const std::string all = std::to_string(kClients * kRequests);
    EXPECT_EQ(output, "answered " + all + " of " + all + "\n");
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// The service's threads and resident memory (kB), from its status file.
struct ServiceLoad {
    long threads = -1;
    long residentKb = -1;
};

ServiceLoad LoadOf(pid_t pid)
{
    ServiceLoad load;
    std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0)
            load.threads = std::stol(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0)
            load.residentKb = std::stol(line.substr(6));
    }
    return load;
}

// A client program signs while `hold` holds the service's connections; the
// seconds until its answer, -1 when none came within a minute.
double TimedSignature(const std::string& program, const std::string& der, const std::string& data,
                      const std::string& signature, Lines* lines)
{
    ChildProcess signer;
    const auto start = std::chrono::steady_clock::now();
    if (!signer.Start({program, der, "sign", "rsa", data, signature}, {}))
        return -1;
    std::string line;
    while (lines->size() < 3 && signer.ReadLine(line, 60))
        lines->push_back(line);
    if (lines->size() < 3)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Client programs that wait for slot events each hold a call in the service
// for as long as they wait, as many as a browser's tabs and the user's
// programs may: a signature asked for beside them is answered at once.
TEST_F(EndToEnd, ClientsWaitingForSlotEventsHoldUpNoSignature)
{
    const std::string folder = m_home + "/trace";
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(1, folder));
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    const auto waits = [&] { return TraceLinesIn(folder + "/qevcrypto.trc", service, "{ ZELKSlotEvents::wait"); };
    for (const int count : {64, 100}) {
        SCOPED_TRACE(count);
        const size_t before = waits();
        std::vector<std::unique_ptr<ChildProcess>> waiters;
        for (int i = 0; i < count; ++i) {
            waiters.push_back(std::make_unique<ChildProcess>());
            ASSERT_TRUE(waiters.back()->Start({m_tests + "/e2e_sign", m_rsa.der(), "events", "wait"}, {}));
        }
        for (auto& waiter : waiters) {
            std::string line;
            for (const char* expected : {"ok pse", "ok events"}) {
                ASSERT_TRUE(waiter->ReadLine(line, 120));
                ASSERT_EQ(line, expected);
            }
        }
        // Every wait has reached the service and blocks there.
        ASSERT_TRUE(WaitFor([&] { return waits() >= before + count; }, std::chrono::seconds(120))) << waits() - before;
        Lines lines;
        const double seconds =
            TimedSignature(m_tests + "/e2e_sign", m_rsa.der(), Path("data.bin"), Path("s.sig"), &lines);
        const ServiceLoad load = LoadOf(service);
        std::printf("%d slot-event waiters: signature answered in %.2f s; service %ld threads, %ld kB resident\n",
                    count, seconds, load.threads, load.residentKb);
        EXPECT_EQ(lines, (Lines {"ok pse", "ok own", "ok sign"}));
        EXPECT_TRUE(Verifies(m_rsa, Path("data.bin"), Path("s.sig")));
        for (auto& waiter : waiters)
            waiter->Stop();
    }
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// Client programs waiting for slot events, `count` of them, each past its
// "ok events" (or refused before it); false when one said nothing in time.
// `steps` are the waiter's: a slot-event source of the crypto library's own
// by default, or the PSE's slot events ("watch", "event").
bool StartWaiters(const std::string& program, const std::string& der, int count,
                  std::vector<std::unique_ptr<ChildProcess>>* waiters, const std::vector<std::string>& under = {},
                  const std::vector<std::string>& steps = {"events", "wait"})
{
    // Without the sanitizer's leak check at their exit: a hundred of them at
    // once, when a stop ends their waits, take the machine from the service.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::map<std::string, std::string> env = {
        {"ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0"}};
    for (int i = 0; i < count; ++i) {
        waiters->push_back(std::make_unique<ChildProcess>());
        std::vector<std::string> args = under;
        args.insert(args.end(), {program, der});
        args.insert(args.end(), steps.begin(), steps.end());
        if (!waiters->back()->Start(args, env))
            return false;
    }
    for (auto& waiter : *waiters) {
        std::string line;
        for (int n = 0; n < 2 && line.rfind("failed", 0) != 0; ++n)
            if (!waiter->ReadLine(line, 120))
                return false;
    }
    return true;
}

// With 256 open files the service runs at most 64 threads per socket; 80
// client programs wait for slot events, each holding a thread while it
// waits. A new client is answered within seconds, or refused with its line
// in the trace, never left waiting for an answer. A refused client learns
// why: its call fails as refused by a busy service, and its trace says so.
TEST_F(EndToEnd, BesideMoreSlotEventWaitersThanThreadsANewcomerIsAnsweredOrRefused)
{
    const std::string folder = m_home + "/trace";
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(1, folder));
    // As "ulimit -n 256" leaves it: the soft and the hard limit.
    pid_t service = StartService("service", {}, {}, {"prlimit", "--nofile=256:256", "--"});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    std::vector<std::unique_ptr<ChildProcess>> waiters;
    ASSERT_TRUE(StartWaiters(m_tests + "/e2e_sign", m_rsa.der(), 80, &waiters));
    // As many waits as threads have reached the service and block there.
    ASSERT_TRUE(WaitFor([&] { return TraceLines(folder, service, "{ ZELKSlotEvents::wait") >= 60; },
                        std::chrono::seconds(120)));
    // Until the client's last line: the signature, or the call that failed.
    Lines lines;
    ChildProcess signer;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(signer.Start({m_tests + "/e2e_sign", m_rsa.der(), "sign", "rsa", Path("data.bin"), Path("s.sig")}, {}));
    for (std::string line; lines.size() < 3 && signer.ReadLine(line, 60);) {
        lines.push_back(line);
        if (line.rfind("failed", 0) == 0)
            break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t refused = TraceLines(folder, service, "new connection refused");
    const std::string why = "the service refused this connection: every one of its threads serves a request that lasts";
    const size_t told = TraceLines(folder, 0, why);
    std::printf("80 slot-event waiters at a bound of 64 threads: the newcomer had its answer in %.2f s (%s); %zu "
                "connections refused, %zu clients told why\n",
                seconds, lines.empty() ? "none" : lines.back().c_str(), refused, told);
    EXPECT_LT(seconds, 30);
    const bool signedIt = lines == Lines {"ok pse", "ok own", "ok sign"};
    EXPECT_TRUE(signedIt || (!lines.empty() && lines.back().rfind("failed", 0) == 0 && refused > 0))
        << testing::PrintToString(lines);
    // Programs that were refused learned why. (Whether any are depends on
    // how many waits hold a thread at once.)
    EXPECT_EQ(refused > 0, told > 0) << refused << " refused, " << told << " told";
    if (!signedIt) {
        EXPECT_EQ(lines.back().substr(lines.back().rfind(' ') + 1), "800706bb") << lines.back();
        EXPECT_EQ(TraceLines(folder, signer.pid(), why), 1u);
    }
    for (auto& waiter : waiters)
        waiter->Stop();
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// A stop while 100 client programs wait for slot events ends the service at
// once, whatever the clients do when their waits end.
TEST_F(EndToEnd, AStopBesideClientsWaitingForSlotEventsEndsAtOnce)
{
    const std::string folder = m_home + "/trace";
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(1, folder));
    const auto timedStop = [&](pid_t pid, int* status) {
        const auto start = std::chrono::steady_clock::now();
        *status = Stop(pid);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // A stop with no client, as this machine runs it now (a sanitizer's
    // build, a busy machine): what the stop beside the waiters is held to.
    pid_t service = StartService("quiet");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("quiet.err"));
    int status = -1;
    const double quiet = timedStop(service, &status);
    EXPECT_EQ(status, 0) << ReadText(Path("quiet.err"));

    service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    std::vector<std::unique_ptr<ChildProcess>> waiters;
    ASSERT_TRUE(StartWaiters(m_tests + "/e2e_sign", m_rsa.der(), 100, &waiters));
    ASSERT_TRUE(WaitFor([&] { return TraceLines(folder, service, "{ ZELKSlotEvents::wait") >= 100; },
                        std::chrono::seconds(120)));
    const double seconds = timedStop(service, &status);
    std::printf("a stop beside 100 slot-event waiters took %.2f s, one beside none %.2f s\n", seconds, quiet);
    EXPECT_EQ(status, 0) << ReadText(Path("service.err"));
    // About a second where a stop alone takes a tenth (a stop that waited
    // for its clients took 7 to 26 s), and room for a machine that is busy;
    // more in a sanitizer's build, where the clients' own ends cost the most.
#if defined(__SANITIZE_ADDRESS__)
    constexpr double kRoom = 40;
#else
    constexpr double kRoom = 20;
#endif
    EXPECT_LT(seconds, std::max(3.0, kRoom * quiet));
    for (auto& waiter : waiters)
        waiter->Stop();
    // A client whose call found no service started one, which may not answer
    // yet: it is stopped too.
    StopServicesOfThisHome();
}

// A stop beside 100 waiting clients, held still or going on as their waits
// end, with no system log, one that reads at once and one that reads slowly (a
// flooded or busy log daemon, whose queue then fills), where the service and
// its client programs all log their trace lines. Live clients connect again as
// their connections end, and one that finds no service starts one: a client
// that did not wait for the stopping service's end would start a service
// beside it, which could only be refused while it holds its claim, and a
// hundred of them leave it no processor time. So no client starts a service
// while the stopping one runs, and once it ended one service serves the live
// clients. The stop's time is bounded only by the patience of Stop, against a
// stop that hangs: a busy machine makes it anything from a tenth of a second
// to a minute (a sanitizer's build at a load of 300). The log is a
// socket of this test's own at /dev/log, in a mount namespace that the service
// and its clients share; without a log, /dev/log is no socket there.
TEST_F(EndToEnd, AStopBesideLiveClientsEndsAsOneBesideClientsHeldStill)
{
    if (!Shell("unshare -m true") || !Shell("command -v nsenter && command -v python3"))
        GTEST_SKIP() << "no mount namespace or nsenter or python3 here";
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(1, m_home + "/trace"));
    const std::string slowly = Path("slowly");
    const std::string logged = Path("syslog.txt");
    ChildProcess log;
    std::vector<std::string> inside;
    ASSERT_TRUE(kestrin::testsupport::StartSystemLog(log, m_folder.path(), logged, slowly, &inside));
    std::vector<std::string> noLog = inside;
    for (const char* word : {"unshare", "-m", "sh", "-c", "mount --bind /dev/null /dev/log && exec \"$0\" \"$@\""})
        noLog.push_back(word);

    enum class Log { none, fast, slow };
    struct Stopped {
        double seconds = 0;
        // Services that clients started while the stopping one still ran:
        // their process ids and parents.
        std::map<pid_t, pid_t> beside;
        std::string Seen() const
        {
            std::string text;
            for (const auto& [pid, parent] : beside)
                text += " " + std::to_string(pid) + " (child of " + std::to_string(parent) + ")";
            return text;
        }
    };
    // 100 waiters, live or held still at the stop.
    const auto stopBeside = [&](const std::string& name, bool live, Log mode, Stopped* stopped) {
        if (mode == Log::slow)
            std::ofstream {slowly};
        else
            std::remove(slowly.c_str());
        const std::vector<std::string>& under = mode == Log::none ? noLog : inside;
        const pid_t service = StartService(name, {}, {}, under);
        ASSERT_GT(service, 0);
        ASSERT_TRUE(WaitForService()) << ReadText(Path(name + ".err"));
        const size_t before = TraceLines(m_home + "/trace", service, "{ ZELKSlotEvents::wait");
        std::vector<std::unique_ptr<ChildProcess>> waiters;
        ASSERT_TRUE(StartWaiters(m_tests + "/e2e_sign", m_rsa.der(), 100, &waiters, under, {"watch", "event"}));
        ASSERT_TRUE(
            WaitFor([&] { return TraceLines(m_home + "/trace", service, "{ ZELKSlotEvents::wait") >= before + 100; },
                    std::chrono::seconds(120)));
        for (auto& waiter : waiters)
            if (!live)
                kill(waiter->pid(), SIGSTOP);
        // Every service of this home that a look at the processes finds
        // while the stopping one still runs was started beside it. (A
        // refused start waits for the claim for seconds: none goes unseen.)
        std::map<pid_t, pid_t>& beside = stopped->beside;
        std::thread watch([&] {
            for (;;) {
                const std::vector<kestrin::testsupport::FoundProcess> found = ServicesAndParentsOfThisHome();
                if (!Runs(service))
                    return;
                for (const auto& process : found)
                    if (process.pid != service)
                        beside.emplace(process.pid, process.parent);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Stop(service), 0) << ReadText(Path(name + ".err"));
        stopped->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        watch.join();
        // The live clients start one service, which serves them; the starts
        // it beat end.
        if (live) {
            EXPECT_TRUE(WaitFor(
                [&] {
                    const std::vector<pid_t> services = ServicesOfThisHome();
                    return services.size() == 1 && Handshake() == services.front();
                },
                kPatience))
                << testing::PrintToString(ServicesOfThisHome());
        }
        for (auto& waiter : waiters) {
            kill(waiter->pid(), SIGKILL);
            waiter->Stop();
        }
        // A start that a client had begun may not be KestrinClient yet: it
        // ends before the services are stopped, or it would outlive them.
        for (std::vector<pid_t> starting; !(starting = ClientsOfThisHome()).empty();)
            for (pid_t pid : starting)
                kill(pid, SIGKILL);
        StopServicesOfThisHome();
    };
    struct Case {
        const char* name;
        Log mode;
        Stopped held;
        Stopped live;
    };
    Case cases[] = {{"no system log", Log::none, {}, {}},
                    {"a fast system log", Log::fast, {}, {}},
                    {"a slow system log", Log::slow, {}, {}}};
    for (Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(stopBeside("held", false, c.mode, &c.held));
        ASSERT_NO_FATAL_FAILURE(stopBeside("live", true, c.mode, &c.live));
        std::printf("a stop beside 100 slot-event waiters with %s: held still %.2f s, live %.2f s; services "
                    "started beside it %zu, %zu:%s\n",
                    c.name, c.held.seconds, c.live.seconds, c.held.beside.size(), c.live.beside.size(),
                    c.live.Seen().c_str());
    }
    // Lines the log had no room for are told as counts (how many depends on
    // the length of the log's queue).
    std::istringstream lines(ReadText(logged));
    size_t told = 0;
    for (std::string line; std::getline(lines, line);)
        told += line.find(" lines were not logged: the system log had no room for them") != std::string::npos;
    std::printf("%zu counts of dropped lines logged\n", told);
    // Live clients take turns at one start, which waits for the stopping
    // service's end before it serves: at most that one runs beside it.
    for (const Case& c : cases) {
        EXPECT_EQ(c.held.beside.size(), 0u) << c.name << ":" << c.held.Seen();
        EXPECT_LE(c.live.beside.size(), 1u) << c.name << ":" << c.live.Seen();
    }
}

// Connections of the user that send nothing (a program that connected and
// waits), and one that trickles a frame after its handshake, one byte a
// second: a newcomer's signature is answered at once, and no connection is
// closed to make room for it. With a thousand of them the service's threads
// and memory are told. The service closes a connection that owes its
// handshake 10 s after the connect, and one that owes the rest of a frame
// 30 s after its first byte: deadlines are totals, which a slow build (the
// address sanitizer's, on a busy machine) may reach before the signature is
// done; only a connection still within its deadline when the test looks is
// one the service had no reason to close.
TEST_F(EndToEnd, IdleAndTricklingConnectionsHoldUpNoNewcomer)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kHandshakeDeadline = std::chrono::seconds(10);
    constexpr auto kFrameDeadline = std::chrono::seconds(30);
    // A connection is a descriptor at either end.
    rlimit files {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    const auto dial = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_socket.c_str());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    const ServiceLoad quiet = LoadOf(service);
    std::printf("no connections: service %ld threads, %ld kB resident\n", quiet.threads, quiet.residentKb);
    for (const int count : {200, 1000}) {
        if (static_cast<rlim_t>(count) + 64 > files.rlim_cur) {
            std::printf("%d idle connections left out: %llu open files at most\n", count,
                        static_cast<unsigned long long>(files.rlim_cur));
            continue;
        }
        SCOPED_TRACE(count);
        std::vector<int> idle;
        std::vector<Clock::time_point> dialed;
        for (int i = 0; i < count; ++i) {
            dialed.push_back(Clock::now());
            idle.push_back(dial());
            ASSERT_GE(idle.back(), 0);
        }
        // The trickler is a newcomer too: its handshake is answered at once.
        int trickler = dial();
        ASSERT_GE(trickler, 0);
        const auto start = std::chrono::steady_clock::now();
        uint32_t hello[2] = {sizeof(uint32_t), 0};
        uint32_t answer[2] = {};
        ASSERT_EQ(write(trickler, hello, sizeof hello), static_cast<ssize_t>(sizeof hello));
        pollfd answered {trickler, POLLIN, 0};
        ASSERT_EQ(poll(&answered, 1, 60 * 1000), 1);
        ASSERT_EQ(read(trickler, answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
        const double handshake = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::atomic<bool> stop {false};
        const Clock::time_point trickleStart = Clock::now();
        // Its frame stays unfinished (the last byte is never sent): it owes
        // the service bytes the whole time.
        std::thread trickle([&] {
            const uint32_t frame[2] = {4, 0};
            const auto* bytes = reinterpret_cast<const unsigned char*>(frame);
            for (size_t i = 0; i + 1 < sizeof frame && !stop; ++i) {
                if (send(trickler, bytes + i, 1, MSG_NOSIGNAL) != 1)
                    return;
                for (int tenth = 0; tenth < 10 && !stop; ++tenth)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        Lines lines;
        const double seconds =
            TimedSignature(m_tests + "/e2e_sign", m_rsa.der(), Path("data.bin"), Path("s.sig"), &lines);
        // Looked at from now: a connection dialed earlier than its deadline
        // ago may have been closed by it.
        const Clock::time_point looked = Clock::now();
        int closed = 0;
        int due = 0;
        for (size_t i = 0; i < idle.size(); ++i) {
            if (looked - dialed[i] >= kHandshakeDeadline) {
                ++due;
                continue;
            }
            pollfd state {idle[i], POLLIN | POLLRDHUP, 0};
            closed += poll(&state, 1, 0) > 0;
        }
        pollfd trickling {trickler, POLLIN | POLLRDHUP, 0};
        const bool trickleClosed = looked - trickleStart < kFrameDeadline && poll(&trickling, 1, 0) > 0;
        // Every connection has a thread once the service has taken them all.
        WaitFor([&] { return LoadOf(service).threads >= count; }, std::chrono::seconds(10));
        const ServiceLoad load = LoadOf(service);
        std::printf("%d idle connections and a trickler: handshake answered in %.2f s, signature in %.2f s, %d "
                    "closed meanwhile (%d past their handshake deadline not looked at); service %ld threads, %ld kB "
                    "resident\n",
                    count, handshake, seconds, closed, due, load.threads, load.residentKb);
        EXPECT_EQ(lines, (Lines {"ok pse", "ok own", "ok sign"}));
        EXPECT_EQ(closed, 0);
        EXPECT_FALSE(trickleClosed);
        stop = true;
        trickle.join();
        close(trickler);
        for (int fd : idle)
            close(fd);
    }
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// HTTPS sockets of the user that send a TLS ClientHello one byte a second,
// or nothing at all: a page's request beside them is answered at once, and
// each of them is closed by the handshake's deadline, counted from its
// connect however its bytes trickle in. Python's TLS client makes the
// ClientHello and sends the page's request.
TEST_F(EndToEnd, TricklingAndIdleHttpsSocketsHoldUpNoPage)
{
    int port = 0;
    pid_t service = 0;
    ASSERT_NO_FATAL_FAILURE(StartServiceWithLocalServer(&port, &service));
    const std::string script =
        "import http.client, json, select, socket, ssl, sys, threading, time\n"
        "port, ca, trickling, idle = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])\n"
        "context = ssl.create_default_context(cafile=ca)\n"
        "out = ssl.MemoryBIO()\n"
        "tls = context.wrap_bio(ssl.MemoryBIO(), out, server_hostname='localhost')\n"
        "try:\n"
        "    tls.do_handshake()\n"
        "except ssl.SSLWantReadError:\n"
        "    pass\n"
        "hello = out.read()\n"
        "silent = [socket.create_connection(('127.0.0.1', port)) for _ in range(idle)]\n"
        "closed = [None] * trickling\n"
        "started = threading.Semaphore(0)\n"
        "def trickle(i):\n"
        "    s = socket.create_connection(('127.0.0.1', port))\n"
        "    t0 = time.monotonic()\n"
        "    for n, b in enumerate(hello):\n"
        "        try:\n"
        "            s.send(bytes([b]))\n"
        "        except OSError:\n"
        "            break\n"
        "        if n == 0:\n"
        "            started.release()\n"
        "        if time.monotonic() - t0 > 25:\n"
        "            break\n"
        "        end = time.monotonic() + 1\n"
        "        gone = False\n"
        "        while not gone and select.select([s], [], [], max(0, end - time.monotonic()))[0]:\n"
        "            try:\n"
        "                gone = not s.recv(4096)\n"
        "            except OSError:\n"
        "                gone = True\n"
        "        if gone:\n"
        "            closed[i] = time.monotonic() - t0\n"
        "            break\n"
        "    s.close()\n"
        "threads = [threading.Thread(target=trickle, args=(i,)) for i in range(trickling)]\n"
        "for t in threads: t.start()\n"
        "for _ in threads: started.acquire()\n"
        "t0 = time.monotonic()\n"
        "try:\n"
        "    c = http.client.HTTPSConnection('localhost', port, context=context, timeout=30)\n"
        "    c.request('POST', '/mzt/sign', body='{\"input\": \"%%%\"}', headers={'Origin': "
        "'https://portal.example.com', 'Content-Type': 'application/json'})\n"
        "    r = c.getresponse()\n"
        "    answer = '%d %s' % (r.status, json.loads(r.read()).get('status'))\n"
        "except Exception as e:\n"
        "    answer = repr(e)\n"
        "took = time.monotonic() - t0\n"
        "for t in threads: t.join()\n"
        "done = [c for c in closed if c is not None]\n"
        "print('page %s' % answer)\n"
        "print('tricklers closed %d of %d' % (len(done), trickling))\n"
        "print('page %.2f s, last trickler closed at %.1f s' % (took, max(done) if done else -1), file=sys.stderr)\n"
        "for s in silent: s.close()\n";
    struct Case {
        int trickling;
        int idle;
    };
    for (const Case c : {Case {64, 0}, Case {0, 200}}) {
        SCOPED_TRACE(testing::Message() << c.trickling << " trickling, " << c.idle << " idle");
        const std::string figures = Path("https.figures");
        std::string output;
        EXPECT_EQ(RunProgram({"sh", "-c", "exec python3 -c \"$0\" \"$@\" 2>\"$5\"", script, std::to_string(port),
                              Path("server.pem"), std::to_string(c.trickling), std::to_string(c.idle), figures},
                             {}, &output),
                  0);
        std::printf("%d trickling, %d idle HTTPS sockets: %s", c.trickling, c.idle, ReadText(figures).c_str());
        const std::string all = std::to_string(c.trickling);
        // The page's request is the decode failure's.
        EXPECT_EQ(output, "page 200 12\ntricklers closed " + all + " of " + all + "\n");
    }
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// Two pages that sign at once, each a thread of Python's TLS client that
// sends "mzt/sign" again and again over a new connection, as a page does:
// each request gets its own answer, the cancel of the question before the
// signature, whatever the other asks meanwhile; headless (no user answers)
// and on the desktop (the user cancels each prompt). A stop while both
// still sign ends the service in order.
TEST_F(EndToEnd, TwoPagesSigningAtOnceAreEachAnsweredAndAStopEndsTheService)
{
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(AddLocalServerProfiles(&port));
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kRequests = 150;
#else
    constexpr int kRequests = 600;
#endif
    // Each thread sends `requests` requests (none: until the file `stop`
    // exists); a request unanswered in two minutes ends its thread. The counts, and
    // the first answers that are not the cancel.
    const std::string script =
        "import http.client, json, os, ssl, sys, threading\n"
        "port, ca, body, requests, stop = int(sys.argv[1]), sys.argv[2], open(sys.argv[3]).read(), "
        "int(sys.argv[4]), sys.argv[5]\n"
        "context = ssl.create_default_context(cafile=ca)\n"
        "lock = threading.Lock()\n"
        "counts, others = {'sent': 0, 'cancelled': 0, 'unanswered': 0}, []\n"
        "announced = threading.Event()\n"
        "cancel = -1579155431\n"
        "def page():\n"
        "    done = 0\n"
        "    while (done < requests) if requests else not os.path.exists(stop):\n"
        "        done += 1\n"
        "        with lock: counts['sent'] += 1\n"
        "        try:\n"
        "            c = http.client.HTTPSConnection('localhost', port, context=context, timeout=120)\n"
        "            c.request('POST', '/mzt/sign', body=body, headers={"
        "'Origin': 'https://portal.example.com', 'Content-Type': 'application/json'})\n"
        "            r = c.getresponse()\n"
        "            answer = r.read()\n"
        "            c.close()\n"
        "        except Exception as e:\n"
        "            with lock: counts['unanswered'] += 1; others.append(repr(e))\n"
        "            return\n"
        "        a = json.loads(answer) if r.status == 200 else {}\n"
        "        good = a.get('status') == cancel and a.get('error') == 'failed with rc=%d' % cancel\n"
        "        with lock:\n"
        "            if not announced.is_set(): announced.set(); print('signing', flush=True)\n"
        "            counts['cancelled'] += good\n"
        "            if not good: others.append('%d %r' % (r.status, answer[:200]))\n"
        "pages = [threading.Thread(target=page) for _ in range(2)]\n"
        "for p in pages: p.start()\n"
        "for p in pages: p.join()\n"
        "print('cancelled %(cancelled)d of %(sent)d, unanswered %(unanswered)d' % counts, flush=True)\n"
        "for o in others[:3]: print(o)\n";
    struct Mode {
        const char* name;
        std::map<std::string, std::string> desktop;
    };
    const Mode modes[] = {
        {"headless", {}},
        {"desktop", {{"KESTRIN_PROMPTS_FILE", Path("desktop.prompts")}, {"KESTRIN_PROMPT_ANSWER", "cancel"}}},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        const std::string err = Path(std::string(mode.name) + ".err");
        pid_t service = StartService(mode.name, mode.desktop);
        ASSERT_GT(service, 0);
        ASSERT_TRUE(WaitForService()) << ReadText(err);
        ASSERT_TRUE(WaitForLocalServer(port)) << ReadText(err);
        std::string all;
        ASSERT_TRUE(WaitForProfiles({"CN=rsa"}, &all)) << all;
        ASSERT_TRUE(WriteSignRequest(all, "mzt.json")) << all;

        std::string output;
        EXPECT_EQ(RunProgram({"python3", "-c", script, std::to_string(port), Path("server.pem"), Path("mzt.json"),
                              std::to_string(kRequests), Path("stop")},
                             {}, &output),
                  0);
        const std::string sent = std::to_string(2 * kRequests);
        EXPECT_EQ(output, "signing\ncancelled " + sent + " of " + sent + ", unanswered 0\n") << ReadText(err);

        // Both pages sign on while the stop comes.
        unlink(Path("stop").c_str());
        ChildProcess pages;
        ASSERT_TRUE(pages.Start(
            {"python3", "-c", script, std::to_string(port), Path("server.pem"), Path("mzt.json"), "0", Path("stop")},
            {}));
        std::string line;
        const int patience = static_cast<int>(std::chrono::seconds(kPatience).count());
        EXPECT_TRUE(pages.ReadLine(line, patience));
        EXPECT_EQ(line, "signing");
        EXPECT_EQ(Stop(service), 0) << ReadText(err);
        std::ofstream(Path("stop")) << "";
        while (pages.ReadLine(line, patience)) {
        }
    }
}

// Headless, a signing request's question finds no PSE file: the look for it
// makes no folders on the way, and is one call per request. Then, with a
// folder of another user (or, not as root, a link) in place of the user's
// "kestrin", holding a "pse.zip": the key store refuses that folder, and the
// service does not open the file in it. strace, attached to the running
// service, counts the calls.
TEST_F(EndToEnd, AHeadlessSignatureLooksForThePSEFileWithoutMakingFoldersAndNeverInARefusedFolder)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    std::string all;
    ASSERT_TRUE(WaitForProfiles({"CN=rsa"}, &all)) << all;
    ASSERT_TRUE(WriteSignRequest(all, "mzt.json")) << all;

    const std::string data = m_home + "/data";
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "a refused folder" : "the user's folder");
        const std::string calls = Path(refused ? "refused-calls.txt" : "calls.txt");
        ChildProcess strace;
        ASSERT_TRUE(
            strace.Start({"sh", "-c", "exec /usr/bin/strace -f -e trace=mkdir,mkdirat,openat -o \"$0\" -p \"$1\" 2>&1",
                          calls, std::to_string(service)},
                         {}));
        std::string line;
        if (!strace.ReadLine(line, 60) || line.find("attached") == std::string::npos)
            GTEST_SKIP() << "strace cannot attach here: " << line;
        if (refused) {
            const std::string other = data + "/other";
            ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
            std::ofstream(other + "/pse.zip") << "not read";
            ASSERT_EQ(rename((data + "/kestrin").c_str(), (data + "/kestrin.user").c_str()), 0);
            if (geteuid() == 0) {
                ASSERT_TRUE(Shell("chown -R 54322:54322 '" + other + "'"));
                ASSERT_EQ(rename(other.c_str(), (data + "/kestrin").c_str()), 0);
            } else {
                ASSERT_EQ(symlink(other.c_str(), (data + "/kestrin").c_str()), 0);
            }
        }
        // Counted from before the change: no request, before or after the
        // service heard of it, opens the file in the refused folder.
        if (refused) {
            EXPECT_TRUE(WaitFor(
                [&] {
                    return Client(m_rsa, {"control", "app:e2e", "mzt/sign", Path("mzt.json"), Path("mzt.out")})
                               == Lines {"ok pse", "ok control"}
                           && PythonReads(Path("mzt.out")) == kNoToken;
                },
                std::chrono::seconds(30)));
        }
        constexpr int kRequests = 5;
        std::vector<std::string> steps;
        for (int i = 0; i < kRequests; ++i)
            steps.insert(steps.end(), {"control", "app:e2e", "mzt/sign", Path("mzt.json"), Path("mzt.out")});
        Lines expected {"ok pse"};
        expected.insert(expected.end(), kRequests, "ok control");
        EXPECT_EQ(Client(m_rsa, steps), expected);
        // The key store answers nothing from a refused folder: no token signs.
        EXPECT_EQ(PythonReads(Path("mzt.out")), refused ? kNoToken : kCancelled);
        strace.Stop();

        int folders = 0;
        int looks = 0;
        std::istringstream text(ReadText(calls));
        for (std::string call; std::getline(text, call);) {
            folders += call.find(" mkdir") != std::string::npos ? 1 : 0;
            looks += call.find("pse.zip\"") != std::string::npos ? 1 : 0;
        }
        std::printf("%s: %d opens of the PSE file in %d requests\n", refused ? "refused folder" : "user's folder",
                    looks, kRequests);
        EXPECT_EQ(folders, 0) << ReadText(calls);
        if (refused) {
            EXPECT_EQ(looks, 0) << ReadText(calls);
            EXPECT_EQ(ReadText(data + "/kestrin/pse.zip"), "not read");
        } else {
            EXPECT_GE(looks, 1) << ReadText(calls);
            EXPECT_LE(looks, kRequests) << ReadText(calls);
        }
    }
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// Clients that repeat a cancelled signature request over their connections:
// what each request allocates in the service is gone once it is answered,
// so the service's live heap, read through a probe preloaded into it, stays
// put between a warm-up and many more requests of the same clients.
TEST_F(EndToEnd, RepeatedCancelledSignaturesLeaveTheServicesHeapAsItWas)
{
    const std::string fifo = Path("heap.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t service = StartService("service", {}, {{"LD_PRELOAD", KESTRIN_HEAP_PROBE}, {"KESTRIN_HEAP_PROBE", fifo}});
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    std::string all;
    ASSERT_TRUE(WaitForProfiles({"CN=rsa"}, &all)) << all;
    ASSERT_TRUE(WriteSignRequest(all, "mzt.json")) << all;

    int reading = 0;
    const auto liveHeap = [&]() -> long long {
        const std::string answer = Path("heap" + std::to_string(++reading));
        std::ofstream(fifo) << answer << "\n";
        if (!WaitFor([&] { return access(answer.c_str(), F_OK) == 0; }, std::chrono::seconds(60)))
            return -1;
        return std::stoll(ReadText(answer));
    };
    constexpr int kClients = 4;
    constexpr int kRequests = 2500;
    ChildProcess clients[kClients];
    for (int i = 0; i < kClients; ++i) {
        const std::string out = Path("c" + std::to_string(i) + ".out");
        ASSERT_TRUE(clients[i].Start({m_tests + "/e2e_sign", m_rsa.der(), "controls", "200", "app:e2e", "mzt/sign",
                                      Path("mzt.json"), out, "wait", Path("go"), "controls", std::to_string(kRequests),
                                      "app:e2e", "mzt/sign", Path("mzt.json"), out, "wait", Path("end")},
                                     {}));
    }
    // Each client's lines up to the end of a round of requests.
    const auto round = [&](const Lines& expected) {
        for (ChildProcess& client : clients) {
            Lines lines;
            std::string line;
            while (lines.size() < expected.size() && client.ReadLine(line, 600))
                lines.push_back(line);
            EXPECT_EQ(lines, expected);
        }
    };
    round({"ok pse", "ok controls"});
    const long long warm = liveHeap();
    std::ofstream(Path("go")) << "";
    round({"ok controls"});
    const long long after = liveHeap();
    std::ofstream(Path("end")) << "";
    EXPECT_EQ(PythonReads(Path("c0.out"), Path("c0.der")), kCancelled);
    ASSERT_GT(warm, 0);
    ASSERT_GT(after, 0);
    // Texts kept per request cost some 140 bytes a request; half of that
    // leaves room for what the allocators and threads hold at either moment.
    EXPECT_LT(after - warm, 64LL * kClients * kRequests) << "live heap " << warm << " -> " << after;
    for (ChildProcess& client : clients)
        client.Stop();
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// The dialogs' texts are read from their resource file once in the service,
// not again for every question: more cancelled signature requests load no
// more resources, which the service's trace tells.
TEST_F(EndToEnd, RepeatedSignatureQuestionsReadTheResourceFileOnce)
{
    const std::string folder = m_home + "/trace";
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(4, folder));
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    std::string all;
    ASSERT_TRUE(WaitForProfiles({"CN=rsa"}, &all)) << all;
    ASSERT_TRUE(WriteSignRequest(all, "mzt.json")) << all;
    const auto loads = [&] {
        return static_cast<int>(TraceLinesIn(folder + "/qevcrypto.trc", service, "Resource loaded from"));
    };
    ChildProcess client;
    const std::string out = Path("c.out");
    ASSERT_TRUE(client.Start({m_tests + "/e2e_sign", m_rsa.der(), "controls", "1", "app:e2e", "mzt/sign",
                              Path("mzt.json"), out, "wait", Path("go"), "controls", "20", "app:e2e", "mzt/sign",
                              Path("mzt.json"), out, "wait", Path("end")},
                             {}));
    const auto round = [&](const Lines& expected) {
        Lines lines;
        std::string line;
        while (lines.size() < expected.size() && client.ReadLine(line, 600))
            lines.push_back(line);
        EXPECT_EQ(lines, expected);
    };
    round({"ok pse", "ok controls"});
    const int first = loads();
    std::ofstream(Path("go")) << "";
    round({"ok controls"});
    EXPECT_GE(first, 1) << ReadText(folder + "/qevcrypto.trc").substr(0, 4000);
    EXPECT_EQ(loads(), first);
    std::ofstream(Path("end")) << "";
    EXPECT_EQ(PythonReads(out, Path("c.der")), kCancelled);
    client.Stop();
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// A client program has no windows by design: its trace says nothing of the
// desktop's module, which lives in KestrinClient alone, while it traces the
// rest of its work.
TEST_F(EndToEnd, AClientProgramsTraceSaysNothingOfTheDesktopsModule)
{
    const std::string folder = m_home + "/trace";
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(1, folder));
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    ASSERT_EQ(Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")}), (Lines {"ok pse", "ok own", "ok sign"}));
    const std::string traced = ReadText(folder + "/qevcrypto.trc");
    const std::string mark = "[" + std::to_string(service) + "]";
    std::string client;
    std::istringstream in(traced);
    for (std::string line; std::getline(in, line);)
        if (line.find(mark) == std::string::npos)
            client += line + "\n";
    EXPECT_FALSE(client.empty()) << traced.substr(0, 4000);
    EXPECT_EQ(client.find("zelkgui"), std::string::npos) << client.substr(0, 4000);
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// With trace files on, the service keeps its trace file open in the trace
// folder and writes each line to it, asking nothing of the file system per
// line; the trace files deleted (as "Delete Trace Files" does) while it
// runs, its next lines go to a new file, which it then holds instead.
TEST_F(EndToEnd, TheTraceFileStaysOpenAndADeletedOneIsMadeAnew)
{
    const std::string folder = m_home + "/trace";
    const std::string file = folder + "/qevcrypto.trc";
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(5, folder));
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    const auto lines = [&] { return static_cast<int>(TraceLinesIn(file, service)); };
    // What the service's descriptors lead to in the trace folder.
    const auto held = [&] {
        std::vector<std::string> targets;
        const std::string fds = "/proc/" + std::to_string(service) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(fds)) {
            std::error_code error;
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (!error && target.rfind(folder + "/", 0) == 0)
                targets.push_back(target);
        }
        return targets;
    };
    const Lines signedLines {"ok pse", "ok own", "ok sign"};
    ASSERT_EQ(Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")}), signedLines);
    EXPECT_GT(lines(), 0) << ReadText(Path("service.err"));
    EXPECT_EQ(held(), std::vector<std::string> {file});
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")}), signedLines);
    EXPECT_TRUE(WaitFor([&] { return lines() > 0; }, kPatience)) << ReadText(Path("service.err"));
    EXPECT_TRUE(WaitFor([&] { return held() == std::vector<std::string> {file}; }, kPatience))
        << testing::PrintToString(held());
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// With trace files on, the service's trace lines are only appended to the
// held file, without its position, whose lock the service's threads sharing
// the descriptor would otherwise queue on for each line, and at most one
// write a line; nothing else is asked of the file per line. strace, attached
// to the service, sees every call on the file over a client's signatures.
// A service without a watch on the trace folder (its user has no inotify
// instance to spare, as beside another run of the suite) opens the file again
// once a second instead, and does nothing else with it.
TEST_F(EndToEnd, TheServicesTraceLinesAreOnlyAppendedToTheHeldFile)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    const std::string folder = m_home + "/trace";
    const std::string file = folder + "/qevcrypto.trc";
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(5, folder));
    pid_t service = StartService("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
    const Lines signedLines {"ok pse", "ok own", "ok sign"};
    ASSERT_EQ(Client(m_ec, {"sign", "ec", Path("data.bin"), Path("ec.sig")}), signedLines);
    const auto lines = [&] { return static_cast<int>(TraceLinesIn(file, service)); };
    const bool watched = WatchesFolder(service, folder);

    const std::string calls = Path("calls.txt");
    const auto start = std::chrono::steady_clock::now();
    ChildProcess strace;
    ASSERT_TRUE(
        strace.Start({"sh", "-c",
                      "exec /usr/bin/strace -f -y -e trace=%file,write,writev,pwrite64,pwritev,pwritev2,close,lseek,"
                      "fstat,fsync,fdatasync,ftruncate,dup2,dup3 -o \"$0\" -p \"$1\" 2>&1",
                      calls, std::to_string(service)},
                     {}));
    std::string said;
    if (!strace.ReadLine(said, 60) || said.find("attached") == std::string::npos)
        GTEST_SKIP() << "strace cannot attach here: " << said;
    const int before = lines();
    constexpr int kSignatures = 10;
    std::vector<std::string> steps;
    Lines expected {"ok pse", "ok own"};
    for (int i = 0; i < kSignatures; ++i) {
        steps.insert(steps.end(), {"sign", "ec", Path("data.bin"), Path("ec.sig")});
        expected.emplace_back("ok sign");
    }
    EXPECT_EQ(Client(m_ec, steps), expected);
    const int written = lines() - before;
    strace.Stop();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();

    int appends = 0;
    int reopens = 0;
    std::vector<std::string> others;
    std::istringstream text(ReadText(calls));
    for (std::string call; std::getline(text, call);) {
        if (call.find(file + ">") == std::string::npos && call.find("\"" + file + "\"") == std::string::npos)
            continue;
        if (call.find(" pwritev(") != std::string::npos || call.find(" pwrite64(") != std::string::npos)
            ++appends;
        else if (!watched
                 && (call.find(" openat(") != std::string::npos || call.find(" fstat(") != std::string::npos
                     || (call.find(" newfstatat(") != std::string::npos
                         && call.find("AT_EMPTY_PATH") != std::string::npos)
                     || call.find(" close(") != std::string::npos))
            reopens += call.find(" openat(") != std::string::npos;
        else
            others.push_back(call);
    }
    std::printf("%d trace lines of the service in %d signatures: %d appends, %zu other calls on the file; %s, %d "
                "openings again in %lld s\n",
                written, kSignatures, appends, others.size(), watched ? "the folder watched" : "no watch", reopens,
                static_cast<long long>(seconds));
    EXPECT_GE(written, kSignatures);
    EXPECT_GE(appends, 1);
    EXPECT_LE(appends, written);
    EXPECT_TRUE(others.empty()) << testing::PrintToString(others);
    EXPECT_LE(reopens, seconds + 1);
    EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
}

// Headless, the password of the user's own PSE file is asked for as on the
// desktop, and the question gets the "no user" answer, which the trace says.
// The second time a probe holds the caller that starts the dialog back
// between the start of its worker and the dialog's, until the worker has
// asked and waits: the question waits for the start and is asked all the
// same.
TEST_F(EndToEnd, HeadlessThePSEFilesPasswordIsAskedAndCancelled)
{
    const std::string folder = m_home + "/trace";
    ASSERT_NO_FATAL_FAILURE(TurnTraceOn(1, folder));
    const std::string hold = Path("hold");
    for (const bool held : {false, true}) {
        const std::map<std::string, std::string> probe = {{"LD_PRELOAD", KESTRIN_START_PROBE},
                                                          {"KESTRIN_HOLD_FILE", hold}};
        pid_t service = StartService("service", {}, held ? probe : std::map<std::string, std::string> {});
        ASSERT_GT(service, 0);
        ASSERT_TRUE(WaitForService()) << ReadText(Path("service.err"));
        // Each service finds a new PSE file, which it has never opened.
        unlink((m_home + "/data/kestrin/pse.zip").c_str());
        if (held)
            std::ofstream(hold) << "";
        EXPECT_EQ(Client(m_rsa, {"initpse", "pse-password", "applobjects"}),
                  (Lines {"ok pse", "ok initpse", "ok applobjects"}))
            << held;
        const std::string mark = "[" + std::to_string(service) + "]";
        const auto asked = [&] {
            std::ifstream in(folder + "/qevcrypto.trc");
            for (std::string line; std::getline(in, line);)
                if (line.find(mark) != std::string::npos
                    && line.find("headless: a question outside any verb needs an answer from the user; no user "
                                 "answers")
                           != std::string::npos)
                    return true;
            return false;
        };
        EXPECT_TRUE(WaitFor(asked, std::chrono::seconds(60))) << held << "\n"
                                                              << ReadText(folder + "/qevcrypto.trc").substr(0, 4000);
        if (held) {
            EXPECT_EQ(ReadText(hold + ".held"), "waited\n");
        }
        EXPECT_EQ(Stop(service), 0) << ReadText(Path("service.err"));
    }
}

// On the desktop the same request brings up the question before the
// signature, which the user answers: Sign gives a CMS that OpenSSL verifies,
// Cancel ends the request as cancelled with nothing signed.
TEST_F(EndToEnd, OnTheDesktopTheUserSignsOrCancelsAClientsSignature)
{
    // A client program is named as a program, by its name and process id,
    // before the address it gave.
    const std::string before = "Kestrin - Digital Signature|The following program wants to perform a digital "
                               "signature: /  / e2e_sign (process ";
    const std::string after = ") / app:e2e /  / Contract 7|Sign";
    const auto isAsked = [&](const std::string& line) {
        const std::string id = line.size() > before.size() + after.size()
                                   ? line.substr(before.size(), line.size() - before.size() - after.size())
                                   : std::string();
        return line.starts_with(before) && line.ends_with(after) && !id.empty()
               && id.find_first_not_of("0123456789") == std::string::npos;
    };
    for (const std::string answer : {"ok", "cancel"}) {
        const std::string prompts = Path(answer + ".prompts");
        pid_t service = StartService(answer, {{"KESTRIN_PROMPTS_FILE", prompts}, {"KESTRIN_PROMPT_ANSWER", answer}});
        ASSERT_GT(service, 0);
        ASSERT_TRUE(WaitForService()) << ReadText(Path(answer + ".err"));
        std::string all;
        ASSERT_TRUE(WaitForProfiles({"CN=rsa"}, &all)) << all;
        ASSERT_TRUE(WriteSignRequest(all, "mzt.json")) << all;
        EXPECT_EQ(Client(m_rsa, {"control", "app:e2e", "mzt/sign", Path("mzt.json"), Path(answer + ".out")}),
                  (Lines {"ok pse", "ok control"}));
        const std::string der = Path(answer + ".der");
        std::istringstream lines(ReadText(prompts));
        std::string first;
        std::getline(lines, first);
        EXPECT_TRUE(isAsked(first)) << answer << ": " << first;
        if (answer == "ok") {
            EXPECT_EQ(PythonReads(Path("ok.out"), der), "0|-\n");
            std::string content;
            EXPECT_EQ(RunProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", der, "-CAfile",
                                  m_rsa.base + ".pem", "-purpose", "any"},
                                 {}, &content),
                      0);
            EXPECT_EQ(content, ReadText(Path("data.bin")));
        } else {
            EXPECT_EQ(PythonReads(Path("cancel.out"), der), kCancelled);
            EXPECT_NE(access(der.c_str(), F_OK), 0);
            EXPECT_EQ(ReadText(prompts), first + "\n");
        }
        EXPECT_EQ(Stop(service), 0) << ReadText(Path(answer + ".err"));
    }
}

}  // namespace
}  // namespace ZELK::ZELKPSE::test
