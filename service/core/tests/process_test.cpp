// The running service: KestrinClient started with private XDG folders
// listens on the user's socket, serves sessions through the (fake) remoting
// stub over its one service PSE, hands that PSE to the (fake) PSE provider
// at each session's start, leaves a running instance's socket alone, shows the key store's
// identities as slots of that PSE, and stops in order on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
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
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keychain_identities.h"
#include "keystore.h"
#include "qev_attributes.h"
#include "qev_pse.h"
#include "runtime_test_util.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_module.h"
#include "zelk_tunnel.h"

extern char** environ;

namespace kestrin::service::test {
namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The exit status of `pid` once it ended within the limit; -1 otherwise.
int WaitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The runtime of this test program, started once: the client's module is
// loaded once for every test.
class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(ZELK_Initialize(), 0); }
    void TearDown() override { ZELK_Finalize(); }
};
const auto* const s_runtime = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path().empty());
        m_run = m_dir.path() + "/run";
        std::string config = m_dir.path() + "/config";
        mkdir(m_run.c_str(), 0700);
        mkdir(config.c_str(), 0700);
        mkdir((config + "/kestrin").c_str(), 0700);
        m_settings = config + "/kestrin/settings.plist";
        // Without a terminal the program's trace goes to the system log: the
        // test names a trace folder, as a developer does, and reads each
        // program's lines there by its process id.
        m_trace = m_dir.path() + "/trace";
        mkdir(m_trace.c_str(), 0700);
        std::ofstream(config + "/kestrin/sectrace.ini") << "[trace]\nDirectory = " << m_trace << "\n";
        SetTraceLevel(1);
        // The service and this test (its client) share the folders.
        setenv("XDG_RUNTIME_DIR", m_run.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir.path() + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_dir.path() + "/state").c_str(), 1);
        setenv("KESTRIN_FAKE_LOG", (m_dir.path() + "/provider.log").c_str(), 1);
        m_socket = m_run + "/kestrin/org.kestrin.client." + std::to_string(getuid());
    }
    void TearDown() override
    {
        for (pid_t pid : m_started) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Starts KestrinClient headless with its standard error in `name`.err,
    // from the tree at `root` (this test's own by default), with `extra`
    // ("NAME=value") set over this process's environment.
    pid_t Start(const std::string& name, const std::string& root = test_program_dir() + "/..",
                std::vector<std::string> extra = {})
    {
        std::string program = root + "/bin/KestrinClient";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string err = m_dir.path() + "/" + name + ".err";
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char headless[] = "--headless";
        char* argv[] = {program.data(), headless, nullptr};
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const std::string_view variable = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(extra.begin(), extra.end(), [&](const std::string& added) {
                    return added.compare(0, variable.size(), variable) == 0;
                }))
                envp.push_back(*e);
        }
        for (std::string& added : extra)
            envp.push_back(added.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return -1;
        m_started.push_back(pid);
        return pid;
    }
    void Forget(pid_t pid) { std::erase(m_started, pid); }

    // The trace lines of the program `pid`.
    std::string Trace(pid_t pid)
    {
        std::ifstream in(m_trace + "/qevcrypto.trc");
        const std::string mark = "[" + std::to_string(pid) + "]";
        std::string lines;
        for (std::string line; std::getline(in, line);)
            if (line.find(mark) != std::string::npos)
                lines += line + "\n";
        return lines;
    }

    // The policy "trace" "Level" in the user's settings, written whole at once.
    void SetTraceLevel(int level)
    {
        std::string temporary = m_settings + ".new";
        std::ofstream(temporary) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>trace</key><dict>"
                                    "<key>Level</key><integer>"
                                 << level << "</integer></dict></dict></plist>";
        rename(temporary.c_str(), m_settings.c_str());
    }

    // One request on a new session; the reply as text.
    static std::string Ask(const char* request)
    {
        ITunnel* client = nullptr;
        if (ZELK_CreateObject("zelkcomsock", "zelk.comunix.client", IID_ITunnel, reinterpret_cast<void**>(&client))
            != 0)
            return "no client";
        unsigned char* reply = nullptr;
        unsigned long length = 0;
        std::string text = "failed";
        if (client->Transact(reinterpret_cast<unsigned char*>(const_cast<char*>(request)),
                             static_cast<unsigned long>(strlen(request)), &reply, &length)
            == 0)
            text.assign(reinterpret_cast<char*>(reply), length);
        sec_free(reply);
        client->Disconnect();
        client->Release();
        return text;
    }

    TempDir m_dir;
    std::string m_run;
    std::string m_socket;
    std::string m_settings;
    std::string m_trace;
    std::vector<pid_t> m_started;
};

TEST_F(ServiceProcess, ListensServesAndStopsInOrder)
{
    pid_t first = Start("first");
    ASSERT_GT(first, 0);
    struct stat info {};
    ASSERT_TRUE(WaitFor([&] { return lstat(m_socket.c_str(), &info) == 0; })) << ReadFile(m_dir.path() + "/first.err");
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    struct stat folder {};
    ASSERT_EQ(stat((m_run + "/kestrin").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // Sessions at the same time: one stub each, all over the one service PSE.
    std::string replies[3];
    std::vector<std::thread> sessions;
    for (int i = 0; i < 3; ++i)
        sessions.emplace_back([&replies, i] { replies[i] = Ask("hello"); });
    for (auto& session : sessions)
        session.join();
    ASSERT_EQ(replies[0].rfind("PSE@", 0), 0u) << replies[0];
    EXPECT_EQ(replies[0].substr(replies[0].size() - 6), ":hello");
    EXPECT_EQ(replies[1], replies[0]);
    EXPECT_EQ(replies[2], replies[0]);
    EXPECT_EQ(ReadFile(m_dir.path() + "/provider.log"), "adopt PSE\n");

    // A second instance cannot take the socket and leaves it to the first.
    pid_t second = Start("second");
    ASSERT_GT(second, 0);
    EXPECT_NE(WaitExit(second), 0);
    Forget(second);
    EXPECT_EQ(lstat(m_socket.c_str(), &info), 0);
    EXPECT_EQ(Ask("again").substr(0, 4), "PSE@");

    ASSERT_EQ(kill(first, SIGTERM), 0);
    EXPECT_EQ(WaitExit(first), 0) << ReadFile(m_dir.path() + "/first.err");
    Forget(first);
    EXPECT_NE(lstat(m_socket.c_str(), &info), 0);

    std::string trace = Trace(first);
    EXPECT_EQ(Count(trace, "Kestrin Client Version: 3.0 SP 2 Patch Level 0"), 1u);
    EXPECT_EQ(Count(trace, "listening on " + m_socket), 1u);
    // The orderly tail: the server let go before the waits were cancelled.
    size_t disconnect = trace.find("{ Server::Disconnect");
    size_t lock = trace.find("{ CPSEFactory::LockServer");
    ASSERT_NE(disconnect, std::string::npos);
    ASSERT_NE(lock, std::string::npos);
    EXPECT_LT(disconnect, lock);
    // The second instance found the socket taken before it made anything:
    // only the first handed its service PSE to its provider, which held it
    // until the process ended (the sanitizer build's leak check shows that
    // the service let go of everything else).
    EXPECT_EQ(ReadFile(m_dir.path() + "/provider.log"), "adopt PSE\nrelease\n");
    EXPECT_NE(ReadFile(m_dir.path() + "/second.err").find("; its socket is " + m_socket), std::string::npos);
}

// The socket file is the owner's alone from the moment it appears: watched
// in its folder, its mode at first sight is final and never changes after.
TEST_F(ServiceProcess, TheSocketIsPrivateFromTheMomentItAppears)
{
    const std::string folder = m_run + "/kestrin";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The first sight is the kernel's word, which nothing else gives: where
    // the user's instances are all taken (another run beside this one), there
    // is no one to ask.
    if (watch < 0 && errno == EMFILE)
        GTEST_SKIP() << "no inotify instance to spare for the test's own watch";
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_ATTRIB), 0);
    const std::string name = m_socket.substr(folder.size() + 1);
    mode_t firstSight = 0;
    std::vector<std::string> changes;
    // Reads what the folder saw so far; the mode is taken as the file is made.
    auto drain = [&] {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len == 0 || name != event->name)
                    continue;
                struct stat info {};
                if ((event->mask & IN_CREATE) != 0 && firstSight == 0 && lstat(m_socket.c_str(), &info) == 0)
                    firstSight = info.st_mode;
                if ((event->mask & IN_ATTRIB) != 0)
                    changes.push_back("attributes changed");
            }
        }
    };

    pid_t service = Start("service");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(WaitFor([&] {
        pollfd ready {watch, POLLIN, 0};
        if (poll(&ready, 1, 50) > 0)
            drain();
        return firstSight != 0;
    })) << ReadFile(m_dir.path() + "/service.err");
    EXPECT_TRUE(S_ISSOCK(firstSight));
    EXPECT_EQ(firstSight & 07777, 0600u);
    // Once it answers, the service has made its socket whole.
    EXPECT_EQ(Ask("hello").substr(0, 4), "PSE@");
    drain();
    close(watch);
    EXPECT_TRUE(changes.empty()) << changes.size() << " change(s) after the socket appeared";
}

// The socket appears at its path only once the service listens there: a
// client that finds it is served (a refused one would start a second
// service). The key store's claim comes first: a second service started
// while the first is held just before it listens (by a probe preloaded into
// it) is refused as one beside a starting service, and makes no socket; once
// let go, the first serves.
TEST_F(ServiceProcess, TheSocketAppearsOnlyOnceItListens)
{
    const std::string hold = m_dir.path() + "/listen";
    const char* asan = std::getenv("ASAN_OPTIONS");
    pid_t first = Start("first", test_program_dir() + "/..",
                        {"LD_PRELOAD=" ZELK_LISTEN_PROBE, "KESTRIN_LISTEN_HOLD=" + hold,
                         // The sanitizer's runtime need not come first when the
                         // probe is preloaded.
                         "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitFor([&] { return access((hold + ".held").c_str(), F_OK) == 0; }, std::chrono::seconds(60)))
        << ReadFile(m_dir.path() + "/first.err");
    struct stat info {};
    EXPECT_NE(lstat(m_socket.c_str(), &info), 0) << "the socket is there before it listens";

    pid_t second = Start("second");
    ASSERT_GT(second, 0);
    const int refused = WaitExit(second, std::chrono::seconds(60));
    if (refused >= 0)
        Forget(second);
    EXPECT_EQ(refused, 1) << ReadFile(m_dir.path() + "/second.err");
    EXPECT_NE(ReadFile(m_dir.path() + "/second.err")
                  .find("a Kestrin service for this user is starting without windows (process id "
                        + std::to_string(first) + ")"),
              std::string::npos)
        << ReadFile(m_dir.path() + "/second.err");
    EXPECT_NE(lstat(m_socket.c_str(), &info), 0) << "a refused start made a socket";

    std::ofstream(hold) << "go\n";
    ASSERT_TRUE(WaitFor([&] { return lstat(m_socket.c_str(), &info) == 0; }, std::chrono::seconds(60)))
        << ReadFile(m_dir.path() + "/first.err");
    EXPECT_EQ(Ask("hello").substr(0, 4), "PSE@");
    ASSERT_EQ(kill(first, SIGTERM), 0);
    const int stopped = WaitExit(first);
    if (stopped >= 0)
        Forget(first);
    EXPECT_EQ(stopped, 0) << ReadFile(m_dir.path() + "/first.err");
}

TEST_F(ServiceProcess, TheTraceLevelFollowsThePolicy)
{
    SetTraceLevel(0);
    pid_t service = Start("service");
    ASSERT_GT(service, 0);
    struct stat info {};
    ASSERT_TRUE(WaitFor([&] { return lstat(m_socket.c_str(), &info) == 0; }));
    EXPECT_EQ(Trace(service), "");

    SetTraceLevel(1);
    EXPECT_TRUE(WaitFor([&] {
        Ask("traced");
        return Trace(service).find("{ CPSEFactory::CreateInstance") != std::string::npos;
    }));
    ASSERT_EQ(kill(service, SIGTERM), 0);
    int status = WaitExit(service);
    std::string trace = Trace(service);
    // The tail of the trace shows where a failed stop ended.
    EXPECT_EQ(status, 0) << trace.substr(trace.size() > 4000 ? trace.size() - 4000 : 0);
    Forget(service);
}

// The threads of this process, by id.
std::set<std::string> Threads()
{
    std::set<std::string> threads;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        threads.insert(it->path().filename().string());
    return threads;
}

// The client of the test below; its exit status tells what it saw.
int ProviderClient()
{
    // The trace's own thread may run already (the fixture's trace files),
    // and end with the crypto library: only a thread that was not there
    // before may not be left.
    const std::set<std::string> before = Threads();
    API_COMMON* contexts = nullptr;
    API_COMMON* types = nullptr;
    if (FAILED(ZELK_GetAPI(nullptr, "SEC_ASC_1", &contexts))
        || FAILED(ZELK_GetAPI(nullptr, "SEC_COMMONTYPES_1", &types)))
        return 3;
    SECAttribute provider {
        SEC_ATTR_PROVIDER, const_cast<char*>("zelk"), 0, 0, 0, SEC_TypeTable(types, SEC_TYPE_String), nullptr};
    ASC* asc = nullptr;
    PSE* pse = nullptr;
    if (FAILED(ZELK_ApiCast<SEC_ASC_TABLE>(contexts)->create_ASC(&asc, &provider)) || asc == nullptr
        || FAILED(asc->getPSE(&pse)) || pse == nullptr)
        return 4;
    SET_OF_Certificate* trusted = nullptr;
    pse->getTrustedCertList(&trusted);
    if (trusted != nullptr)
        SEC_TypeTable(types, SEC_TYPE_SET_OF_Certificate)->free(trusted);
    const std::set<std::string> during = Threads();
    const bool watching = !std::includes(before.begin(), before.end(), during.begin(), during.end());
    pse->Release();
    asc->Release();
    ZELK_ReleaseAPI(&contexts);
    ZELK_ReleaseAPI(&types);
    // This process's last user of the library: it unloads the modules.
    ZELK_Finalize();
    const std::set<std::string> after = Threads();
    return !watching ? 5 : std::includes(before.begin(), before.end(), after.begin(), after.end()) ? 0 : 6;
}

// A client process (here a child of this test) that makes module "zelk" its
// PSE provider and asks it a trust question starts the trust store's key
// store watcher; when the crypto library unloads the modules at the
// client's end, no thread of them is left to run on unloaded code.
TEST_F(ServiceProcess, TheServiceModuleAsAClientsProviderLeavesNoThreadBehind)
{
    // A fresh process of its own: a fork would inherit the module states of
    // this one without their threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int status = ProviderClient();
            // The child ends without its fixture's cleanup.
            std::error_code ignored;
            std::filesystem::remove_all(m_dir.path(), ignored);
            std::_Exit(status);
        },
        ::testing::ExitedWithCode(0), "");
}

// The PSE provider module cannot be loaded when the service starts: the next
// session that starts hands the service PSE to it once it is there.
TEST_F(ServiceProcess, ASessionHandsThePSEToAProviderThatCouldNotBeLoadedBefore)
{
    const std::string tree = m_dir.path() + "/tree";
    const std::string own = test_program_dir() + "/..";
    ASSERT_EQ(std::system(("mkdir -p '" + tree + "/bin' '" + tree + "/lib' && cp '" + own + "/bin/KestrinClient' '"
                           + tree + "/bin/' && cp '" + own + "'/lib/*.so '" + tree + "/lib/' && mv '" + tree
                           + "/lib/libzelkpse.so' '" + tree + "/provider.so'")
                              .c_str()),
              0);
    pid_t service = Start("service", tree);
    ASSERT_GT(service, 0);
    struct stat info {};
    ASSERT_TRUE(WaitFor([&] { return lstat(m_socket.c_str(), &info) == 0; }))
        << ReadFile(m_dir.path() + "/service.err");
    EXPECT_EQ(Ask("first").substr(0, 4), "PSE@");
    EXPECT_EQ(ReadFile(m_dir.path() + "/provider.log"), "");

    ASSERT_EQ(rename((tree + "/provider.so").c_str(), (tree + "/lib/libzelkpse.so").c_str()), 0);
    EXPECT_EQ(Ask("second").substr(0, 4), "PSE@");
    EXPECT_EQ(ReadFile(m_dir.path() + "/provider.log"), "adopt PSE\n");
    // Later sessions hand it over again; the provider keeps the first.
    EXPECT_EQ(Ask("third").substr(0, 4), "PSE@");
    EXPECT_EQ(ReadFile(m_dir.path() + "/provider.log"), "adopt PSE\n");

    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_EQ(WaitExit(service), 0) << ReadFile(m_dir.path() + "/service.err");
    Forget(service);
}

// An identity added to the user's key store becomes a slot that clients see
// within moments, and goes when it is deleted; the system's own never shows.
TEST_F(ServiceProcess, KeyStoreIdentitiesAreSlotsOfTheServicePSE)
{
    const std::string ec = "ec -pkeyopt ec_paramgen_curve:P-256";
    KeychainIdentity alice, own;
    ASSERT_TRUE(MakeKeychainIdentity(m_dir.path(), "alice", ec, "/O=Kestrin Test/CN=Process Alice", "Alice", &alice));
    ASSERT_TRUE(MakeKeychainIdentity(m_dir.path(), "own", ec, "/O=Kestrin Test/CN=Enrolled", "QEV Kestrin x", &own));
    using namespace kestrin::keystore;
    std::unique_ptr<KeyStore> store;
    ASSERT_EQ(KeyStore::Open(Options {}, &store), S_OK);
    Pkcs12Import imported;
    ASSERT_EQ(store->ImportPkcs12(own.bytes, "secret", &imported), S_OK);

    pid_t service = Start("service");
    ASSERT_GT(service, 0);
    struct stat info {};
    ASSERT_TRUE(WaitFor([&] { return lstat(m_socket.c_str(), &info) == 0; }));
    EXPECT_EQ(Ask("slots").find("tokkeychain:"), std::string::npos);

    ASSERT_EQ(store->ImportPkcs12(alice.bytes, "secret", &imported), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Ask("slots").find(alice.slot + "\n") != std::string::npos; })) << Ask("slots");
    EXPECT_EQ(Ask("slots").find(own.slot), std::string::npos);

    ASSERT_EQ(store->DeleteIdentity(imported.identity.sha1, DeletePart::Both), S_OK);
    EXPECT_TRUE(WaitFor([&] { return Ask("slots").find(alice.slot) == std::string::npos; })) << Ask("slots");

    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_EQ(WaitExit(service), 0) << ReadFile(m_dir.path() + "/service.err");
    Forget(service);
}

// A store file moved over the one the running service holds open, as a
// restored backup is: the slots show the new file's identities from then on.
TEST_F(ServiceProcess, AKeyStoreMovedOverTheOpenOneIsWhatTheSlotsShow)
{
    const std::string ec = "ec -pkeyopt ec_paramgen_curve:P-256";
    KeychainIdentity before, restored;
    ASSERT_TRUE(MakeKeychainIdentity(m_dir.path(), "before", ec, "/O=Kestrin Test/CN=Before", "Before", &before));
    ASSERT_TRUE(
        MakeKeychainIdentity(m_dir.path(), "restored", ec, "/O=Kestrin Test/CN=Restored", "Restored", &restored));
    using namespace kestrin::keystore;
    const std::string path = m_dir.path() + "/data/kestrin/keystore.db";
    const std::string backup = m_dir.path() + "/backup/keystore.db";
    for (const auto& [file, identity] : {std::pair {path, &before}, std::pair {backup, &restored}}) {
        Options options;
        options.path = file;
        std::unique_ptr<KeyStore> store;
        ASSERT_EQ(KeyStore::Open(options, &store), S_OK);
        Pkcs12Import imported;
        ASSERT_EQ(store->ImportPkcs12(identity->bytes, "secret", &imported), S_OK);
    }

    pid_t service = Start("service");
    ASSERT_GT(service, 0);
    struct stat info {};
    ASSERT_TRUE(WaitFor([&] { return lstat(m_socket.c_str(), &info) == 0; }));
    ASSERT_TRUE(WaitFor([&] { return Ask("slots").find(before.slot + "\n") != std::string::npos; })) << Ask("slots");

    ASSERT_EQ(rename(backup.c_str(), path.c_str()), 0);
    EXPECT_TRUE(WaitFor([&] {
        const std::string slots = Ask("slots");
        return slots.find(restored.slot + "\n") != std::string::npos && slots.find(before.slot) == std::string::npos;
    })) << Ask("slots");

    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_EQ(WaitExit(service), 0) << ReadFile(m_dir.path() + "/service.err");
    Forget(service);
}

}  // namespace
}  // namespace kestrin::service::test
