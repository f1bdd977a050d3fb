// KestrinClient at rest, headless, as a user of the run's own: how often its
// threads wake while programs make and remove files beside the folders it
// follows (the data home that holds its store and claim, the runtime folder
// that holds its socket's folder, and the data home again where the socket
// is kept there, without a runtime folder), and with a folder of root's the
// user may enter but not list above the home, as hardened systems set
// /home. The store's, the claim's and the socket's watches all follow paths
// through these folders: together they wake the service once a second at
// most.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "blocked_call.h"
#include "test_process.h"

extern char** environ;

namespace kestrin::app::test {
namespace {

using kestrin::testsupport::ReadText;
using kestrin::testsupport::TempFolder;
using kestrin::testsupport::WaitUntil;
using kestrin::testsupport::WakeUpsOf;
using namespace std::chrono_literals;

constexpr auto kCounted = 10s;

// The times the threads of process `pid` gave up the processor to wait.
long WakeUps(pid_t pid)
{
    long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        total += std::max(0L, WakeUpsOf(task.path()));
    return total;
}

// A file made and removed about 50 times a second in `folder`, as desktop
// programs rewrite their lists, for as long as it lives.
class Churn {
public:
    explicit Churn(const std::string& folder)
        : thread_([this, file = folder + "/busy"] {
            while (!quiet_.load()) {
                std::ofstream(file) << 1;
                unlink(file.c_str());
                std::this_thread::sleep_for(20ms);
            }
        })
    {}
    ~Churn()
    {
        quiet_.store(true);
        thread_.join();
    }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;

private:
    std::atomic<bool> quiet_ {false};
    std::thread thread_;
};

// KestrinClient --headless as `uid` with `environment`, both outputs in `log`.
pid_t StartAs(uid_t uid, gid_t gid, const std::vector<std::string>& environment, const std::string& log)
{
    std::vector<std::string> words = {"env", "-i"};
    words.insert(words.end(), environment.begin(), environment.end());
    for (const std::string& word : {std::string("setpriv"), "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(gid), std::string("--clear-groups"), std::string("--"),
                                    std::string(KESTRIN_CLIENT_PROGRAM), std::string("--headless")})
        words.push_back(word);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen(log.c_str(), "w", stdout);
        dup2(fileno(stdout), 2);
        execvp("env", argv.data());
        _exit(127);
    }
    return pid;
}

// Whether `folder` holds a socket.
bool HoldsASocket(const std::string& folder)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_socket(error))
            return true;
    }
    return false;
}

TEST(RestRun, ABusyFolderOrAFolderOfRootsAboveTheHomeWakesTheServiceOnceASecondAtMost)
{
    if (getuid() != 0 || !Accounts::Available())
        GTEST_SKIP() << "needs root, useradd, groupadd and gpasswd";
    Accounts accounts;
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_TRUE(accounts.AddUser("rest", &uid, &gid));

    enum class Busy { DataHome, RuntimeFolder, Nothing };
    const struct {
        const char* name;
        Busy busy;
        bool runtimeFolder;
        mode_t above;  // the mode of root's folder above the home
    } cases[] = {
        {"files churning in the data home", Busy::DataHome, true, 0755},
        {"files churning in the data home, no runtime folder", Busy::DataHome, false, 0755},
        {"files churning in the runtime folder", Busy::RuntimeFolder, true, 0755},
        {"a folder of root's above the home that the user may not list", Busy::Nothing, true, 0711},
        {"the same, no runtime folder", Busy::Nothing, false, 0711},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder base("kestrin-rest-");
        ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
        const std::string above = base.path() + "/above";
        ASSERT_EQ(mkdir(above.c_str(), 0700), 0);
        ASSERT_EQ(chmod(above.c_str(), c.above), 0);
        const std::string home = above + "/home";
        const std::string data = home + "/.local/share";
        const std::string run = home + "/run";
        for (const std::string& folder : {home, home + "/.local", data, run, home + "/.config"}) {
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
        }
        ASSERT_EQ(std::system(("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid)
                               + " --clear-groups test -w " + home)
                                  .c_str()),
                  0)
            << "the user cannot reach " << home;
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_DATA_HOME=" + data,
                                                "XDG_CONFIG_HOME=" + home + "/.config",
                                                "XDG_STATE_HOME=" + home + "/.local/state"};
        if (c.runtimeFolder)
            environment.push_back("XDG_RUNTIME_DIR=" + run);
        const std::string log = base.path() + "/service.log";
        const pid_t service = StartAs(uid, gid, environment, log);
        ASSERT_GT(service, 0);
        const std::string socketFolder = c.runtimeFolder ? run + "/kestrin" : data + "/kestrin-socket";
        int status = 0;
        bool ended = false;
        WaitUntil([&] {
            ended = ended || waitpid(service, &status, WNOHANG) == service;
            return ended || HoldsASocket(socketFolder);
        });
        if (!ended && HoldsASocket(socketFolder)) {
            std::unique_ptr<Churn> churn;
            if (c.busy != Busy::Nothing)
                churn = std::make_unique<Churn>(c.busy == Busy::DataHome ? data : run);
            // The first files wake the watches, which then leave the busy
            // folder to their looks.
            std::this_thread::sleep_for(3s);
            const long before = WakeUps(service);
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(kCounted);
            const long wakeUps = WakeUps(service) - before;
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            std::printf("%s: %ld wake-ups of the service in %lld s\n", c.name, wakeUps,
                        static_cast<long long>(seconds.count()));
            EXPECT_LE(wakeUps, seconds.count()) << wakeUps << " wake-ups in " << seconds.count() << " s";
        } else {
            ADD_FAILURE() << "the service did not listen in " << socketFolder << ":\n" << ReadText(log);
        }
        if (ended)
            continue;
        kill(service, SIGTERM);
        if (!WaitUntil([&] { return waitpid(service, &status, WNOHANG) == service; })) {
            kill(service, SIGKILL);
            waitpid(service, &status, 0);
        }
    }
}

}  // namespace
}  // namespace kestrin::app::test
