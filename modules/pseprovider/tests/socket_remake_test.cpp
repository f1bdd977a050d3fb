// The user's service while the folders of its socket go and come back: a
// data home moved away and back, a runtime folder removed as the service
// makes its socket, the socket removed again and again. Real processes of a
// user of this run alone (through setpriv): KestrinClient --headless and the
// client program e2e_sign.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../comsock/tests/service_run.h"
#include "test_process.h"
#include "user_home.h"
#include "zelk_loader.h"

namespace {

using kestrin::testsupport::ReadText;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;
using kestrin::testsupport::WaitUntil;
using ZELK::PSESVC::COMSOCK::test::Service;
using ZELK::ZELKPSE::test::MakeUserHome;

constexpr auto kPatience = std::chrono::seconds(120);
constexpr char kServed[] = "ok pse\nok own\nok sign\n";

// A session of the user: its XDG_RUNTIME_DIR, empty for none (cron, "su -").
struct Session {
    std::string runtime;
};

bool IsSocket(const std::string& path, ino_t* inode = nullptr)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    if (inode != nullptr)
        *inode = info.st_ino;
    return true;
}

class SocketRemake : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root, to run as a user of this run alone";
        m_uid = 110000 + static_cast<uid_t>(getpid() % 20000);
        m_id = std::to_string(m_uid);
        m_tests = ZELK_FindOwnModuleDir();
        m_home = m_folder.path() + "/user";
        ASSERT_EQ(chmod(m_folder.path().c_str(), 0755), 0);
        ASSERT_TRUE(MakeUserHome(
            m_home, m_uid,
            {"", "/run", "/run2", "/.local", "/.local/share", "/config", "/config/kestrin", "/state", "/trace"}, {},
            "/CN=remake", m_tests + "/../bin/kestrin-keystore",
            [this](const std::vector<std::string>& program) { return As(Cron(), program); }));
    }

    void TearDown() override
    {
        for (const pid_t pid : Services())
            kill(pid, SIGKILL);
        m_started.clear();
    }

    bool MakeUsersFolder(const std::string& path) const
    {
        return mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), m_uid, m_uid) == 0;
    }

    Session Own() const { return {m_home + "/run"}; }
    Session Other() const { return {m_home + "/run2"}; }
    static Session Cron() { return {""}; }
    // The data home, without XDG_DATA_HOME: "~/.local/share".
    std::string DataHome() const { return m_home + "/.local/share"; }

    // The words that run `program` as the user in `session`.
    std::vector<std::string> As(const Session& session, const std::vector<std::string>& program,
                                const std::map<std::string, std::string>& extra = {}) const
    {
        std::vector<std::string> words = {
            "setpriv", "--reuid=" + m_id, "--regid=" + m_id, "--clear-groups", "--", "env", "--default-signal=INT",
            "-u",      "XDG_DATA_HOME"};
        if (session.runtime.empty())
            words.insert(words.end(), {"-u", "XDG_RUNTIME_DIR"});
        else
            words.push_back("XDG_RUNTIME_DIR=" + session.runtime);
        words.insert(words.end(),
                     {"HOME=" + m_home, "XDG_CONFIG_HOME=" + m_home + "/config", "XDG_STATE_HOME=" + m_home + "/state",
                      "QT_QPA_PLATFORM=offscreen", "DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/x"});
        for (const auto& [key, value] : extra)
            words.push_back(key + "=" + value);
        words.insert(words.end(), program.begin(), program.end());
        return words;
    }

    // A client program's signature in `session`: its output.
    std::string Sign(const Session& session) const
    {
        std::string output;
        RunProgram(As(session, {m_tests + "/e2e_sign", m_home + "/ec.der", "sign", "ec", m_home + "/data.bin",
                                m_home + "/ec.sig"}),
                   {}, &output);
        return output;
    }

    // A client program's listing of the slots in `session`, which needs no
    // identity: its output.
    std::string Slots(const Session& session) const
    {
        std::string output;
        RunProgram(As(session, {m_tests + "/e2e_sign", m_home + "/ec.der", "slots"}), {}, &output);
        return output;
    }

    // KestrinClient --headless as the user in `session`, with `extra`.
    Service* Start(const Session& session, std::map<std::string, std::string> extra = {})
    {
        if (extra.contains("LD_PRELOAD")) {
            const char* asan = std::getenv("ASAN_OPTIONS");
            extra["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        }
        m_log = m_home + "/start" + std::to_string(m_started.size()) + ".err";
        m_started.push_back(std::make_unique<Service>(
            ZELK::PSESVC::COMSOCK::test::StartService(As(session, {}, extra), {{"LD_PRELOAD", ""}}, m_log)));
        return m_started.back().get();
    }

    // Until `service` listens on the socket of `session` (or ends), then
    // until a client there is served: whether it was. A client that came
    // before the socket would start a service of its own.
    bool Serves(Service* service, const Session& session) const
    {
        const std::string socket =
            (session.runtime.empty() ? DataHome() + "/kestrin-socket" : session.runtime + "/kestrin") + "/"
            + SocketName();
        return WaitUntil([&] { return service->Ended() || IsSocket(socket); }, kPatience) && !service->Ended()
               && ServedWithin(session);
    }

    // Until a client of `session` is served, at most `limit`: whether it was.
    bool ServedWithin(const Session& session, std::chrono::seconds limit = kPatience) const
    {
        return WaitUntil([&] { return Sign(session) == kServed; }, limit);
    }

    std::vector<pid_t> Services() const
    {
        return kestrin::testsupport::ProcessesOf(m_tests + "/../bin/KestrinClient", "HOME=" + m_home);
    }

    void StopAll()
    {
        for (const pid_t pid : Services())
            kill(pid, SIGTERM);
        WaitUntil([&] { return Services().empty(); }, kPatience);
        m_started.clear();
    }

    // The socket the key store's claim names (its record's second line).
    std::string ClaimedSocket() const
    {
        std::istringstream record(ReadText(DataHome() + "/kestrin/service.lock"));
        std::string pid;
        std::string socket;
        std::getline(record, pid);
        std::getline(record, socket);
        return socket;
    }

    std::string Log() const { return ReadText(m_log); }
    std::string Home() const { return m_home; }
    std::string Tests() const { return m_tests; }
    uid_t Uid() const { return m_uid; }
    std::string SocketName() const { return "org.kestrin.client." + m_id; }

private:
    TempFolder m_folder {"kestrin-remake-"};
    uid_t m_uid = 0;
    std::string m_id;
    std::string m_tests;
    std::string m_home;
    std::string m_log;
    std::vector<std::unique_ptr<Service>> m_started;
};

// The descriptors of process `pid` that are listening sockets.
size_t ListeningSockets(pid_t pid)
{
    std::set<std::string> listening;
    std::istringstream table(ReadText("/proc/net/unix"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode;
        if ((std::stoul(flags, nullptr, 16) & 0x10000) != 0)
            listening.insert("socket:[" + inode + "]");
    }
    size_t count = 0;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        count += listening.contains(target);
    }
    return count;
}

// How long the data home stays away, what is moved, and whether a client
// of a session without a runtime folder comes meanwhile.
struct Away {
    const char* moved;
    int seconds;
    bool clientMeanwhile;
};

class DataHomeAway : public SocketRemake, public ::testing::WithParamInterface<Away> {};

// The user moves the data home (or the folder above it) away and back while
// the service of a session without a runtime folder runs, its socket in the
// data home: nothing is made in its place, so the move back puts it where it
// was, and every client is served, the one meanwhile too.
TEST_P(DataHomeAway, IsWhereTheUserPutItAfterwardsAndEveryClientIsServed)
{
    const Away away = GetParam();
    Service* service = Start(Cron());
    ASSERT_TRUE(Serves(service, Cron())) << Log();
    const std::string moved = Home() + "/" + away.moved;
    const std::string aside = moved + ".old";
    const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(away.seconds);
    ASSERT_EQ(RunProgram(As(Cron(), {"mv", moved, aside}), {}), 0);
    // Served by the running service, whose key store is away with the data
    // home: it lists the slots, and starts or makes nothing.
    if (away.clientMeanwhile) {
        const std::string said = Slots(Cron());
        EXPECT_TRUE(said.starts_with("ok pse\n") && said.ends_with("ok slots\n"))
            << "a client while the data home is away: " << said;
    }
    std::this_thread::sleep_until(back);
    EXPECT_FALSE(std::filesystem::exists(moved)) << moved << " was made again while it was away";
    ASSERT_EQ(RunProgram(As(Cron(), {"mv", aside, moved}), {}), 0);
    EXPECT_FALSE(std::filesystem::exists(moved + "/" + std::filesystem::path(aside).filename().string()))
        << "the data home was put inside one made in its place";
    EXPECT_TRUE(std::filesystem::exists(DataHome() + "/kestrin/keystore.db"));
    EXPECT_TRUE(ServedWithin(Cron(), std::chrono::seconds(30))) << Log();
    EXPECT_EQ(Sign(Own()), kServed);
    EXPECT_EQ(Services(), std::vector<pid_t> {service->pid()})
        << (service->Ended() ? "the service ended, " + std::to_string(service->status()) : "") << Log();
}

INSTANTIATE_TEST_SUITE_P(Moves, DataHomeAway,
                         ::testing::Values(Away {".local/share", 2, true}, Away {".local/share", 10, false},
                                           Away {".local", 2, true}),
                         [](const ::testing::TestParamInfo<Away>& row) {
                             return std::string(row.param.moved[6] == '/' ? "Share" : "Local")
                                    + std::to_string(row.param.seconds) + "s"
                                    + (row.param.clientMeanwhile ? "WithAClient" : "");
                         });

// What a program of the user does while the data home, or the key store's
// own folder, is away.
enum class Meanwhile {
    StopsTheService,       // a stop in order, by the signal
    ReadsWithTheTool,      // the key store tool's commands that change nothing there is not
    ClientsSpellItAnother  // clients whose XDG_DATA_HOME spells the data home another way
};

struct WhileAway {
    const char* name;
    const char* moved;
    Meanwhile meanwhile;
    int signal;
};

class NothingMadeWhileAway : public SocketRemake, public ::testing::WithParamInterface<WhileAway> {};

// Nothing of Kestrin's makes the folder the user moved away, or the store in
// it: the move back puts it where it was, and clients of both sessions are
// served afterwards.
TEST_P(NothingMadeWhileAway, AndTheMoveBackPutsItWhereItWas)
{
    const WhileAway row = GetParam();
    Service* service = Start(Cron());
    ASSERT_TRUE(Serves(service, Cron())) << Log();
    const std::string moved = Home() + "/" + row.moved;
    const std::string aside = moved + ".old";
    ASSERT_EQ(RunProgram(As(Cron(), {"mv", moved, aside}), {}), 0);
    const std::string store = DataHome() + "/kestrin/keystore.db";
    switch (row.meanwhile) {
    case Meanwhile::StopsTheService:
        ASSERT_EQ(kill(service->pid(), row.signal), 0);
        ASSERT_TRUE(WaitUntil([&] { return service->Ended(); }, kPatience));
        EXPECT_EQ(service->status(), 0) << Log();
        break;
    case Meanwhile::ReadsWithTheTool:
        for (const std::vector<std::string>& command : {std::vector<std::string> {"list"},
                                                        {"remove-password", "QEV Hearthgate", "hgt"},
                                                        {"delete", "--sha1", std::string(40, '0')},
                                                        {"untrust", "--sha1", std::string(40, '0')}}) {
            // Its line on standard error, read through standard output.
            std::vector<std::string> words = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                              Tests() + "/../bin/kestrin-keystore"};
            words.insert(words.end(), command.begin(), command.end());
            std::string said;
            EXPECT_NE(RunProgram(As(Cron(), words), {}, &said), 0) << command[0] << ": " << said;
            EXPECT_NE(said.find("no key store is at \"" + store + "\""), std::string::npos)
                << command[0] << ": " << said;
        }
        break;
    case Meanwhile::ClientsSpellItAnother:
        for (const std::string& spelling :
             {DataHome() + "/", Home() + "/./.local//share", Home() + "/.local/../.local/share/."}) {
            std::string said;
            RunProgram(As(Cron(), {Tests() + "/e2e_sign", Home() + "/ec.der", "slots"}, {{"XDG_DATA_HOME", spelling}}),
                       {}, &said);
            EXPECT_TRUE(said.starts_with("ok pse\n") && said.ends_with("ok slots\n")) << spelling << ": " << said;
        }
        break;
    }
    EXPECT_FALSE(std::filesystem::exists(moved)) << moved << " was made again while it was away";
    ASSERT_EQ(RunProgram(As(Cron(), {"mv", aside, moved}), {}), 0);
    EXPECT_FALSE(std::filesystem::exists(moved + "/" + std::filesystem::path(aside).filename().string()))
        << "the folder was put inside one made in its place";
    EXPECT_TRUE(std::filesystem::exists(store));
    EXPECT_TRUE(ServedWithin(Cron(), std::chrono::seconds(30))) << Log();
    EXPECT_EQ(Sign(Own()), kServed);
}

INSTANTIATE_TEST_SUITE_P(
    Meanwhile, NothingMadeWhileAway,
    ::testing::Values(WhileAway {"StoppedByTerm", ".local/share", Meanwhile::StopsTheService, SIGTERM},
                      WhileAway {"StoppedByHangUp", ".local/share", Meanwhile::StopsTheService, SIGHUP},
                      WhileAway {"StoreFolderAwayStoppedByTerm", ".local/share/kestrin", Meanwhile::StopsTheService,
                                 SIGTERM},
                      WhileAway {"ToolReads", ".local/share", Meanwhile::ReadsWithTheTool, 0},
                      WhileAway {"StoreFolderAwayToolReads", ".local/share/kestrin", Meanwhile::ReadsWithTheTool, 0},
                      WhileAway {"ClientsSpellItAnother", ".local/share", Meanwhile::ClientsSpellItAnother, 0}),
    [](const ::testing::TestParamInfo<WhileAway>& row) { return std::string(row.param.name); });

// A file system of the test's own, mounted while it lives.
class Mounted {
public:
    explicit Mounted(const std::string& path) : m_path(path)
    {
        m_mounted = mkdir(path.c_str(), 0700) == 0
                    && RunProgram({"mount", "-t", "tmpfs", "-o", "size=256m,mode=0700", "tmpfs", path}, {}) == 0;
    }
    ~Mounted()
    {
        if (m_mounted)
            RunProgram({"umount", "-l", m_path}, {});
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    bool mounted() const { return m_mounted; }

private:
    std::string m_path;
    bool m_mounted = false;
};

// The data home moved to another file system and back while the service of
// a session without a runtime folder runs, its socket in the data home: mv
// copies, then empties and removes the source, and the service makes
// nothing in the folder being removed, so both moves end well, nothing is
// left behind or nested, and every client is served afterwards.
TEST_F(SocketRemake, ADataHomeMovedToAnotherFileSystemAndBackLeavesNothingBehind)
{
    const std::string elsewhere = std::filesystem::path(Home()).parent_path().string() + "/other";
    const Mounted other(elsewhere);
    if (!other.mounted())
        GTEST_SKIP() << "needs a tmpfs mounted, which this system does not let root do";
    ASSERT_EQ(chown(elsewhere.c_str(), Uid(), Uid()), 0);
    // Files beside the store, as every program's data is: their copy and
    // removal take a moment.
    const std::string many = DataHome() + "/many";
    ASSERT_TRUE(MakeUsersFolder(many));
    for (int i = 0; i < 3000; ++i) {
        const std::string file = many + "/" + std::to_string(i);
        std::ofstream(file) << std::string(256, 'x');
        ASSERT_EQ(chown(file.c_str(), Uid(), Uid()), 0);
    }
    Service* service = Start(Cron());
    ASSERT_TRUE(Serves(service, Cron())) << Log();
    const std::string away = elsewhere + "/share";
    std::string said;
    EXPECT_EQ(RunProgram(As(Cron(), {"mv", DataHome(), away}), {}, &said), 0) << said;
    EXPECT_FALSE(std::filesystem::exists(DataHome())) << "left behind, or made again while it was moved";
    said.clear();
    ASSERT_EQ(RunProgram(As(Cron(), {"mv", away, DataHome()}), {}, &said), 0) << said;
    EXPECT_FALSE(std::filesystem::exists(DataHome() + "/share")) << "the data home was put inside one left behind";
    EXPECT_TRUE(std::filesystem::exists(DataHome() + "/kestrin/keystore.db"));
    EXPECT_TRUE(ServedWithin(Cron(), std::chrono::seconds(30))) << Log();
    EXPECT_EQ(Sign(Own()), kServed);
    EXPECT_EQ(Services(), std::vector<pid_t> {service->pid()}) << Log();
}

// The runtime folder removed the moment the service's socket appears there,
// before the service watches its path (a logout while it starts): the
// service makes its socket again beside the data home, its claim names that
// one, and clients of another runtime folder, of none and of a new login
// are served by the one service. Round after round.
TEST_F(SocketRemake, ARuntimeFolderRemovedAsTheSocketIsMadeLeavesNoClaimOfAGoneSocket)
{
    const std::string hold = Home() + "/hold";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::ofstream(hold).close();
        Service* service = Start(Own(), {{"LD_PRELOAD", KESTRIN_HOLD_PROBE}, {"KESTRIN_HOLD_LINKED", hold}});
        ASSERT_TRUE(WaitUntil([&] { return access((hold + ".held").c_str(), F_OK) == 0 || service->Ended(); }))
            << Log();
        ASSERT_FALSE(service->Ended()) << Log();
        std::filesystem::remove_all(Own().runtime);
        std::filesystem::remove(hold);
        std::filesystem::remove(hold + ".held");
        // Before any client, which would otherwise start a service of its own.
        EXPECT_TRUE(WaitUntil([&] { return IsSocket(ClaimedSocket()) || service->Ended(); }, std::chrono::seconds(30)))
            << "the claim names " << ClaimedSocket() << "\n"
            << Log();
        EXPECT_EQ(Sign(Cron()), kServed);
        EXPECT_EQ(Sign(Other()), kServed);
        ASSERT_TRUE(MakeUsersFolder(Own().runtime));
        EXPECT_EQ(Sign(Own()), kServed) << "a client of a new login";
        EXPECT_EQ(Services(), std::vector<pid_t> {service->pid()});
        StopAll();
    }
}

// However often the socket is made again, the service holds as many
// listening sockets as it did at first: a replaced one is closed.
TEST_F(SocketRemake, TheListeningSocketsStayAsManyAfterAHundredRemakes)
{
    Service* service = Start(Own());
    ASSERT_TRUE(Serves(service, Own())) << Log();
    const std::string socket = Own().runtime + "/kestrin/" + SocketName();
    const size_t before = ListeningSockets(service->pid());
    ASSERT_GT(before, 0u);
    for (int remake = 0; remake < 100; ++remake) {
        ino_t old = 0;
        ASSERT_TRUE(IsSocket(socket, &old));
        ASSERT_EQ(unlink(socket.c_str()), 0);
        ino_t now = 0;
        ASSERT_TRUE(WaitUntil([&] { return IsSocket(socket, &now) && now != old; }, kPatience))
            << "remake " << remake << ": " << Log();
    }
    EXPECT_TRUE(ServedWithin(Own(), std::chrono::seconds(30)));
    // The last one replaced is closed once its waiting threads have left it.
    EXPECT_TRUE(WaitUntil([&] { return ListeningSockets(service->pid()) == before; }, std::chrono::seconds(10)))
        << ListeningSockets(service->pid()) << " listening sockets, " << before << " at first";
}

// A service whose socket cannot be made again where the session leads (a
// data home too deep for the fallback's path) says so on its standard
// error, not only in its trace.
TEST_F(SocketRemake, ASocketThatCannotBeMadeAgainIsSaidOnStandardError)
{
    const std::string deep = Home() + "/" + std::string(96, 'd');
    ASSERT_TRUE(MakeUsersFolder(deep));
    Start(Own(), {{"XDG_DATA_HOME", deep}});
    const std::string socket = Own().runtime + "/kestrin/" + SocketName();
    ASSERT_TRUE(WaitUntil([&] { return IsSocket(socket); }, kPatience)) << Log();
    std::filesystem::remove_all(Own().runtime);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Log().find("cannot be made again where the session leads: the socket path in") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << Log();
}

}  // namespace
