// The user's one service in the states of the key store's folder around it,
// as real processes: KestrinClient, the key store's tool and a client program
// of another session (another XDG_RUNTIME_DIR, as under cron or "su -"). Each
// row changes the folder under the running service; afterwards the service
// signs with what the store at the path holds, its claim is there, and a
// start from the other session leaves the store and its identities alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"
#include "zelk_loader.h"

namespace ZELK::ZELKPSE::test {
namespace {

using kestrin::testsupport::ChildProcess;
using kestrin::testsupport::ReadText;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;
using kestrin::testsupport::WaitUntil;

// Within seconds on an idle machine; the bound is for a busy one.
constexpr auto kPatience = std::chrono::seconds(60);

bool Shell(const std::string& command)
{
    std::string said;
    const int status = RunProgram({"sh", "-c", "(" + command + ") 2>&1"}, {}, &said);
    if (status != 0)
        std::fprintf(stderr, "\"%s\" ended %d: %s\n", command.c_str(), status, said.c_str());
    return status == 0;
}

// service.lock held by flock(1) for `holder`, which runs its command as a
// child that says its process id. An end of flock leaves that command
// running with this program's output open, so a run of the whole program
// waited for its ten minutes to close it: the command is ended with the test
// however the test ends (declared after `holder`, it goes first).
class LockHeld {
public:
    ~LockHeld()
    {
        if (m_command > 0)
            kill(m_command, SIGTERM);
    }

    bool Hold(ChildProcess& holder, const std::string& lock)
    {
        std::string line;
        if (!holder.Start({"sh", "-c", "exec flock \"$0\" sh -c 'echo held $$; exec sleep 600'", lock}, {})
            || !holder.ReadLine(line, 60) || line.rfind("held ", 0) != 0)
            return false;
        m_command = static_cast<pid_t>(std::stol(line.substr(5)));
        return m_command > 0;
    }

private:
    pid_t m_command = -1;
};

class ClaimStates : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_home = m_folder.path() + "/home";
        ASSERT_EQ(mkdir(m_home.c_str(), 0700), 0);
        ASSERT_TRUE(kestrin::testsupport::UseHeadlessHome(m_home));
        ASSERT_EQ(mkdir((m_home + "/run2").c_str(), 0700), 0);
        m_tests = ZELK_FindOwnModuleDir();
        m_client = m_tests + "/../bin/KestrinClient";
        m_tool = m_tests + "/../bin/kestrin-keystore";
        m_data = m_home + "/data";
        std::ofstream(Path("password")) << "secret\n";
        std::ofstream(Path("data.bin")) << "Signed by the one service of the user.\n";
    }

    void TearDown() override
    {
        for (pid_t pid : Services())
            kill(pid, SIGTERM);
        EXPECT_TRUE(WaitUntil([&] { return Services().empty(); }));
    }

    std::string Path(const std::string& name) const { return m_folder.path() + "/" + name; }

    // The KestrinClient processes of this test's home.
    std::vector<pid_t> Services() const { return kestrin::testsupport::ProcessesOf(m_client, "HOME=" + m_home); }

    // An EC identity `name` to sign with ("<name>.p12" and its certificate
    // "<name>.der"), and one kept under the system's own name as the service
    // keeps one it enrolled, "QEV Kestrin (<name>)" ("<name>-kept.p12").
    bool MakeIdentities(const std::string& name) const
    {
        const auto make = [&](const std::string& b, const std::string& friendly) {
            return kestrin::testsupport::MakeTestIdentity(b, "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=" + name,
                                                          "digitalSignature", friendly);
        };
        return make(Path(name), "") && make(Path(name + "-kept"), "QEV Kestrin (" + name + ")");
    }

    // Both identities of `name` into the key store of `dataHome` (empty:
    // the user's).
    bool Import(const std::string& name, const std::string& dataHome = "") const
    {
        std::map<std::string, std::string> env;
        if (!dataHome.empty())
            env["XDG_DATA_HOME"] = dataHome;
        std::string out;
        // The tool refuses the system's own names: the kept one goes in as
        // the service puts what it enrolled, through the store itself.
        int status =
            RunProgram({m_tool, "import", Path(name) + ".p12", "--password-file", Path("password")}, env, &out);
        if (status == 0)
            status =
                RunProgram({m_tests + "/zelkpse_keystore_child", "import", Path(name + "-kept") + ".p12"}, env, &out);
        if (status != 0)
            ADD_FAILURE() << "the import of " << name << " ended " << status << ":\n" << out;
        return status == 0;
    }

    bool Listed(const std::string& name) const
    {
        std::string out;
        RunProgram({m_tool, "list"}, {}, &out);
        return out.find("QEV Kestrin (" + name + ")") != std::string::npos;
    }

    // The client program signs with identity `name`, in the session whose
    // runtime folder is `runtime`; its output.
    std::string Sign(const std::string& name, const std::string& runtime) const
    {
        std::string out;
        RunProgram({m_tests + "/e2e_sign", Path(name) + ".der", "sign", "ec", Path("data.bin"), Path(name + ".sig")},
                   {{"XDG_RUNTIME_DIR", runtime}}, &out);
        return out;
    }

    // The process id the claim beside the key store names; 0 for none.
    pid_t Claimant() const
    {
        std::istringstream record(ReadText(m_data + "/kestrin/service.lock"));
        long pid = 0;
        record >> pid;
        return static_cast<pid_t>(pid);
    }

    // KestrinClient --headless started in the session of `runtime`; its
    // standard error and exit status when it ended within `seconds`
    // (refused), else 124 once that bound stopped it.
    int StartElsewhere(const std::string& runtime, int seconds, std::string* err) const
    {
        return RunProgram({"sh", "-c", "exec timeout " + std::to_string(seconds) + " \"$0\" --headless 2>&1", m_client},
                          {{"XDG_RUNTIME_DIR", runtime}}, err);
    }

    TempFolder m_folder {"claim-states"};
    std::string m_home;
    std::string m_tests;
    std::string m_client;
    std::string m_tool;
    std::string m_data;
};

// The store's folder replaced, moved or removed under the running service,
// each state a row. The service takes up the store now at the path and
// claims it there: a start from another session is refused beside it and the
// identity the service keeps there stays, and a client of that session is
// served by it.
TEST_F(ClaimStates, TheClaimFollowsTheStoreFolderEveryWayItIsReplaced)
{
    ASSERT_TRUE(MakeIdentities("Start"));
    ASSERT_TRUE(Import("Start"));
    const std::string own = m_home + "/run";
    const std::string other = m_home + "/run2";
    ChildProcess service;
    ASSERT_TRUE(service.Start({m_client, "--headless"}, {}));
    // Claimed before a client comes, which would otherwise start a service
    // of its own while this one starts.
    ASSERT_TRUE(WaitUntil([&] { return Claimant() == service.pid(); }, kPatience));
    ASSERT_TRUE(WaitUntil([&] { return Sign("Start", own) == "ok pse\nok own\nok sign\n"; }));
    const std::string kestrin = m_data + "/kestrin";

    struct Row {
        const char* state;
        std::function<bool(const std::string& name)> change;
    };
    const Row rows[] = {
        {"kestrin/ removed (rm -r) and an identity imported a second later",
         [&](const std::string& name) {
             const bool removed = Shell("rm -r '" + kestrin + "'");
             std::this_thread::sleep_for(std::chrono::seconds(1));
             return removed && Import(name);
         }},
        {"kestrin/ moved aside, a new one made and an identity imported there",
         [&](const std::string& name) {
             return Shell("mv '" + kestrin + "' '" + kestrin + ".moved' && mkdir -m 700 '" + kestrin + "'")
                    && Import(name);
         }},
        {"kestrin/ replaced by a folder moved in place of it",
         [&](const std::string& name) {
             return Shell("mkdir -m 700 '" + Path("ready") + "'") && Import(name, Path("ready"))
                    && Shell("mv '" + kestrin + "' '" + kestrin + ".replaced' && mv '" + Path("ready") + "/kestrin' '"
                             + kestrin + "'");
         }},
        {"the data folder above it moved aside, a new one made and an identity imported",
         [&](const std::string& name) {
             return Shell("mv '" + m_data + "' '" + m_data + ".moved' && mkdir -m 700 '" + m_data + "'")
                    && Import(name);
         }},
        {"the data folder above it removed (rm -r) and an identity imported",
         [&](const std::string& name) { return Shell("rm -r '" + m_data + "'") && Import(name); }},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        const std::string name = "Row " + std::to_string(++n);
        ASSERT_TRUE(MakeIdentities(name));
        ASSERT_TRUE(row.change(name));
        // Taken up: the service signs with the identity of the new store.
        const auto changed = std::chrono::steady_clock::now();
        std::string signedOut;
        const bool takenUp = WaitUntil(
            [&] {
                signedOut = Sign(name, own);
                return signedOut == "ok pse\nok own\nok sign\n";
            },
            kPatience);
        const auto after =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
        const bool claimed = WaitUntil([&] { return Claimant() == service.pid(); }, kPatience);
        const std::string client = Sign(name, other);
        std::string second;
        const int status = StartElsewhere(other, 30, &second);
        const bool kept = Listed(name);
        std::string said = client;
        std::replace(said.begin(), said.end(), '\n', ' ');
        std::printf("%s: taken up %s (%lld ms), claim %s, the other session's client \"%s\", a start there %s, the "
                    "identity %s\n",
                    row.state, takenUp ? "yes" : "no", static_cast<long long>(after.count()),
                    claimed ? "there" : "missing", said.c_str(), status == 1 ? "refused" : "ran",
                    kept ? "kept" : "gone");
        EXPECT_TRUE(takenUp) << signedOut;
        EXPECT_TRUE(claimed) << ReadText(kestrin + "/service.lock");
        EXPECT_EQ(client, "ok pse\nok own\nok sign\n");
        EXPECT_EQ(status, 1) << second;
        EXPECT_NE(second.find("a Kestrin service already runs for this user"), std::string::npos) << second;
        EXPECT_NE(second.find("; its socket is " + own + "/kestrin/"), std::string::npos) << second;
        EXPECT_TRUE(kept);
        EXPECT_EQ(Services(), std::vector<pid_t> {service.pid()});
        // A start the old code let run is not left beside the service.
        for (pid_t pid : Services())
            if (pid != service.pid())
                kill(pid, SIGTERM);
        ASSERT_TRUE(WaitUntil([&] { return Services() == std::vector<pid_t> {service.pid()}; }));
    }
}

// service.lock held by a program that is not Kestrin (flock(1) running a
// command, which inherits the locked descriptor): a start names the
// programs that hold it, and the kill it advises frees it for the next one.
TEST_F(ClaimStates, AClaimHeldByAnotherProgramIsNamedAndTheAdvisedKillFreesIt)
{
    const std::string lock = m_data + "/kestrin/service.lock";
    ASSERT_EQ(mkdir((m_data + "/kestrin").c_str(), 0700), 0);
    ChildProcess holder;
    LockHeld held;
    ASSERT_TRUE(held.Hold(holder, lock));
    std::string err;
    EXPECT_EQ(StartElsewhere(m_home + "/run", 60, &err), 1) << err;
    // flock itself and the command it runs hold the lock: both are named,
    // and the advice is to end them.
    const std::string prefix = "KestrinClient: \"" + lock + "\" is locked by programs that are not Kestrin, processes ";
    std::printf("the start said: %s", err.c_str());
    ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_NE(err.find(" " + std::to_string(holder.pid()) + " (flock)"), std::string::npos) << err;
    EXPECT_NE(err.find(" (sleep)"), std::string::npos) << err;
    EXPECT_NE(err.find("; end them (\"kill "), std::string::npos) << err;
    const size_t kill = err.find("(\"kill ");
    ASSERT_NE(kill, std::string::npos) << err;
    const std::string ids = err.substr(kill + 7, err.find('"', kill + 7) - kill - 7);
    EXPECT_TRUE(Shell("kill " + ids)) << ids;
    EXPECT_EQ(err.substr(err.find("\"), ")), "\"), then start KestrinClient again\n");
    // As the line says: the lock is free and a start serves.
    ChildProcess service;
    ASSERT_TRUE(service.Start({m_client, "--headless"}, {}));
    ASSERT_TRUE(WaitUntil([&] { return Claimant() == service.pid(); }, kPatience));
    ASSERT_TRUE(MakeIdentities("After"));
    ASSERT_TRUE(Import("After"));
    std::string signedOut;
    EXPECT_TRUE(WaitUntil(
        [&] {
            signedOut = Sign("After", m_home + "/run");
            return signedOut == "ok pse\nok own\nok sign\n";
        },
        kPatience))
        << signedOut;
    EXPECT_EQ(Claimant(), service.pid());
}

// A start that a client program made, refused (service.lock held by a
// program that is not Kestrin): the client gets no service, and the line
// that says why reaches the system log, where the user of a program with
// no terminal finds it. The log is a socket of this test's own at /dev/log,
// in a mount namespace that the client and the start share.
TEST_F(ClaimStates, ARefusedStartThatAClientProgramMadeIsSaidInTheSystemLog)
{
    if (!Shell("unshare -m true") || !Shell("command -v nsenter && command -v python3 && command -v flock"))
        GTEST_SKIP() << "no mount namespace or nsenter or python3 or flock here";
    const std::string lock = m_data + "/kestrin/service.lock";
    ASSERT_EQ(mkdir((m_data + "/kestrin").c_str(), 0700), 0);
    ChildProcess holder;
    LockHeld held;
    ASSERT_TRUE(held.Hold(holder, lock));
    ASSERT_TRUE(MakeIdentities("Refused"));
    const std::string logged = Path("syslog.txt");
    ChildProcess log;
    std::vector<std::string> command;
    ASSERT_TRUE(kestrin::testsupport::StartSystemLog(log, m_folder.path(), logged, Path("slowly"), &command));
    // No display, as under cron: the start runs headless and ends refused,
    // without a box (this process's offscreen platform would show one).
    for (const std::string& word :
         {std::string("env"), std::string("-u"), std::string("QT_QPA_PLATFORM"), m_tests + "/e2e_sign",
          Path("Refused.der"), std::string("sign"), std::string("ec"), Path("data.bin"), Path("Refused.sig")})
        command.push_back(word);
    std::string out;
    RunProgram(command, {}, &out);
    EXPECT_NE(out.find("ffffffff"), std::string::npos) << out;
    const std::string line = "\"" + lock + "\" is locked by programs that are not Kestrin, processes "
                             + std::to_string(holder.pid()) + " (flock)";
    // The log daemon may take the line after the start ended.
    EXPECT_TRUE(WaitUntil([&] { return ReadText(logged).find(line) != std::string::npos; }, kPatience))
        << "waited for the refusal in the system log: " << ReadText(logged);
    EXPECT_TRUE(WaitUntil([&] { return Services().empty(); }, kPatience)) << "waited for the refused start to end";
}

}  // namespace
}  // namespace ZELK::ZELKPSE::test
