// KestrinClient where the session's DISPLAY names an X server that another
// user runs (the user's own display gone, its number taken by that user's
// Xvfb) or one that does not answer (stopped), as the user's client programs
// start it: the service runs headless with one line that says why, puts no
// window on that server, and serves every client within seconds, not after
// their minute's wait for a start held on the display. A service started so
// still gives way to the user's desktop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts.h"
#include "test_process.h"

namespace kestrin::app::test {
namespace {

using testsupport::ChildProcess;
using testsupport::ProcessesOf;
using testsupport::ProcessState;
using testsupport::ReadText;
using testsupport::RunProgram;
using testsupport::TempFolder;
using testsupport::WaitUntil;

constexpr int kClients = 3;

// The bound of the running test's waits, set at its start: each wait ends
// before ctest's kill at the test's time-out, however many of them fail, so
// that a failing test names what it waited for and removes its accounts
// itself.
testsupport::Deadline s_deadline;
std::chrono::seconds Left(int most)
{
    return s_deadline.Left(std::chrono::seconds(most));
}
int LeftSeconds(int most)
{
    return static_cast<int>(Left(most).count());
}

// Stops `program` as its Stop does, with SIGKILL where a stop signal did not
// end it within the test's bound: a start held on a display takes none.
void StopWithin(ChildProcess& program)
{
    if (program.pid() > 0 && kill(program.pid(), SIGTERM) == 0
        && !WaitUntil(
            [&] {
                const char state = ProcessState(program.pid());
                return state == 'Z' || state == '?';
            },
            Left(30)))
        kill(program.pid(), SIGKILL);
    program.Stop();
}

// An X server of its own, run by the test (root) or by another user, on a
// display number it picks itself; stopped by its process id at the end, and
// resumed first where it was stopped.
class XServer {
public:
    ~XServer()
    {
        if (m_xvfb.pid() > 0)
            kill(m_xvfb.pid(), SIGCONT);
        m_xvfb.Stop();
    }

    // ":N", or "" where it did not start; with `tcp`, it takes TCP
    // connections at port 6000 + N as well.
    std::string Start(uid_t uid, gid_t gid, bool tcp = false)
    {
        // As a system makes it: root's, writable by all, sticky. Another
        // user's Xvfb would otherwise make it its own.
        if (mkdir("/tmp/.X11-unix", 01777) == 0)
            chmod("/tmp/.X11-unix", 01777);
        std::vector<std::string> args;
        if (uid != 0)
            args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                    "--clear-groups"};
        for (const char* arg :
             {"Xvfb", "-displayfd", "1", tcp ? "-listen" : "-nolisten", "tcp", "-screen", "0", "640x480x24"})
            args.push_back(arg);
        std::string number;
        if (!m_xvfb.Start(args, {}) || !m_xvfb.ReadLine(number, LeftSeconds(60)) || number.empty())
            return std::string();
        m_uid = uid;
        m_gid = gid;
        m_name = ":" + number;
        return m_name;
    }
    // The socket file it listens on.
    std::string Socket() const { return "/tmp/.X11-unix/X" + m_name.substr(1); }
    // Stops it as SIGSTOP does: it takes no further request, while the
    // kernel still takes connections to its sockets.
    bool Hold()
    {
        return kill(m_xvfb.pid(), SIGSTOP) == 0
               && WaitUntil([&] { return ProcessState(m_xvfb.pid()) == 'T'; }, Left(60));
    }
    // The windows on its screen (the root's children), as its own user's
    // xwininfo sees them; -1 when it cannot be asked.
    int Windows() const
    {
        std::vector<std::string> args;
        if (m_uid != 0)
            args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid),
                    "--clear-groups"};
        for (const std::string& arg :
             {std::string("xwininfo"), std::string("-root"), std::string("-children"), std::string("-display"), m_name})
            args.push_back(arg);
        std::string out;
        if (RunProgram(args, {}, &out) != 0)
            return -1;
        const size_t end = out.find(" child");
        if (end == std::string::npos)
            return -1;
        const size_t start = out.rfind(' ', end - 1);
        return std::atoi(out.substr(start + 1, end - start - 1).c_str());
    }

private:
    ChildProcess m_xvfb;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::string m_name;
};

class KestrinClientDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_deadline = testsupport::Deadline();
        if (!Accounts::Available())
            GTEST_SKIP() << "another user's X server needs root";
        ASSERT_TRUE(m_accounts.AddUser("xs", &m_other, &m_otherGroup));
        const std::string home = m_home.path();
        for (const char* sub : {"/run", "/data", "/config", "/config/kestrin", "/system", "/state"})
            ASSERT_EQ(mkdir((home + sub).c_str(), 0700), 0);
        m_env = {{"HOME", home},
                 {"XDG_RUNTIME_DIR", home + "/run"},
                 {"XDG_DATA_HOME", home + "/data"},
                 {"XDG_CONFIG_HOME", home + "/config"},
                 {"XDG_CONFIG_DIRS", home + "/system"},
                 {"XDG_STATE_HOME", home + "/state"},
                 {"DBUS_SESSION_BUS_ADDRESS", testsupport::kNoSessionBus},
                 {"WAYLAND_DISPLAY", ""},
                 {"QT_QPA_PLATFORM", ""},
                 {"KESTRIN_CLIENT_START", ""}};
        m_own = home + "/own.pem";
        ASSERT_EQ(
            RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=Display", "-keyout", home + "/own.key", "-out", m_own},
                       {}),
            0);
    }
    // A service held on its display (which takes no stop signal there) is
    // killed; within the time the test's bound leaves for its end.
    void TearDown() override
    {
        for (pid_t pid : Services())
            kill(pid, SIGTERM);
        if (!WaitUntil([&] { return Services().empty(); }, std::chrono::seconds(15))) {
            ADD_FAILURE() << Services().size() << " services of the test did not end on SIGTERM";
            for (pid_t pid : Services())
                kill(pid, SIGKILL);
            EXPECT_TRUE(WaitUntil([&] { return Services().empty(); }, std::chrono::seconds(10)))
                << "the services of the test to end";
        }
    }

    std::vector<pid_t> Services() const { return ProcessesOf(KESTRIN_CLIENT_PROGRAM, "HOME=" + m_home.path()); }
    std::map<std::string, std::string> On(const std::string& display) const
    {
        std::map<std::string, std::string> env = m_env;
        env["DISPLAY"] = display;
        return env;
    }

    // The user's client programs on `display` (with `extra` variables, and
    // each started through `through`), all at once: the first of them finds
    // no service and starts one, which serves them all. The seconds until
    // the last was served; fails the test for a client not served.
    double ClientsServed(const std::string& display, const std::map<std::string, std::string>& extra = {},
                         const std::vector<std::string>& through = {})
    {
        const auto start = std::chrono::steady_clock::now();
        std::map<std::string, std::string> env = On(display);
        for (const auto& [name, value] : extra)
            env[name] = value;
        std::vector<std::string> command = through;
        for (const std::string& arg : {std::string(KESTRIN_SIGN_PROGRAM), m_own, std::string("slots")})
            command.push_back(arg);
        std::vector<std::unique_ptr<ChildProcess>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<ChildProcess>());
            EXPECT_TRUE(clients.back()->Start(command, env));
        }
        for (auto& client : clients) {
            // The PSE's line, the slots' list, then the step's result.
            std::string line;
            while (client->ReadLine(line, LeftSeconds(120)) && !line.ends_with(" slots")
                   && !line.starts_with("failed slots "))
                ;
            EXPECT_EQ(line, "ok slots") << "a client program's answer";
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // The one service running, which started itself again headless.
    pid_t HeadlessService()
    {
        std::vector<pid_t> services;
        EXPECT_TRUE(WaitUntil([&] { return (services = Services()).size() == 1; }, Left(60)))
            << services.size() << " services running, not one";
        if (services.size() != 1)
            return -1;
        std::string command = ReadText("/proc/" + std::to_string(services.front()) + "/cmdline");
        for (char& c : command)
            c = c == '\0' ? ' ' : c;
        EXPECT_NE(command.find(" --headless"), std::string::npos) << command;
        return services.front();
    }
    void StopService(pid_t pid)
    {
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        ASSERT_TRUE(WaitUntil([&] { return Services().empty(); }, Left(60))) << "the service to end";
    }

    // What KestrinClient, started on `display` (and `extra` variables,
    // through `through`) as a client program starts it, says on standard
    // error before it serves; it is stopped then.
    std::string StartLine(const std::string& display, const std::map<std::string, std::string>& extra = {},
                          const std::vector<std::string>& through = {})
    {
        std::map<std::string, std::string> env = On(display);
        env["KESTRIN_CLIENT_START"] = "1";
        for (const auto& [name, value] : extra)
            env[name] = value;
        ChildProcess service;
        std::string line;
        std::vector<std::string> command = through;
        for (const char* arg : {"/bin/sh", "-c", "exec \"$0\" 2>&1", KESTRIN_CLIENT_PROGRAM})
            command.push_back(arg);
        EXPECT_TRUE(service.Start(command, env));
        EXPECT_TRUE(service.ReadLine(line, LeftSeconds(60))) << "KestrinClient's line";
        const std::string socket =
            m_env.at("XDG_RUNTIME_DIR") + "/kestrin/org.kestrin.client." + std::to_string(getuid());
        struct stat info {};
        EXPECT_TRUE(WaitUntil([&] { return lstat(socket.c_str(), &info) == 0; }, Left(60))) << "its socket";
        StopWithin(service);
        return line;
    }

    std::string Foreign(const std::string& display) const
    {
        return "KestrinClient: the display \"" + display + "\" is another user's: its server runs as user \""
               + m_accounts.Name("xs") + "\" (uid " + std::to_string(m_other) + "); running headless";
    }

    Accounts m_accounts;
    uid_t m_other = 0;
    gid_t m_otherGroup = 0;
    TempFolder m_home {"kestrin-display"};
    std::map<std::string, std::string> m_env;
    std::string m_own;
};

// The other user's server answers: the service would show its windows there
// for that user to use; it runs headless instead, and still gives way to the
// user's own desktop.
TEST_F(KestrinClientDisplay, AnotherUsersDisplayGetsNoWindowAndTheServiceRunsHeadless)
{
    XServer foreign;
    const std::string display = foreign.Start(m_other, m_otherGroup, true);
    ASSERT_FALSE(display.empty()) << "the other user's Xvfb";
    ASSERT_EQ(foreign.Windows(), 0);

    const double seconds = ClientsServed(display);
    std::printf("%d clients on another user's answering display served in %.1f s\n", kClients, seconds);
    const pid_t service = HeadlessService();
    ASSERT_GT(service, 0);
    EXPECT_EQ(foreign.Windows(), 0) << "windows of the service on the other user's display";

    // The service a client program started there gives way to the user's
    // desktop, which serves with its window.
    XServer own;
    const std::string desktop = own.Start(0, 0);
    ASSERT_FALSE(desktop.empty()) << "the user's own Xvfb";
    ChildProcess windows;
    ASSERT_TRUE(windows.Start({KESTRIN_CLIENT_PROGRAM}, On(desktop)));
    EXPECT_TRUE(
        WaitUntil([&] { return Services() == std::vector<pid_t> {windows.pid()} && own.Windows() > 0; }, Left(60)))
        << Services().size() << " services; " << own.Windows() << " windows on the user's display";
    EXPECT_EQ(foreign.Windows(), 0);
    StopWithin(windows);
    ASSERT_TRUE(WaitUntil([&] { return Services().empty(); }, Left(60))) << "the desktop's service to end";

    // Said once, whether the service reaches that server by its socket or
    // over TCP.
    for (const std::string& name : {display, "127.0.0.1" + display})
        EXPECT_EQ(StartLine(name), Foreign(name));
}

// A stopped server takes the connection and never answers: the start ends
// headless within its bound, whoever runs that server, and the clients that
// wait for it are served within seconds.
TEST_F(KestrinClientDisplay, AStoppedDisplayEndsTheStartHeadlessWithinItsBound)
{
    struct Row {
        const char* server;
        bool foreign;
    };
    for (const Row& row : {Row {"another user's", true}, Row {"the user's own", false}}) {
        SCOPED_TRACE(row.server);
        XServer server;
        const std::string display = row.foreign ? server.Start(m_other, m_otherGroup) : server.Start(0, 0);
        ASSERT_FALSE(display.empty()) << "the Xvfb";
        ASSERT_TRUE(server.Hold()) << "the Xvfb stopped";

        const double seconds = ClientsServed(display);
        std::printf("%d clients on %s stopped display served in %.1f s\n", kClients, row.server, seconds);
        const pid_t service = HeadlessService();
        ASSERT_GT(service, 0);
        StopService(service);

        EXPECT_EQ(StartLine(display), row.foreign ? Foreign(display)
                                                  : "KestrinClient: the display \"" + display
                                                        + "\" does not answer within 10 seconds; running headless");
    }
}

// A Wayland display named by its path, whose compositor (a socket that
// takes connections) another user runs, is judged alike.
TEST_F(KestrinClientDisplay, AnotherUsersWaylandDisplayIsSaidAndServedHeadless)
{
    TempFolder above {"kestrin-wayland"};
    const std::string folder = above.path() + "/other";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), m_other, m_otherGroup), 0);
    ASSERT_EQ(chmod(above.path().c_str(), 0755), 0);
    const std::string path = folder + "/wayland-0";
    ChildProcess compositor;
    ASSERT_TRUE(compositor.Start({"/usr/bin/setpriv", "--reuid=" + std::to_string(m_other),
                                  "--regid=" + std::to_string(m_otherGroup), "--clear-groups", "/usr/bin/python3", "-c",
                                  "import socket, sys, time\n"
                                  "s = socket.socket(socket.AF_UNIX)\n"
                                  "s.bind(sys.argv[1])\n"
                                  "s.listen()\n"
                                  "print('listening', flush=True)\n"
                                  "time.sleep(100000)\n",
                                  path},
                                 {}));
    std::string line;
    ASSERT_TRUE(compositor.ReadLine(line, LeftSeconds(60)) && line == "listening") << "the other user's compositor";
    EXPECT_EQ(StartLine("", {{"WAYLAND_DISPLAY", path}}),
              "KestrinClient: the Wayland display \"" + path + "\" is another user's: its compositor runs as user \""
                  + m_accounts.Name("xs") + "\" (uid " + std::to_string(m_other) + "); running headless");
}

// A daemon of the other user's on `address`, which takes connections of
// any user (his own bus's daemon would take only his); the address it
// prints, or "" where it did not start.
std::string StartBusDaemon(ChildProcess& daemon, const std::vector<std::string>& as, const std::string& config,
                           const std::string& address)
{
    std::vector<std::string> command = as;
    for (const std::string& arg : {std::string("dbus-daemon"), "--config-file=" + config, "--address=" + address,
                                   std::string("--nofork"), std::string("--print-address=1")})
        command.push_back(arg);
    std::string printed;
    return daemon.Start(command, {}) && daemon.ReadLine(printed, LeftSeconds(60)) ? printed : std::string();
}

// A session bus address left from an ended session (a tmux that outlived
// it), which another user serves since with his own daemon, a tray watcher
// and an accessibility bus he says is on, and an accessibility bus named
// by the session: the desktop start uses none of his. It says so once,
// shows its profile window as without a tray host, and neither of his
// buses takes a connection of the user's, offers of a tray icon or asks
// for his accessibility bus included.
TEST_F(KestrinClientDisplay, AnotherUsersSessionBusGetsNoTrayIconAndNoAccessibility)
{
    XServer own;
    const std::string display = own.Start(0, 0);
    ASSERT_FALSE(display.empty()) << "the user's Xvfb";
    TempFolder shared {"kestrin-bus"};
    ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0);
    const std::string config = shared.path() + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
                             "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>\n"
                             "<allow send_destination=\"*\"/><allow eavesdrop=\"true\"/></policy></busconfig>\n";
    ASSERT_EQ(chmod(config.c_str(), 0644), 0);
    const std::vector<std::string> as = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_other),
                                         "--regid=" + std::to_string(m_otherGroup), "--clear-groups"};
    const std::string unique = "/tmp/dbus-kestrin-" + std::to_string(getpid());
    const std::string his = "user \"" + m_accounts.Name("xs") + "\" (uid " + std::to_string(m_other) + ")";
    // A folder anyone may write: a socket of the user's there may be swapped
    // for his between the judgement and Qt's connection.
    const std::string open = shared.path() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    struct Row {
        const char* kind;
        std::string session;
        bool a11yNamed;
        // The session bus is the user's own daemon, at a path he can change.
        bool hers = false;
    };
    for (const Row& row :
         {Row {"abstract", "unix:abstract=" + unique + "-abstract", false},
          Row {"path", "unix:path=" + unique + "-path", false}, Row {"accessibility bus named", "", true},
          Row {"the user's bus in a folder others can write", "unix:path=" + open + "/bus", false, true}}) {
        SCOPED_TRACE(row.kind);
        ChildProcess sessionDaemon;
        ChildProcess a11yDaemon;
        const std::string session =
            StartBusDaemon(sessionDaemon, row.hers ? std::vector<std::string> {} : as, config,
                           row.session.empty() ? "unix:abstract=" + unique + "-s" : row.session);
        const std::string a11y = StartBusDaemon(a11yDaemon, as, config, "unix:abstract=" + unique + "-a11y");
        ASSERT_FALSE(session.empty() || a11y.empty()) << "the other user's buses";
        ChildProcess peers;
        std::vector<std::string> command = as;
        for (const std::string& arg : {std::string(KESTRIN_BUS_PEERS), session, a11y})
            command.push_back(arg);
        std::string line;
        ASSERT_TRUE(peers.Start(command, {}) && peers.ReadLine(line, LeftSeconds(60)) && line == "serving")
            << "the other user's tray watcher and accessibility bus: " << line;

        std::map<std::string, std::string> env = On(display);
        env["QT_QPA_PLATFORM"] = "xcb";
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        if (!row.session.empty())
            env["DBUS_SESSION_BUS_ADDRESS"] = row.session;
        const std::string named = a11y.substr(0, a11y.find(','));
        if (row.a11yNamed)
            env["AT_SPI_BUS_ADDRESS"] = named;
        ChildProcess client;
        ASSERT_TRUE(client.Start({"/bin/sh", "-c", "exec \"$0\" 2>&1", KESTRIN_CLIENT_PROGRAM}, env));
        EXPECT_TRUE(client.ReadLine(line, LeftSeconds(60))) << "KestrinClient's line";
        const std::string why = row.hers ? "is not shown to be this user's: its socket is reached through \"" + open
                                               + "\", which can be written by others without the sticky bit"
                                         : "is another user's: its daemon runs as " + his;
        EXPECT_EQ(line, row.a11yNamed
                            ? "KestrinClient: the accessibility bus \"" + named + "\" " + why + "; running without it"
                            : "KestrinClient: the session bus \"" + row.session + "\" " + why + "; running without it");
        EXPECT_EQ(RunProgram({"timeout", std::to_string(LeftSeconds(60)), "xdotool", "search", "--sync",
                              "--onlyvisible", "--name", "Kestrin Profiles"},
                             {{"DISPLAY", display}}),
                  0)
            << "the profile window on the user's display";

        // A call of his own on each bus comes after all that the start did
        // there.
        for (const std::string& bus : {session, a11y}) {
            std::vector<std::string> mark = as;
            for (const char* arg :
                 {"dbus-send", "--print-reply", "--dest=org.kestrin.TestPeers", "/mark", "org.kestrin.TestPeers.Mark"})
                mark.push_back(arg);
            mark.insert(mark.end() - 4, "--bus=" + bus);
            EXPECT_EQ(RunProgram(mark, {}), 0) << "the other user's call on his bus";
        }
        std::vector<std::string> reached;
        int marks = 0;
        while (marks < 2 && peers.ReadLine(line, LeftSeconds(60))) {
            if (line.starts_with("mark "))
                ++marks;
            else
                reached.push_back(line);
        }
        EXPECT_EQ(marks, 2) << "the other user's calls on his buses";
        EXPECT_EQ(reached, std::vector<std::string> {}) << "what the start did on the other user's buses";
        StopWithin(client);
    }
}

}  // namespace
}  // namespace kestrin::app::test

namespace kestrin::app::test {
namespace {

// A display number that x_relays.py serves, started through `through` with
// `args`: its display number once it serves, or "" where it did not start.
std::string StartRelay(ChildProcess& relay, const std::vector<std::string>& through,
                       const std::vector<std::string>& args)
{
    std::vector<std::string> command = through;
    command.push_back("/usr/bin/python3");
    command.push_back(KESTRIN_APP_TESTS_DIR "/x_relays.py");
    command.insert(command.end(), args.begin(), args.end());
    std::string number;
    std::string serving;
    if (!relay.Start(command, {}) || !relay.ReadLine(number, 300) || !relay.ReadLine(serving, 60)
        || serving != "serving")
        return std::string();
    return number;
}

// Another user serves "localhost:N" left from an ssh -X that ended: he
// closes his listener the moment a connection comes, relays it to his own
// Xvfb, listens again 50 ms later, and holds 38,000 further listening
// sockets within his limits, so that a judgement that looks for the port's
// listener once connected finds none. The connection's own other end is his
// all the same: no window on his server, and the clients are served.
TEST_F(KestrinClientDisplay, ARelayThatHidesItsListenerGetsNoWindow)
{
    XServer his;
    ASSERT_FALSE(his.Start(m_other, m_otherGroup).empty()) << "the other user's Xvfb";
    ChildProcess relay;
    const std::string number = StartRelay(relay,
                                          {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_other),
                                           "--regid=" + std::to_string(m_otherGroup), "--clear-groups"},
                                          {"hide", his.Socket(), "2", "19000"});
    ASSERT_FALSE(number.empty()) << "the other user's relay";
    const std::string display = "localhost:" + number;

    const double seconds = ClientsServed(display);
    std::printf("%d clients on a relay that hides its listener served in %.1f s\n", kClients, seconds);
    const pid_t service = HeadlessService();
    ASSERT_GT(service, 0);
    EXPECT_EQ(his.Windows(), 0) << "windows of the service on the other user's display";
    StopService(service);
    EXPECT_EQ(StartLine(display), Foreign(display));
}

// Qt connects about 0.1 s after the start judged the display: another user
// who begins to listen in between, where xcb tries first, would get Qt's
// connection. Over TCP ([::1], where localhost resolves to it first and the
// user's server listens on 127.0.0.1 only) Qt is given the address judged:
// the user's desktop serves with its windows, none on his server. At the
// abstract name, where the user's server holds only its socket file (which
// xcb tries after that name whatever it is given), it is Qt's connection
// that is judged: no window on his server, the clients are served headless,
// and the start says so once, naming him.
TEST_F(KestrinClientDisplay, AnotherUserListeningAfterTheJudgementGetsNoWindow)
{
    // localhost as a system resolves it that has IPv6 first.
    const std::string hosts = m_home.path() + "/hosts";
    std::ofstream(hosts) << "::1 localhost\n127.0.0.1 localhost\n";
    const std::vector<std::string> ipv6First = {
        "/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
    struct Row {
        const char* kind;
        const char* host;
        std::vector<std::string> through;
        bool headless;
    };
    for (const Row& row : {Row {"abstract", "", {}, true}, Row {"ipv6", "localhost", ipv6First, false}}) {
        SCOPED_TRACE(row.kind);
        XServer own;
        XServer his;
        ASSERT_FALSE(own.Start(0, 0).empty()) << "the user's Xvfb";
        ASSERT_FALSE(his.Start(m_other, m_otherGroup).empty()) << "the other user's Xvfb";
        const std::vector<std::string> late = {
            "late", row.kind, std::to_string(m_other), std::to_string(m_otherGroup), own.Socket(), his.Socket()};
        ChildProcess served;
        const std::string number = StartRelay(served, {}, late);
        ASSERT_FALSE(number.empty()) << "the user's display and the other user's late listener";

        const double seconds = ClientsServed(row.host + std::string(":") + number, {}, row.through);
        std::printf("%d clients on a display another user listens on late (%s) served in %.1f s\n", kClients, row.kind,
                    seconds);
        if (!row.headless) {
            std::vector<pid_t> services;
            EXPECT_TRUE(WaitUntil([&] { return (services = Services()).size() == 1 && own.Windows() > 0; }, Left(60)))
                << services.size() << " services; " << own.Windows() << " windows on the user's display; "
                << his.Windows() << " on his";
            EXPECT_EQ(his.Windows(), 0) << "windows of the service on the other user's display";
            // Ended as the fixture ends a desktop service: its stop is not
            // what this row asks.
            for (const pid_t pid : services)
                kill(pid, SIGTERM);
            if (!WaitUntil([&] { return Services().empty(); }, Left(30)))
                for (const pid_t pid : Services())
                    kill(pid, SIGKILL);
            EXPECT_TRUE(WaitUntil([&] { return Services().empty(); }, Left(30))) << "the desktop service to end";
            continue;
        }
        const pid_t service = HeadlessService();
        ASSERT_GT(service, 0);
        EXPECT_EQ(his.Windows(), 0) << "windows of the service on the other user's display";
        StopService(service);

        // Said once, naming him, by the start that judged Qt's connection
        // (Qt told to try X alone, so that no line of its own comes first).
        ChildProcess said;
        const std::string next = StartRelay(said, {}, late);
        ASSERT_FALSE(next.empty()) << "a second late listener";
        const std::string display = row.host + std::string(":") + next;
        EXPECT_EQ(StartLine(display, {{"QT_QPA_PLATFORM", "xcb"}}, row.through), Foreign(display));
    }
}

// With Wayland tried first, the start judges the user's own compositor and
// stops there; Qt's Wayland plugin then fails and Qt falls back to X, on a
// DISPLAY that another user's server holds. The X connection Qt opened is
// judged: no window there, and the clients are served.
TEST_F(KestrinClientDisplay, AFailingWaylandStartFallsBackToAJudgedDisplay)
{
    XServer his;
    const std::string display = his.Start(m_other, m_otherGroup);
    ASSERT_FALSE(display.empty()) << "the other user's Xvfb";
    // The user's compositor answers what is asked; the plugin Qt finds for
    // Wayland does not load.
    const std::string compositor = m_home.path() + "/run/wayland-test";
    ChildProcess answering;
    ASSERT_TRUE(answering.Start({"/usr/bin/python3", "-c",
                                 "import socket, sys, threading\n"
                                 "s = socket.socket(socket.AF_UNIX)\n"
                                 "s.bind(sys.argv[1])\n"
                                 "s.listen()\n"
                                 "print('listening', flush=True)\n"
                                 "def answer(c):\n"
                                 "    try:\n"
                                 "        while c.recv(4096):\n"
                                 "            c.sendall(bytes(12))\n"
                                 "    except OSError:\n"
                                 "        pass\n"
                                 "while True:\n"
                                 "    threading.Thread(target=answer, args=(s.accept()[0],), daemon=True).start()\n",
                                 compositor},
                                {}));
    std::string line;
    ASSERT_TRUE(answering.ReadLine(line, LeftSeconds(60)) && line == "listening") << "the user's compositor";
    const std::string plugins = m_home.path() + "/plugins";
    ASSERT_EQ(mkdir(plugins.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((plugins + "/platforms").c_str(), 0700), 0);
    std::ofstream(plugins + "/platforms/libqwayland-generic.so") << "not a plugin\n";

    const double seconds = ClientsServed(
        display, {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"WAYLAND_DISPLAY", compositor}, {"QT_PLUGIN_PATH", plugins}});
    std::printf("%d clients where Wayland fails and X is another user's served in %.1f s\n", kClients, seconds);
    const pid_t service = HeadlessService();
    ASSERT_GT(service, 0);
    EXPECT_EQ(his.Windows(), 0) << "windows of the service on the other user's display";
}

}  // namespace
}  // namespace kestrin::app::test
