// The states of a user's service, one row each: what a start of KestrinClient
// and a client program do there, all real processes of a user of this run
// alone (through setpriv), with a second such user where another user takes
// a folder. The README's table of the states says the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../comsock/tests/service_run.h"
#include "accounts.h"
#include "test_process.h"
#include "user_home.h"
#include "zelk_fd.h"
#include "zelk_loader.h"

namespace {

using kestrin::testsupport::ChildProcess;
using kestrin::testsupport::ReadText;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;
using kestrin::testsupport::WaitUntil;
using ZELK::PSESVC::COMSOCK::test::Service;
using ZELK::ZELKPSE::test::MakeUserHome;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(300);
// A socket made again once removed: at once, as a watch tells the service.
constexpr auto kRemade = std::chrono::seconds(20);
constexpr char kServed[] = "ok pse\nok own\nok sign\n";

// A session of the user: its XDG_RUNTIME_DIR, empty for none (cron, "su -").
struct Session {
    std::string runtime;
};

// Adds up the "signs: N signed, M failed" lines of signing clients until each
// ends; a client that ends without its count counts as one failure, and what
// else a client says of its signing is shown.
void CountSigns(const std::vector<std::unique_ptr<ChildProcess>>& signers, long& signatures, long& failed)
{
    for (const auto& signer : signers) {
        bool counted = false;
        for (std::string line; signer->ReadLine(line, 300);) {
            long made = 0;
            long lost = 0;
            if (std::sscanf(line.c_str(), "signs: %ld signed, %ld failed", &made, &lost) == 2) {
                signatures += made;
                failed += lost;
                counted = true;
            } else if (line.starts_with("signs: ") || line.starts_with("failed ")) {
                std::printf("a signing client said: %s\n", line.c_str());
            }
        }
        failed += counted ? 0 : 1;
    }
}

class States;

// One state: `run` puts the user's service into it, has a start and a client
// act there, and tells what they did, which the row expects as `expected`.
struct Row {
    const char* state;
    std::function<std::string(States&)> run;
    const char* expected;
};

class States : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root, to run as users of this run alone";
        m_uid = 70000 + static_cast<uid_t>(getpid() % 20000);
        m_other = m_uid + 20000;
        m_id = std::to_string(m_uid);
        m_tests = ZELK_FindOwnModuleDir();
        m_home = m_folder.path() + "/user";
        ASSERT_EQ(chmod(m_folder.path().c_str(), 0755), 0);
        // The trace tells each start of the service.
        ASSERT_TRUE(MakeUserHome(
            m_home, m_uid, {"", "/run", "/run2", "/data", "/config", "/config/kestrin", "/state", "/trace"},
            {{"config/kestrin/settings.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>trace</key>"
                                               "<dict><key>Level</key><integer>3</integer></dict></dict></plist>"}},
            "/CN=states", m_tests + "/../bin/kestrin-keystore",
            [this](const std::vector<std::string>& program) { return As(Own(), program); }));
    }

    void TearDown() override
    {
        for (const pid_t pid : Services())
            kill(pid, SIGKILL);
        for (auto& service : m_started)
            service.reset();
        std::error_code ignored;
        std::filesystem::remove_all(Fallback(), ignored);
    }

public:
    Session Own() const { return {m_home + "/run"}; }
    Session Other() const { return {m_home + "/run2"}; }
    static Session Cron() { return {""}; }
    std::string Fallback() const { return "/tmp/kestrin-" + m_id; }
    std::string SocketOf(const Session& session) const
    {
        return session.runtime + "/kestrin/org.kestrin.client." + m_id;
    }

    // The words that run `program` as the user in `session`.
    std::vector<std::string> As(const Session& session, const std::vector<std::string>& program,
                                const std::map<std::string, std::string>& extra = {}) const
    {
        // Ctrl+C reaches the programs even where this test runs with it
        // ignored (a background job).
        std::vector<std::string> words = {"setpriv", "--reuid=" + m_id,     "--regid=" + m_id, "--clear-groups", "--",
                                          "env",     "--default-signal=INT"};
        if (session.runtime.empty())
            words.insert(words.end(), {"-u", "XDG_RUNTIME_DIR"});
        else
            words.push_back("XDG_RUNTIME_DIR=" + session.runtime);
        words.insert(words.end(), {"HOME=" + m_home, "XDG_DATA_HOME=" + m_home + "/data",
                                   "XDG_CONFIG_HOME=" + m_home + "/config", "XDG_STATE_HOME=" + m_home + "/state",
                                   "QT_QPA_PLATFORM=offscreen", "DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/x"});
        for (const auto& [key, value] : extra)
            words.push_back(key + "=" + value);
        words.insert(words.end(), program.begin(), program.end());
        return words;
    }

    std::vector<std::string> SignWords() const
    {
        return {m_tests + "/e2e_sign", m_home + "/ec.der", "sign", "ec", m_home + "/data.bin", m_home + "/ec.sig"};
    }

    // A client program's signature in `session`: its output.
    std::string Sign(const Session& session) const
    {
        std::string output;
        RunProgram(As(session, SignWords()), {}, &output);
        return output;
    }

    // The same, left running.
    std::unique_ptr<ChildProcess> StartSign(const Session& session) const
    {
        auto client = std::make_unique<ChildProcess>();
        return client->Start(As(session, SignWords()), {}) ? std::move(client) : nullptr;
    }

    // The identity imported again as the user, into whatever key store the
    // data folder holds now (made when it is missing): whether it was.
    bool Import() const
    {
        std::string out;
        return RunProgram(As(Own(), {m_tests + "/../bin/kestrin-keystore", "import", m_home + "/ec.p12",
                                     "--password-file", m_home + "/password"}),
                          {}, &out)
               == 0;
    }

    // A client program's listing of the slots, which needs no identity.
    std::vector<std::string> SlotsWords() const
    {
        std::vector<std::string> words = SignWords();
        words.resize(2);
        words.push_back("slots");
        return words;
    }
    static std::string SlotsOutcome(const std::string& said)
    {
        return said.starts_with("ok pse\n") && said.ends_with("ok slots\n") ? "served" : "failed";
    }

    // The environment of a session without a display whose data home lies
    // too deep for a socket in it (made here): without a runtime folder no
    // socket can be made there.
    std::map<std::string, std::string> DeepDataHome() const
    {
        const std::string deep = m_home + "/" + std::string(96, 'd');
        mkdir(deep.c_str(), 0700);
        chown(deep.c_str(), m_uid, m_uid);
        return {{"XDG_DATA_HOME", deep}, {"QT_QPA_PLATFORM", ""}};
    }

    // Whether the user's key store lists an identity named `name`.
    bool Listed(const std::string& name) const
    {
        std::string out;
        RunProgram(As(Own(), {m_tests + "/../bin/kestrin-keystore", "list"}), {}, &out);
        return out.find(name) != std::string::npos;
    }

    // The process that holds the claim of the key store's folder now at its
    // path, as the kernel names the holder of its record lock; 0 for none.
    pid_t ClaimHolder() const
    {
        const kestrin::runtime::Fd claim {
            open((m_home + "/data/kestrin/service.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        struct flock probe {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        if (claim.get() < 0 || fcntl(claim.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
            return 0;
        return probe.l_pid;
    }

    // KestrinClient --headless started as the user in `session`, with
    // `extra` in its environment (a probe among them), through `within`
    // (a namespace to enter) where that is not empty.
    Service* Start(const Session& session, std::map<std::string, std::string> extra = {},
                   const std::vector<std::string>& within = {})
    {
        // The sanitizer's runtime need not come first when a probe is
        // preloaded.
        if (extra.contains("LD_PRELOAD")) {
            const char* asan = std::getenv("ASAN_OPTIONS");
            extra["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        }
        const std::string log = m_home + "/start" + std::to_string(m_started.size()) + ".err";
        std::vector<std::string> words = within;
        for (const std::string& word : As(session, {}, extra))
            words.push_back(word);
        m_started.push_back(
            std::make_unique<Service>(ZELK::PSESVC::COMSOCK::test::StartService(words, {{"LD_PRELOAD", ""}}, log)));
        m_logs.push_back(log);
        return m_started.back().get();
    }
    std::string LogOf(const Service* service) const
    {
        for (size_t i = 0; i < m_started.size(); ++i)
            if (m_started[i].get() == service)
                return ReadText(m_logs[i]);
        return std::string();
    }

    // KestrinClient started in the user's own session (with `extra`), once
    // it serves there; null where it did not, with `failed` saying why.
    Service* Running(std::string* failed, std::map<std::string, std::string> extra = {})
    {
        Service* service = Start(Own(), std::move(extra));
        if (Serves(service, Own()))
            return service;
        *failed = "the service did not start: " + LogOf(service);
        return nullptr;
    }

    // The user's KestrinClient processes.
    std::vector<pid_t> Services() const
    {
        return kestrin::testsupport::ProcessesOf(m_tests + "/../bin/KestrinClient", "HOME=" + m_home);
    }

    // Until `service` answers on the socket of `session`, or ends: whether it answers.
    bool Serves(Service* service, const Session& session)
    {
        const std::string socket = SocketOf(session);
        const std::string fallback = m_home + "/data/kestrin-socket/org.kestrin.client." + m_id;
        return WaitUntil(
                   [&] {
                       struct stat info {};
                       return service->Ended() || (stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
                              || (session.runtime.empty()
                                  && (stat(fallback.c_str(), &info) == 0
                                      || stat((Fallback() + "/org.kestrin.client." + m_id).c_str(), &info) == 0));
                   },
                   std::chrono::duration_cast<std::chrono::seconds>(kPatience))
               && !service->Ended() && Sign(session) == kServed;
    }

    // Whether a socket is there where a client of `session` looks first: at
    // its runtime folder, or at a fallback where that folder is gone.
    bool SocketFor(const Session& session) const
    {
        struct stat info {};
        if (!session.runtime.empty() && stat(session.runtime.c_str(), &info) == 0)
            return stat(SocketOf(session).c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
        for (const std::string& folder : {m_home + "/data/kestrin-socket", Fallback()})
            if (stat((folder + "/org.kestrin.client." + m_id).c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
                return true;
        return false;
    }

    // "serves" or "refused" (it ended with status 1): what a start did.
    std::string StartOutcome(Service* service, const Session& session)
    {
        if (Serves(service, session))
            return "serves";
        return service->Ended() && service->status() == 1 ? "refused" : "ended " + std::to_string(service->status());
    }

    // "served" or "failed" with what the client said.
    static std::string ClientOutcome(const std::string& said)
    {
        if (said == kServed)
            return "served";
        std::string line = said;
        std::replace(line.begin(), line.end(), '\n', ' ');
        return "failed (" + line + ")";
    }

    // How many starts of the service client programs made, as the trace
    // tells them.
    size_t Starts() const
    {
        size_t n = 0;
        std::error_code error;
        for (const auto& file : std::filesystem::recursive_directory_iterator(m_home + "/trace", error)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);)
                n += line.find("try auto start of KestrinClient") != std::string::npos;
        }
        return n;
    }

    // The trace's lines about starts, and about the stop and the claim.
    std::string TraceOfStarts() const
    {
        std::string lines;
        std::error_code error;
        for (const auto& file : std::filesystem::recursive_directory_iterator(m_home + "/trace", error)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);)
                if (line.find("start") != std::string::npos || line.find("stop") != std::string::npos
                    || line.find("claim") != std::string::npos || line.find("GUI loop") != std::string::npos)
                    lines += line + "\n";
        }
        return lines;
    }

    // Whether process `pid` wrote a trace line holding `text`.
    bool Traced(pid_t pid, const std::string& text) const
    {
        const std::string process = "[" + std::to_string(pid) + "] ";
        std::error_code error;
        for (const auto& file : std::filesystem::recursive_directory_iterator(m_home + "/trace", error)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);)
                if (line.find(process) != std::string::npos && line.find(text) != std::string::npos)
                    return true;
        }
        return false;
    }

    // Ends every service of the user, the way the user's stop does.
    void StopAll()
    {
        for (const pid_t pid : Services())
            kill(pid, SIGTERM);
        WaitUntil([&] { return Services().empty(); }, std::chrono::duration_cast<std::chrono::seconds>(kPatience));
        for (auto& service : m_started)
            service->Ended();
    }

    // `path` made by the other user, a folder with `mode`, and with a socket
    // that other user listens on at `socket` when that is not empty; the
    // listener ends with the test.
    void TakeAsOther(const std::string& path, mode_t mode, const std::string& socket)
    {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), m_other, m_other), 0);
        if (socket.empty())
            return;
        m_squatter = std::make_unique<ChildProcess>();
        const std::string other = std::to_string(m_other);
        // Bound by root in a folder the other user cannot reach, listening as
        // that user: the connection's peer is the other user.
        ASSERT_TRUE(m_squatter->Start(
            {"/usr/bin/python3", "-c",
             "import os, socket, sys, time\n"
             "s = socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\nos.chmod(sys.argv[1], 0o777)\n"
             "uid = int(sys.argv[2])\nos.chown(sys.argv[1], uid, uid)\nos.setgroups([])\nos.setgid(uid)\n"
             "os.setuid(uid)\ns.listen(64)\nprint('listening', flush=True)\n"
             "while True:\n    c, _ = s.accept()\n    time.sleep(0.1)\n    c.close()\n",
             socket, other},
            {}));
        std::string line;
        ASSERT_TRUE(m_squatter->ReadLine(line, 60));
        ASSERT_EQ(line, "listening");
    }

    std::string Home() const { return m_home; }
    std::string Folder() const { return m_folder.path(); }
    uid_t OtherUid() const { return m_other; }
    std::string Tests() const { return m_tests; }
    pid_t Dead()
    {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        waitpid(child, nullptr, 0);
        return child;
    }
    uid_t Uid() const { return m_uid; }

private:
    TempFolder m_folder {"kestrin-states-"};
    uid_t m_uid = 0;
    uid_t m_other = 0;
    std::string m_id;
    std::string m_tests;
    std::string m_home;
    std::vector<std::unique_ptr<Service>> m_started;
    std::vector<std::string> m_logs;
    std::unique_ptr<ChildProcess> m_squatter;
};

// A held stop: KestrinClient, serving in the user's own session, stopped and
// held by the probe (at `hold`) once its socket is gone, its claim marked
// stopping. Null where it did not start, with `failed` saying why.
Service* HeldInItsStop(States& s, const std::string& hold, std::string* failed)
{
    std::ofstream(hold).close();
    chown(hold.c_str(), s.Uid(), s.Uid());
    Service* stopping = s.Running(failed, {{"LD_PRELOAD", KESTRIN_HOLD_PROBE}, {"KESTRIN_HOLD_STOP", hold}});
    if (stopping == nullptr)
        return nullptr;
    kill(stopping->pid(), SIGTERM);
    WaitUntil([&] { return access((hold + ".held").c_str(), F_OK) == 0; });
    return stopping;
}

// A service running in the user's own session and a client of `session`
// beside it: "client <outcome>, <n> service".
std::string ClientBesideARunningService(States& s, const Session& session)
{
    std::string failed;
    if (s.Running(&failed) == nullptr)
        return failed;
    return "client " + States::ClientOutcome(s.Sign(session)) + ", " + std::to_string(s.Services().size()) + " service";
}

// A service running and a change made under it: after `change`, a client of
// each of `sessions` and a start from the other session, and how many
// services run once the change is taken up: "clients <outcomes>; start
// <outcome>; <n> service".
// Without `remade` the socket's folder went and is not made again, and
// the clients of `runsIn` reach the service by its name.
std::string AfterAChange(States& s, const Session& runsIn, const std::function<bool()>& change,
                         const std::vector<Session>& sessions, bool remade = true)
{
    Service* running = s.Start(runsIn);
    if (!s.Serves(running, runsIn))
        return "the service did not start: " + s.LogOf(running);
    if (!change())
        return "the change could not be made";
    // The running service makes its socket again as soon as its watch
    // tells it of the change, where the clients of `runsIn` now look for it;
    // one that does not fails the row here, within the slack a busy machine
    // needs, not after each client's minute-long wait for a service.
    if (remade && !WaitUntil([&] { return running->Ended() || s.SocketFor(runsIn); }, kRemade))
        return "no socket made again within " + std::to_string(kRemade.count()) + " s: " + s.LogOf(running);
    std::string clients;
    for (const Session& session : sessions)
        clients += (clients.empty() ? "" : " and ") + States::ClientOutcome(s.Sign(session));
    const std::string start = s.StartOutcome(s.Start(s.Other()), s.Other());
    return "clients " + clients + "; start " + start + "; " + std::to_string(s.Services().size()) + " service"
           + (running->Ended() ? " (the first one ended)" : "");
}

const Row kRows[] = {
    {"no service",
     [](States& s) {
         const std::string start = s.StartOutcome(s.Start(s.Own()), s.Own());
         s.StopAll();
         const std::string client = States::ClientOutcome(s.Sign(s.Cron()));
         return "start " + start + "; client " + client + ", " + std::to_string(s.Services().size()) + " service";
     },
     "start serves; client served, 1 service"},

    {"one running",
     [](States& s) {
         std::string failed;
         if (s.Running(&failed) == nullptr)
             return failed;
         const std::string start = s.StartOutcome(s.Start(s.Other()), s.Other());
         const std::string client = States::ClientOutcome(s.Sign(s.Cron()));
         return "start " + start + "; client " + client + ", " + std::to_string(s.Services().size()) + " service";
     },
     "start refused; client served, 1 service"},

    // Twenty clients, of three sessions, meet the socket gone while the
    // service stops: one start serves them all.
    {"one stopping",
     [](States& s) {
         const std::string hold = s.Home() + "/stop-hold";
         std::string failed;
         if (HeldInItsStop(s, hold, &failed) == nullptr)
             return failed;
         const size_t before = s.Starts();
         std::vector<std::unique_ptr<ChildProcess>> clients;
         for (int i = 0; i < 20; ++i)
             clients.push_back(s.StartSign(i % 3 == 0 ? s.Own() : i % 3 == 1 ? s.Other() : States::Cron()));
         // The start the clients made is under way (or, where they do not
         // start one while the service stops, a while has passed).
         WaitUntil([&] { return s.Services().size() >= 2; }, std::chrono::seconds(10));
         unlink(hold.c_str());
         int served = 0;
         for (auto& client : clients) {
             std::string said;
             for (std::string line; client && client->ReadLine(line, 300);)
                 said += line + "\n";
             served += said == kServed;
         }
         return std::to_string(served) + " of 20 clients served; " + std::to_string(s.Starts() - before) + " start; "
                + std::to_string(s.Services().size()) + " service";
     },
     "20 of 20 clients served; 1 start; 1 service"},

    // A stop that does not end: a client's wait keeps its bound, Ctrl+C ends
    // a waiting client at once, and once the stuck service ends, the start
    // made meanwhile serves.
    {"one stuck in its stop",
     [](States& s) {
         const std::string hold = s.Home() + "/stop-hold";
         std::string failed;
         Service* stuck = HeldInItsStop(s, hold, &failed);
         if (stuck == nullptr)
             return failed;
         const auto began = Clock::now();
         auto waiting = s.StartSign(s.Own());
         auto interrupted = s.StartSign(States::Cron());
         WaitUntil([&] { return s.Services().size() >= 2; }, std::chrono::seconds(5));
         kill(interrupted->pid(), SIGINT);
         const auto interruptedAt = Clock::now();
         std::string line;
         while (interrupted->ReadLine(line, 300)) {
         }
         const auto interruptTook = Clock::now() - interruptedAt;
         std::string said;
         while (waiting->ReadLine(line, 300))
             said += line + "\n";
         const auto waited = Clock::now() - began;
         unlink(hold.c_str());
         const bool ended = WaitUntil([&] { return stuck->Ended(); }, std::chrono::seconds(300));
         // The start made during the stop serves; nothing starts another.
         const bool left = WaitUntil([&] { return s.Services().size() == 1; }, std::chrono::seconds(60));
         const size_t before = s.Starts();
         const std::string after = States::ClientOutcome(s.Sign(s.Own()));
         std::printf("stuck stop: the waiting client ended after %.1f s, Ctrl+C took %.2f s\n",
                     std::chrono::duration<double>(waited).count(),
                     std::chrono::duration<double>(interruptTook).count());
         return std::string(said == kServed ? "client served" : "client fails")
                // Its bound is a minute; the clock here also runs while a
                // program of the sanitizer's build starts and ends, seconds
                // each on a busy machine. A second bound after the first
                // would take two minutes, and a wait for the stuck service,
                // held here until the client ends, the 300 s of silence.
                + "; within its bound: " + (waited < std::chrono::seconds(100) ? "yes" : "no")
                + "; Ctrl+C at once: " + (interruptTook < std::chrono::seconds(3) ? "yes" : "no")
                + "; after the stuck one ended: " + (ended && left ? "1 service" : "none") + ", client " + after
                + " by the start made meanwhile: " + (s.Starts() == before ? "yes" : "no");
     },
     "client fails; within its bound: yes; Ctrl+C at once: yes; after the stuck one ended: 1 service, client served "
     "by the start made meanwhile: yes"},

    // What the claim names is the kernel's to tell: the record of an ended
    // service is passed by, and a service started.
    {"claim record naming an ended process",
     [](States& s) {
         const std::string claim = s.Home() + "/data/kestrin/service.lock";
         RunProgram(s.As(s.Own(), {"sh", "-c", "umask 077 && printf '%s\\n/nowhere/socket\\n' \"$1\" > \"$0\"", claim,
                                   std::to_string(s.Dead())}),
                    {});
         const std::string client = States::ClientOutcome(s.Sign(States::Cron()));
         return "client " + client + ", " + std::to_string(s.Services().size()) + " service";
     },
     "client served, 1 service"},

    {"fallback socket folder taken by another user (0700), no service",
     [](States& s) {
         s.TakeAsOther(s.Fallback(), 0700, "");
         const std::string start = s.StartOutcome(s.Start(States::Cron()), States::Cron());
         s.StopAll();
         const std::string client = States::ClientOutcome(s.Sign(States::Cron()));
         return "start " + start + "; client " + client + ", " + std::to_string(s.Services().size()) + " service";
     },
     "start serves; client served, 1 service"},

    {"fallback socket folder taken by another user (0755, listening), a service runs",
     [](States& s) {
         s.TakeAsOther(s.Fallback(), 0755, s.Fallback() + "/org.kestrin.client." + std::to_string(s.Uid()));
         return ClientBesideARunningService(s, States::Cron());
     },
     "client served, 1 service"},

    // A session socket the client refuses leads it to the service the claim
    // names, as a missing one does: another user's folder there, closed to
    // the user or open with that user's socket in it.
    {"session socket refused (another user's folder, 0700), a service runs",
     [](States& s) {
         s.TakeAsOther(s.Other().runtime + "/kestrin", 0700, "");
         return ClientBesideARunningService(s, s.Other());
     },
     "client served, 1 service"},

    {"session socket refused (another user's listening socket), a service runs",
     [](States& s) {
         s.TakeAsOther(s.Other().runtime + "/kestrin", 0755, s.SocketOf(s.Other()));
         return ClientBesideARunningService(s, s.Other());
     },
     "client served, 1 service"},

    // Starts of two other sessions beside the running service, each held
    // just before it takes the claim: a client of those sessions meanwhile is
    // served by the running service, and no refused start cuts it off.
    {"two starts from other sessions at once, beside a running service",
     [](States& s) {
         std::string failed;
         if (s.Running(&failed) == nullptr)
             return failed;
         const std::string hold = s.Home() + "/claim-hold";
         std::ofstream(hold).close();
         const std::map<std::string, std::string> held = {{"LD_PRELOAD", KESTRIN_HOLD_PROBE},
                                                          {"KESTRIN_HOLD_CLAIM", hold}};
         Service* second = s.Start(s.Other(), held);
         Service* third = s.Start(States::Cron(), held);
         WaitUntil([&] { return access((hold + ".held").c_str(), F_OK) == 0 || second->Ended(); });
         auto other = s.StartSign(s.Other());
         auto cron = s.StartSign(States::Cron());
         // Answered while the starts are held, or (where a held start took
         // the connection) once they go on.
         std::string said;
         std::string line;
         const bool early = WaitUntil(
             [&] {
                 while (other->ReadLine(line, 1))
                     said += line + "\n";
                 return said == kServed;
             },
             std::chrono::seconds(20));
         unlink(hold.c_str());
         while (other->ReadLine(line, 300))
             said += line + "\n";
         std::string saidCron;
         while (cron->ReadLine(line, 300))
             saidCron += line + "\n";
         WaitUntil([&] { return second->Ended() && third->Ended(); }, std::chrono::seconds(300));
         return std::string("starts ") + (second->status() == 1 && third->status() == 1 ? "refused" : "not refused")
                + "; clients " + States::ClientOutcome(said) + (early ? " while the starts were held" : " later")
                + " and " + States::ClientOutcome(saidCron) + ", " + std::to_string(s.Services().size()) + " service";
     },
     "starts refused; clients served while the starts were held and served, 1 service"},

    // The README's own step, without a runtime folder (the socket lies in
    // the data folder): the data folder moved aside, then an identity
    // imported. The new data folder holds no socket folder, which the
    // service does not make while it runs: its clients reach it by its name.
    {"data folder moved aside, no runtime folder",
     [](States& s) {
         const std::string data = s.Home() + "/data";
         return AfterAChange(
             s, States::Cron(), [&] { return std::rename(data.c_str(), (data + ".old").c_str()) == 0 && s.Import(); },
             {States::Cron(), s.Own()}, false);
     },
     "clients served and served; start refused; 1 service"},

    // A store whose folder another service, started later, claims moved in
    // place of the one claimed (neither started without a display): the
    // later one gives way in order, and the running one serves on.
    {"a store claimed by a later service moved in place of the one claimed",
     [](States& s) {
         Service* first = s.Start(States::Cron());
         if (!s.Serves(first, States::Cron()))
             return "the service did not start: " + s.LogOf(first);
         const std::string data = s.Home() + "/data";
         if (RunProgram({"cp", "-a", data, data + ".new"}, {}) != 0)
             return std::string("the store could not be copied");
         Service* later = s.Start(s.Own(), {{"XDG_DATA_HOME", data + ".new"}});
         if (!s.Serves(later, s.Own()))
             return "the later service did not start: " + s.LogOf(later);
         if (std::rename(data.c_str(), (data + ".old").c_str()) != 0
             || std::rename((data + ".new").c_str(), data.c_str()) != 0)
             return std::string("the folders could not be moved");
         const bool gaveWay = WaitUntil([&] { return later->Ended(); }, std::chrono::seconds(30));
         const bool claimed = WaitUntil([&] { return s.ClaimHolder() == first->pid(); }, std::chrono::seconds(30));
         const std::string clients =
             States::ClientOutcome(s.Sign(States::Cron())) + " and " + States::ClientOutcome(s.Sign(s.Own()));
         const std::string start = s.StartOutcome(s.Start(s.Other()), s.Other());
         return std::string(gaveWay ? "the later one gave way" : "the later one ran on after 30 s")
                + (claimed ? ", the first claims the store" : ", the first did not claim the store") + "; clients "
                + clients + "; start " + start + "; " + std::to_string(s.Services().size()) + " service"
                + (first->Ended() ? " (the first one ended)" : "");
     },
     "the later one gave way, the first claims the store; clients served and served; start refused; 1 service"},

    // logind removes the runtime folder at the last logout, while the
    // service started there runs on: its session's socket path now leads to
    // the data folder's fallback.
    {"runtime folder removed under the service",
     [](States& s) {
         return AfterAChange(s, s.Own(),
                             [&] {
                                 return RunProgram({"rm", "-r", s.Own().runtime}, {}) == 0;
                             },
                             {s.Own(), States::Cron()});
     },
     "clients served and served; start refused; 1 service"},

    {"socket file removed under the service",
     [](States& s) {
         return AfterAChange(s, s.Own(), [&] { return unlink(s.SocketOf(s.Own()).c_str()) == 0; },
                             {s.Own(), States::Cron()});
     },
     "clients served and served; start refused; 1 service"},

    // A service whose socket is gone for good: its runtime folder removed
    // (logind at the last logout) where the data home lies too deep for the
    // socket it would make instead. A client program of another session
    // meets the claim that names the gone socket, and finds the service by
    // its name: it serves on, and nothing is started beside it.
    {"a service a client started, its socket gone for good, and a client of another session",
     [](States& s) {
         const auto deep = s.DeepDataHome();
         std::string said;
         RunProgram(s.As(s.Own(), s.SlotsWords(), deep), {}, &said);
         const std::vector<pid_t> stranded = s.Services();
         if (stranded.size() != 1)
             return "no service a client started: client " + States::SlotsOutcome(said);
         RunProgram({"rm", "-r", s.Own().runtime}, {});
         said.clear();
         RunProgram(s.As(s.Other(), s.SlotsWords(), deep), {}, &said);
         const std::vector<pid_t> now = s.Services();
         return "client " + States::SlotsOutcome(said) + "; "
                + (now == stranded ? std::string("the service serves on alone")
                                   : std::to_string(now.size()) + " service");
     },
     "client served; the service serves on alone"},

    // The same for a service the user started with --headless: it says in
    // the system log (a log of the test's own) that its socket cannot be
    // made again and why, and serves the client by its name.
    {"a service the user started, its socket gone for good, and a client of another session",
     [](States& s) {
         const auto deep = s.DeepDataHome();
         const std::string logged = s.Home() + "/syslog.txt";
         ChildProcess log;
         std::vector<std::string> command;
         if (!kestrin::testsupport::StartSystemLog(log, s.Home(), logged, s.Home() + "/slowly", &command))
             return std::string("no system log of the test's own (unshare, nsenter and python3 are needed)");
         // Its socket is root's: the user's programs may write to it, as to
         // the system's own.
         std::vector<std::string> open = command;
         open.insert(open.end(), {"chmod", "0666", "/dev/log"});
         if (RunProgram(open, {}) != 0)
             return std::string("the test's system log cannot be opened to the user");
         // Beside the log, which it writes to.
         Service* running = s.Start(s.Own(), deep, command);
         const std::string socket = s.SocketOf(s.Own());
         struct stat info {};
         if (!WaitUntil([&] { return running->Ended() || stat(socket.c_str(), &info) == 0; }) || running->Ended())
             return "the service did not start: " + s.LogOf(running);
         RunProgram({"rm", "-r", s.Own().runtime}, {});
         const std::vector<std::string> client = s.As(s.Other(), s.SlotsWords(), deep);
         command.insert(command.end(), client.begin(), client.end());
         std::string said;
         RunProgram(command, {}, &said);
         const std::string line = "KestrinClient: the socket \"" + socket
                                  + "\" cannot be made again where the session leads: the socket path in \""
                                  + deep.at("XDG_DATA_HOME") + "/kestrin-socket\" is too long";
         // The log daemon may take the line after the start ended.
         const bool inLog = WaitUntil([&] { return ReadText(logged).find(line) != std::string::npos; });
         if (!inLog)
             std::printf("the system log: %s\n", ReadText(logged).c_str());
         return "client " + States::SlotsOutcome(said) + "; why in the system log: " + (inLog ? "yes" : "no") + "; "
                + std::to_string(s.Services().size()) + " service";
     },
     "client served; why in the system log: yes; 1 service"},

    // service.lock removed by hand: the next client of another session
    // finds the claim taken again, and starts no service beside it.
    {"service.lock removed by hand",
     [](States& s) {
         const std::string claim = s.Home() + "/data/kestrin/service.lock";
         return AfterAChange(s, s.Own(),
                             [&] {
                                 const bool removed = unlink(claim.c_str()) == 0;
                                 // Taken again as soon as the service sees it gone (on the
                                 // old code never: the client then comes after this bound).
                                 WaitUntil([&] { return access(claim.c_str(), F_OK) == 0; }, std::chrono::seconds(5));
                                 return removed;
                             },
                             {s.Other(), States::Cron()});
     },
     "clients served and served; start refused; 1 service"},

    // rm -r of the key store's folder while client programs of two other
    // sessions come, and an import afterwards. The clients find the running
    // service by its name, though its claim went with the folder, and start
    // nothing beside it. The running service then puts an identity it
    // enrolled into the new store. After each round the running service
    // alone serves the store, what it enrolled is still there, and every
    // client was served.
    {"store removed and made again while clients of two other sessions come",
     [](States& s) {
         // Every other round the running service is slow to take the new
         // folder up, as on a busy machine: it is stopped until the import
         // is done, the clients waiting for it meanwhile.
         std::string failed;
         Service* running = s.Running(&failed);
         if (running == nullptr)
             return failed;
         const std::string enrolled = s.Home() + "/enrolled";
         if (!kestrin::testsupport::MakeTestIdentity(enrolled, "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=enrolled",
                                                     "", "QEV Kestrin (Fieldwork)")
             || chown((enrolled + ".p12").c_str(), s.Uid(), s.Uid()) != 0)
             return std::string("no identity to enrol");
         constexpr int kRounds = 8;
         const std::string store = s.Home() + "/data/kestrin";
         // A request that needs no identity: the clients come before the
         // import has put one into the new store.
         const auto slots = [&](const Session& session) {
             auto client = std::make_unique<ChildProcess>();
             // Sessions without a display (ssh, cron): a start a client
             // made there would have no windows.
             return client->Start(s.As(session, s.SlotsWords(), {{"QT_QPA_PLATFORM", ""}}), {}) ? std::move(client)
                                                                                                : nullptr;
         };
         int served = 0;
         int single = 0;
         int kept = 0;
         int signs = 0;
         for (int round = 0; round < kRounds; ++round) {
             const bool slow = round % 2 == 1;
             if (slow)
                 kill(running->pid(), SIGSTOP);
             RunProgram({"rm", "-r", store}, {});
             auto other = slots(s.Other());
             auto cron = slots(States::Cron());
             // Enrolled by the running service, which the store is put in
             // place for, as the service puts what it enrolled.
             std::string out;
             s.Import();
             RunProgram(s.As(s.Own(), {s.Tests() + "/zelkpse_keystore_child", "import", enrolled + ".p12"}), {}, &out);
             kill(running->pid(), SIGCONT);
             for (auto* client : {other.get(), cron.get()}) {
                 std::string said;
                 for (std::string line; client && client->ReadLine(line, 300);)
                     said += line + "\n";
                 const bool answered = States::SlotsOutcome(said) == "served";
                 served += answered;
                 if (!answered)
                     std::printf("a client said: %s\n", States::ClientOutcome(said).c_str());
             }
             single += WaitUntil([&] { return s.Services() == std::vector<pid_t> {running->pid()}; });
             kept += s.Listed("QEV Kestrin (Fieldwork)");
             signs += WaitUntil([&] { return s.Sign(s.Own()) == kServed; }, std::chrono::seconds(10));
         }
         return std::to_string(served) + " of " + std::to_string(2 * kRounds)
                + " clients served; the running service alone after " + std::to_string(single) + " of "
                + std::to_string(kRounds) + " rounds; what it enrolled kept after " + std::to_string(kept)
                + "; the new store signs after " + std::to_string(signs);
     },
     "16 of 16 clients served; the running service alone after 8 of 8 rounds; what it enrolled kept after 8; the "
     "new store signs after 8"},

    // A cron job's client program starts the service; the user's desktop
    // start (with windows) takes over from it, and serves. The stop it waits
    // for ends within a moment: the start says nothing of its wait.
    {"a service a client started without a display, and a start with windows",
     [](States& s) {
         // No platform without a display either: the start it makes has no
         // windows, and gives way.
         std::string said;
         RunProgram(s.As(States::Cron(), s.SignWords(), {{"QT_QPA_PLATFORM", ""}}), {}, &said);
         const std::string first = States::ClientOutcome(said);
         const std::vector<pid_t> before = s.Services();
         ChildProcess desktop;
         if (!desktop.Start(s.As(s.Own(), {"sh", "-c", "exec \"$0\" 2>&1", s.Tests() + "/../bin/KestrinClient"}), {}))
             return std::string("the desktop start did not run");
         const bool took = WaitUntil(
             [&] {
                 const std::vector<pid_t> now = s.Services();
                 return now.size() == 1 && now.front() == desktop.pid();
             },
             std::chrono::seconds(120));
         const std::string client = States::ClientOutcome(s.Sign(States::Cron()));
         // What the start said on its standard error, until its stop.
         kill(desktop.pid(), SIGTERM);
         std::string line;
         bool waits = false;
         while (desktop.ReadLine(line, 60))
             waits = waits || line.find("waiting for the Kestrin service") != std::string::npos;
         desktop.Stop();
         return "client " + first + " by " + std::to_string(before.size()) + " service; the desktop start "
                + (took ? "serves alone" : "does not serve alone") + "; client " + client
                + "; said it waits: " + (waits ? "yes" : "no");
     },
     "client served by 1 service; the desktop start serves alone; client served; said it waits: no"},

    // The same while the cron job's client programs sign in a loop and one
    // waits for slot events: every request the old service received is
    // answered before it ends, one it did not read goes to the service that
    // follows, so no signature fails, and the wait ends with the cancel of
    // any stop (0x190), after which the client is served by the new service.
    // A few rounds, each with a take-over of its own.
    {"client programs that sign and one that waits for slot events, at a take-over by a start with windows",
     [](States& s) {
         constexpr int kRounds = 3;
         constexpr int kSigners = 4;
         const std::string stop = s.Home() + "/stop";
         // The lines of the trace that hold `text` and the process mark of `pid`.
         const auto traced = [&](const std::string& text, pid_t pid) {
             const std::string mark = "[" + std::to_string(pid) + "]";
             size_t n = 0;
             std::error_code error;
             for (const auto& file : std::filesystem::recursive_directory_iterator(s.Home() + "/trace", error)) {
                 std::ifstream in(file.path());
                 for (std::string line; std::getline(in, line);)
                     n += line.find(text) != std::string::npos && line.find(mark) != std::string::npos;
             }
             return n;
         };
         const std::map<std::string, std::string> headless {{"QT_QPA_PLATFORM", ""}};
         long signatures = 0;
         long failed = 0;
         int tookOver = 0;
         std::string waited;
         for (int round = 0; round < kRounds; ++round) {
             std::remove(stop.c_str());
             // The signing clients start the service; the waiting one comes
             // once they are served, when the service's first look at the
             // key store has raised its slot events: its wait lasts.
             std::string line;
             std::vector<std::unique_ptr<ChildProcess>> signers;
             for (int i = 0; i < kSigners; ++i) {
                 signers.push_back(std::make_unique<ChildProcess>());
                 if (!signers.back()->Start(s.As(States::Cron(),
                                                 {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", s.Tests() + "/e2e_sign",
                                                  s.Home() + "/ec.der", "signs", "ec", s.Home() + "/data.bin",
                                                  s.Home() + "/s" + std::to_string(i) + ".sig", stop},
                                                 headless),
                                            {}))
                     return std::string("a signing client did not run");
                 for (const char* expected : {"ok pse", "ok own"})
                     if (!signers.back()->ReadLine(line, 300) || line != expected)
                         return "a signing client was not served: " + line;
             }
             // Its slots are listed once the wait has ended.
             ChildProcess waiter;
             if (!waiter.Start(s.As(States::Cron(),
                                    {s.Tests() + "/e2e_sign", s.Home() + "/ec.der", "events", "wait", "slots"},
                                    headless),
                               {})
                 || !waiter.ReadLine(line, 300) || line != "ok pse" || !waiter.ReadLine(line, 300)
                 || line != "ok events")
                 return "the waiting client was not served: " + line;
             const std::vector<pid_t> before = s.Services();
             if (before.size() != 1)
                 return std::to_string(before.size()) + " services the clients started";
             if (!WaitUntil([&] { return traced("{ ZELKSlotEvents::wait", before.front()) > 0; }, kPatience))
                 return std::string("the client's wait did not reach the service");

             ChildProcess desktop;
             if (!desktop.Start(s.As(s.Own(), {s.Tests() + "/../bin/KestrinClient"}), {}))
                 return std::string("the desktop start did not run");
             tookOver += WaitUntil(
                 [&] {
                     const std::vector<pid_t> now = s.Services();
                     return now.size() == 1 && now.front() == desktop.pid();
                 },
                 kPatience);
             std::ofstream(stop) << "";
             CountSigns(signers, signatures, failed);
             // "waited <result>", the slots of the new service, "ok slots".
             std::string said;
             while (waiter.ReadLine(line, 300))
                 if (!line.starts_with("slot "))
                     said += (said.empty() ? "" : ", ") + line;
             if (waited.empty() || said != waited)
                 waited += (waited.empty() ? "" : "; ") + said;
             desktop.Stop();
             s.StopAll();
         }
         std::printf("%ld signatures in %d rounds, %ld failed\n", signatures, kRounds, failed);
         return "the desktop start serves alone after " + std::to_string(tookOver) + " of " + std::to_string(kRounds)
                + " take-overs; " + std::to_string(failed) + " signatures failed; the waiting client: " + waited;
     },
     "the desktop start serves alone after 3 of 3 take-overs; 0 signatures failed; the waiting client: waited "
     "00000190, ok slots"},

    // A desktop service whose X server ends (the user's logout) while client
    // programs sign in a loop stops as a stop signal stops it: every request
    // it read is answered, and it exits 0; the clients go on with a service
    // that their next request starts.
    {"client programs that sign in a loop, when the X server of the desktop service ends",
     [](States& s) {
         constexpr int kSigners = 4;
         const std::string stop = s.Home() + "/stop";
         ChildProcess xvfb;
         std::string number;
         if (!xvfb.Start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, {})
             || !xvfb.ReadLine(number, 60))
             return std::string("the Xvfb did not start");
         const std::vector<std::string> words = s.As(s.Own(), {s.Tests() + "/../bin/KestrinClient"},
                                                     {{"DISPLAY", ":" + number}, {"QT_QPA_PLATFORM", "xcb"}});
         const std::string log = s.Home() + "/desktop.err";
         std::vector<char*> argv;
         for (const std::string& word : words)
             argv.push_back(const_cast<char*>(word.c_str()));
         argv.push_back(nullptr);
         const kestrin::runtime::Fd out {open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
         const pid_t pid = fork();
         if (pid == 0) {
             dup2(out.get(), 1);
             dup2(out.get(), 2);
             execvp(argv[0], argv.data());
             _exit(127);
         }
         Service desktop(pid);
         const bool serves = WaitUntil(
             [&] {
                 const std::vector<pid_t> now = s.Services();
                 return desktop.Ended() || (now.size() == 1 && now.front() == pid && s.Traced(pid, "start GUI loop"));
             },
             kPatience);
         if (!serves || desktop.Ended())
             return "the desktop service did not run: " + ReadText(log);
         std::string line;
         std::vector<std::unique_ptr<ChildProcess>> signers;
         for (int i = 0; i < kSigners; ++i) {
             signers.push_back(std::make_unique<ChildProcess>());
             if (!signers.back()->Start(
                     s.As(s.Own(),
                          {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", s.Tests() + "/e2e_sign", s.Home() + "/ec.der",
                           "signs", "ec", s.Home() + "/data.bin", s.Home() + "/s" + std::to_string(i) + ".sig", stop},
                          {{"QT_QPA_PLATFORM", ""}}),
                     {}))
                 return std::string("a signing client did not run");
             for (const char* expected : {"ok pse", "ok own"})
                 if (!signers.back()->ReadLine(line, 300) || line != expected)
                     return "a signing client was not served: " + line;
         }
         // Every signer has signed through the desktop service.
         for (int i = 0; i < kSigners; ++i)
             if (!WaitUntil([&] { return access((s.Home() + "/s" + std::to_string(i) + ".sig").c_str(), F_OK) == 0; },
                            kPatience))
                 return std::string("a signing client made no signature");
         xvfb.Stop();
         const bool ended = WaitUntil([&] { return desktop.Ended(); }, kPatience);
         // The clients' last requests start a service of their own.
         std::ofstream(stop) << "";
         long signatures = 0;
         long failed = 0;
         CountSigns(signers, signatures, failed);
         std::printf("%ld signatures, %ld failed\n", signatures, failed);
         s.StopAll();
         return std::string("the desktop service ")
                + (ended ? "ended with status " + std::to_string(desktop.status()) : std::string("did not end")) + "; "
                + std::to_string(failed) + " signatures failed";
     },
     "the desktop service ended with status 0; 0 signatures failed"},

    // A client program meets the service that gives way in its stop (held
    // there, its socket gone): it waits for the start with windows, which
    // serves next, and starts no service of its own that would race that
    // start for the key store and be stopped in turn.
    {"a client program at the stop of a service that gives way to a start with windows",
     [](States& s) {
         const std::string hold = s.Home() + "/stop-hold";
         std::ofstream(hold).close();
         chown(hold.c_str(), s.Uid(), s.Uid());
         const char* asan = std::getenv("ASAN_OPTIONS");
         std::string said;
         RunProgram(s.As(States::Cron(), s.SignWords(),
                         {{"QT_QPA_PLATFORM", ""},
                          {"LD_PRELOAD", KESTRIN_HOLD_PROBE},
                          {"KESTRIN_HOLD_STOP", hold},
                          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}}),
                    {}, &said);
         if (s.Services().size() != 1)
             return "no service a client started: client " + States::ClientOutcome(said);
         ChildProcess desktop;
         if (!desktop.Start(s.As(s.Own(), {s.Tests() + "/../bin/KestrinClient"}), {}))
             return std::string("the desktop start did not run");
         if (!WaitUntil([&] { return access((hold + ".held").c_str(), F_OK) == 0; }, kPatience))
             return std::string("the service that gives way was not held in its stop");
         const size_t before = s.Starts();
         ChildProcess client;
         if (!client.Start(s.As(States::Cron(), s.SignWords(), {{"QT_QPA_PLATFORM", ""}}), {}))
             return std::string("the client did not run");
         // It starts a service of its own, or waits for the start under way.
         const std::string mark = "[" + std::to_string(client.pid()) + "]";
         const bool met = WaitUntil(
             [&] {
                 std::error_code error;
                 for (const auto& file : std::filesystem::recursive_directory_iterator(s.Home() + "/trace", error)) {
                     std::ifstream in(file.path());
                     for (std::string line; std::getline(in, line);)
                         if (line.find(mark) != std::string::npos
                             && (line.find("try auto start") != std::string::npos
                                 || line.find("start of this user's service is under way") != std::string::npos))
                             return true;
                 }
                 return false;
             },
             kPatience);
         if (!met)
             return std::string("the client did not meet the stop");
         unlink(hold.c_str());
         said.clear();
         for (std::string line; client.ReadLine(line, 300);)
             said += line + "\n";
         const bool alone = WaitUntil(
             [&] {
                 const std::vector<pid_t> now = s.Services();
                 return now.size() == 1 && now.front() == desktop.pid();
             },
             kPatience);
         const size_t started = s.Starts() - before;
         desktop.Stop();
         return "client " + States::ClientOutcome(said) + "; " + std::to_string(started)
                + " service started by the client; the desktop start "
                + (alone ? "serves alone" : "does not serve alone");
     },
     "client served; 0 service started by the client; the desktop start serves alone"},

    // The service that gives way cannot act on the stop signal (stopped):
    // the desktop start says that it waits, and after the minute names the
    // kill that ends it; followed, a start with windows serves.
    {"a service that gives way, stuck, and a start with windows",
     [](States& s) {
         std::string said;
         RunProgram(s.As(States::Cron(), s.SignWords(), {{"QT_QPA_PLATFORM", ""}}), {}, &said);
         const std::vector<pid_t> started = s.Services();
         if (started.size() != 1)
             return "no service a client started: client " + States::ClientOutcome(said);
         const pid_t stuck = started.front();
         kill(stuck, SIGSTOP);
         const std::string client = s.Tests() + "/../bin/KestrinClient";
         ChildProcess desktop;
         if (!desktop.Start(s.As(s.Own(), {"sh", "-c", "exec \"$0\" 2>&1", client}), {}))
             return std::string("the desktop start did not run");
         std::string waits;
         std::string refused;
         for (std::string line; refused.empty() && desktop.ReadLine(line, 150);) {
             // Qt's own lines (its offscreen platform's, about the boxes)
             // are not the program's.
             if (!line.starts_with("KestrinClient: "))
                 continue;
             (line.find("waiting for the Kestrin service") != std::string::npos ? waits : refused) = line;
         }
         const std::string advice = "\"kill -9 " + std::to_string(stuck) + "\"";
         const bool named = refused.find(advice) != std::string::npos;
         if (named)
             kill(stuck, SIGKILL);
         const bool ended = WaitUntil(
             [&] {
                 const std::vector<pid_t> now = s.Services();
                 return std::find(now.begin(), now.end(), stuck) == now.end();
             },
             std::chrono::seconds(30));
         // The box ends with a stop signal.
         desktop.Stop();
         ChildProcess again;
         const bool serves = again.Start(s.As(s.Own(), {client}), {})
                             && WaitUntil(
                                 [&] {
                                     const std::vector<pid_t> now = s.Services();
                                     return now.size() == 1 && now.front() == again.pid();
                                 },
                                 std::chrono::seconds(120));
         if (!named)
             std::printf("the desktop start said: %s\n", refused.c_str());
         kill(stuck, SIGKILL);
         return std::string("says it waits: ") + (waits.empty() ? "no" : "yes")
                + "; then names kill -9 of it: " + (named ? "yes" : "no") + "; that ends it: " + (ended ? "yes" : "no")
                + "; a start with windows then " + (serves ? "serves" : "does not serve");
     },
     "says it waits: yes; then names kill -9 of it: yes; that ends it: yes; a start with windows then serves"},
};

TEST_P(States, AStartAndAClientDoWhatTheTableSays)
{
    const Row& row = GetParam();
    const std::string observed = row.run(*this);
    std::printf("%s: %s\n", row.state, observed.c_str());
    EXPECT_EQ(observed, row.expected) << row.state << "\n" << TraceOfStarts();
}

// Whether a client connects to the Unix socket at `path`.
bool Answers(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool answers = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return answers;
}

// The runtime folder given to another user leads the session's socket path
// to the data folder's fallback, which another user holds as well: the
// socket that listens serves on, the system log says why the new one cannot
// be made, and once the user frees that folder the running service makes it
// there, unprompted, and removes the old one.
TEST_F(States, ASocketPathLedWhereNoSocketCanBeMadeKeepsTheOldOneAndTakesTheMend)
{
    if (RunProgram({"unshare", "-m", "true"}, {}) != 0
        || RunProgram({"sh", "-c", "command -v nsenter && command -v python3"}, {}) != 0)
        GTEST_SKIP() << "no mount namespace or nsenter or python3 here";
    const std::string logged = Folder() + "/syslog.txt";
    ChildProcess log;
    std::vector<std::string> within;
    ASSERT_TRUE(kestrin::testsupport::StartSystemLog(log, Folder(), logged, Folder() + "/slowly", &within));
    // The service writes to the log as the user, as a desktop's log takes it.
    std::vector<std::string> open = within;
    open.insert(open.end(), {"chmod", "666", "/dev/log"});
    ASSERT_EQ(RunProgram(open, {}), 0);
    Service* service = Start(Own(), {}, within);
    ASSERT_TRUE(Serves(service, Own())) << "the service did not start: " << LogOf(service);
    const std::string old = SocketOf(Own());
    const std::string taken = Home() + "/data/kestrin-socket";
    const std::string fallback = taken + "/org.kestrin.client." + std::to_string(Uid());
    TakeAsOther(taken, 0700, "");
    // Still open to the user, so that the socket there still listens.
    ASSERT_EQ(chown(Own().runtime.c_str(), OtherUid(), OtherUid()), 0);
    ASSERT_EQ(chmod(Own().runtime.c_str(), 0755), 0);
    // A name beside the socket's wakes its watch, which finds the path led
    // elsewhere.
    std::ofstream(old + ".nudge").close();
    // The refusal itself, under the program's name, not the trace's copy of
    // it (which names the library that traced it).
    const std::string refused = "KestrinClient: KestrinClient: the socket folder \"" + taken + "\" belongs to";
    EXPECT_TRUE(WaitUntil([&] { return ReadText(logged).find(refused) != std::string::npos; }, kPatience))
        << "waited for the refused socket in the system log: " << ReadText(logged);
    EXPECT_NE(LogOf(service).find(taken), std::string::npos) << LogOf(service);
    EXPECT_TRUE(Answers(old)) << "the socket that listened was removed with no other made";
    ASSERT_EQ(rmdir(taken.c_str()), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            struct stat info {};
            return stat(fallback.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
        },
        kPatience))
        << "waited for the socket in the freed folder";
    EXPECT_TRUE(WaitUntil([&] { return access(old.c_str(), F_OK) != 0; }, kPatience))
        << "waited for the old socket to be removed";
    EXPECT_EQ(Sign(Cron()), kServed);
    EXPECT_EQ(Services(), std::vector<pid_t> {service->pid()});
}

// The abstract names listened on that begin with `prefix`, as the kernel's
// table shows them ("@..." in /proc/net/unix).
std::vector<std::string> ListenedNames(const std::string& prefix)
{
    std::vector<std::string> names;
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
        const size_t at = line.find(" @");
        // Listening: flags 00010000 (__SO_ACCEPTCON).
        if (at != std::string::npos && line.find(" 00010000 ") != std::string::npos
            && line.compare(at + 1, prefix.size(), prefix) == 0)
            names.push_back(line.substr(at + 1));
    }
    return names;
}

// Another real user binds the service's name while none of the user's runs
// (after a stop, as after a login), listens with a queue of none and fills
// it with a connection of his own that he never accepts. Clients of a
// session with and without a runtime folder are each served by the one
// service their start makes, which listens on a name of its own beside his;
// with the data home moved away, a client and a start of the session whose
// socket went with it find that service by that name, and nothing makes the
// data home meanwhile. The holder never lets go: a client that waited on him
// would wait past the test's bound.
TEST_F(States, TheServicesNameHeldByAnotherUserDelaysNoClient)
{
    if (!Accounts::Available() || RunProgram({"sh", "-c", "command -v /usr/bin/python3"}, {}) != 0)
        GTEST_SKIP() << "needs root, the tools that add users, and python3";
    Accounts accounts;
    uid_t holderUid = 0;
    gid_t holderGid = 0;
    ASSERT_TRUE(accounts.AddUser("hold", &holderUid, &holderGid));
    // The name a service of the user listens on, as the kernel shows it.
    std::string failed;
    ASSERT_NE(Running(&failed), nullptr) << failed;
    const std::string prefix = "@org.kestrin.client." + std::to_string(Uid()) + ".";
    const std::vector<std::string> names = ListenedNames(prefix);
    ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
    StopAll();
    ASSERT_TRUE(Services().empty());

    ChildProcess holder;
    ASSERT_TRUE(holder.Start({"setpriv", "--reuid=" + std::to_string(holderUid), "--regid=" + std::to_string(holderGid),
                              "--clear-groups", "--", "/usr/bin/python3", "-c",
                              "import signal, socket, sys\n"
                              "name = b'\\0' + sys.argv[1][1:].encode()\n"
                              "s = socket.socket(socket.AF_UNIX)\ns.bind(name)\ns.listen(0)\n"
                              "own = socket.socket(socket.AF_UNIX)\nown.connect(name)\n"
                              "probe = socket.socket(socket.AF_UNIX)\nprobe.setblocking(False)\n"
                              "try:\n    probe.connect(name)\n    print('room', flush=True)\n"
                              "except BlockingIOError:\n    print('held', flush=True)\n"
                              "while True:\n    signal.pause()\n",
                              names[0]},
                             {}));
    std::string line;
    ASSERT_TRUE(holder.ReadLine(line, 60));
    ASSERT_EQ(line, "held");

    // Both at once: one starts the service, the other waits for that start.
    std::vector<std::unique_ptr<ChildProcess>> clients;
    const auto began = Clock::now();
    for (const Session& session : {Own(), Cron()}) {
        clients.push_back(StartSign(session));
        ASSERT_NE(clients.back(), nullptr);
    }
    const auto bound = Clock::now() + kPatience;
    const auto said = [&](ChildProcess& client) {
        std::string out;
        for (std::string read; Clock::now() < bound;) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(bound - Clock::now()).count();
            if (!client.ReadLine(read, static_cast<int>(std::max<long long>(left, 1))))
                break;
            out += read + "\n";
        }
        return ClientOutcome(out);
    };
    const std::string own = said(*clients[0]);
    const std::string cron = said(*clients[1]);
    const std::vector<pid_t> services = Services();
    // Said, not judged: how long the clients took shows in the report.
    std::printf("name held by another user: clients %s and %s after %.1f s, %zu service\n", own.c_str(), cron.c_str(),
                std::chrono::duration<double>(Clock::now() - began).count(), services.size());
    EXPECT_EQ(own, "served") << TraceOfStarts();
    EXPECT_EQ(cron, "served") << TraceOfStarts();
    ASSERT_EQ(services.size(), 1u);
    // His listener is not the service's: it listens beside it.
    const std::vector<std::string> listened = ListenedNames(names[0] + ".");
    EXPECT_EQ(listened.size(), 1u) << testing::PrintToString(ListenedNames(prefix));

    const std::string data = Home() + "/data";
    ASSERT_EQ(std::rename(data.c_str(), (data + ".old").c_str()), 0);
    // The key store went with it: a client is served what needs none.
    std::string listing;
    RunProgram(As(Cron(), SlotsWords()), {}, &listing);
    const std::string away = SlotsOutcome(listing);
    // A start of the user's finds the service by that name too.
    Service* start = Start(Cron());
    const std::string started = StartOutcome(start, Cron());
    struct stat info {};
    const bool made = lstat(data.c_str(), &info) == 0;
    const std::vector<pid_t> meanwhile = Services();
    ASSERT_EQ(std::rename((data + ".old").c_str(), data.c_str()), 0);
    std::printf("data home away: client %s, start %s, data home %s, %zu service\n", away.c_str(), started.c_str(),
                made ? "made" : "not made", meanwhile.size());
    EXPECT_EQ(away, "served") << listing << TraceOfStarts();
    EXPECT_EQ(started, "refused") << LogOf(start);
    EXPECT_FALSE(made);
    EXPECT_EQ(meanwhile, services);
}

// The service's own identities ("QEV Kestrin ...") at its end: a stop
// signal (as at a logout) removes them, as Quit does; a service that gives
// way to a start with windows leaves them to the service that follows, which
// removes them at its own stop; a start removes those that a killed service
// left. The user's own identity, imported with the tool, stays throughout.
TEST_F(States, TheServicesOwnIdentitiesGoAtItsStopUnlessItGivesWay)
{
    const std::string tool = Tests() + "/../bin/kestrin-keystore";
    const std::string enrolled = Home() + "/enrolled";
    const std::string mine = Home() + "/mine";
    ASSERT_TRUE(kestrin::testsupport::MakeTestIdentity(enrolled, "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=enrolled",
                                                       "", "QEV Kestrin (Fieldwork)"));
    ASSERT_TRUE(
        kestrin::testsupport::MakeTestIdentity(mine, "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=mine", "", "My Mail"));
    for (const std::string& file : {enrolled + ".p12", mine + ".p12"})
        ASSERT_EQ(chown(file.c_str(), Uid(), Uid()), 0);
    std::string out;
    ASSERT_EQ(RunProgram(As(Own(), {tool, "import", mine + ".p12", "--password-file", Home() + "/password"}), {}, &out),
              0)
        << out;
    // Put in as the service puts what it enrolled (the tool refuses the name).
    const auto enrol = [&] {
        return RunProgram(As(Own(), {Tests() + "/zelkpse_keystore_child", "import", enrolled + ".p12"}), {}, &out) == 0;
    };
    const auto identities = [&] {
        return std::string(Listed("\"QEV Kestrin (Fieldwork)\"") ? "enrolled kept" : "enrolled gone")
               + (Listed("\"My Mail\"") ? ", own kept" : ", own gone");
    };
    std::string observed;
    std::string failed;

    Service* stopped = Running(&failed);
    ASSERT_NE(stopped, nullptr) << failed;
    ASSERT_TRUE(enrol()) << out;
    ASSERT_EQ(kill(stopped->pid(), SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([&] { return stopped->Ended(); }));
    EXPECT_EQ(stopped->status(), 0) << LogOf(stopped);
    observed += "after SIGTERM: " + identities() + "\n";

    // A cron job's client program starts the service without a display; the
    // user's desktop start takes over from it.
    std::string said;
    RunProgram(As(Cron(), SignWords(), {{"QT_QPA_PLATFORM", ""}}), {}, &said);
    ASSERT_EQ(Services().size(), 1u) << "no service a client started: " << said;
    ASSERT_TRUE(enrol()) << out;
    ChildProcess desktop;
    ASSERT_TRUE(desktop.Start(As(Own(), {Tests() + "/../bin/KestrinClient"}), {}));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<pid_t> now = Services();
            return now.size() == 1 && now.front() == desktop.pid();
        },
        kPatience))
        << TraceOfStarts();
    observed += "after a take-over: " + identities() + "\n";
    desktop.Stop();
    observed += "after the new service's stop: " + identities() + "\n";

    Service* killed = Running(&failed);
    ASSERT_NE(killed, nullptr) << failed;
    ASSERT_TRUE(enrol()) << out;
    ASSERT_EQ(kill(killed->pid(), SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return killed->Ended(); }));
    // The start deletes them before it serves.
    Service* next = Running(&failed);
    ASSERT_NE(next, nullptr) << failed;
    observed += "after kill -9 and a start: " + identities() + "\n";
    StopAll();

    EXPECT_EQ(observed, "after SIGTERM: enrolled gone, own kept\n"
                        "after a take-over: enrolled kept, own kept\n"
                        "after the new service's stop: enrolled gone, own kept\n"
                        "after kill -9 and a start: enrolled gone, own kept\n")
        << TraceOfStarts();
}

INSTANTIATE_TEST_SUITE_P(ServiceStates, States, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& param) {
                             std::string name;
                             bool upper = true;
                             for (const char* c = param.param.state; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) {
                                     name += upper ? static_cast<char>(std::toupper(*c)) : *c;
                                     upper = false;
                                 } else {
                                     upper = true;
                                 }
                             }
                             return name;
                         });

}  // namespace
