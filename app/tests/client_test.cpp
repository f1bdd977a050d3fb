// The real KestrinClient on its embedded defaults, on Qt's offscreen
// platform, with a user's policy that holds a profile: the service it hosts
// makes the profile's token, and the profile window lists it. The rows are
// read through the probe library the test preloads into the program. And the
// program headless with its trace on, its standard error on a terminal or a
// pipe, its system log read through another probe library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "keystore.h"
#include "test_process.h"

namespace kestrin::app::test {
namespace {

using kestrin::testsupport::ChildProcess;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::StartSystemLog;
using kestrin::testsupport::TempFolder;

std::string Rows(const std::string& path)
{
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    return content.str();
}

// A user's folders in `h`: configuration, system configuration, data, state
// and the runtime folder, the last the user's alone.
void MakeUserFolders(const std::string& h)
{
    for (const char* folder : {"/config/kestrin", "/system", "/data", "/state", "/run"})
        std::filesystem::create_directories(h + folder);
    chmod((h + "/run").c_str(), 0700);
}

// KestrinClient offscreen as the user of `h`, with the rows probe preloaded
// writing the profile window's rows to `rows`; `more` adds to its environment.
bool StartShowingRows(ChildProcess& client, const std::string& h, const std::string& rows,
                      const std::map<std::string, std::string>& more = {})
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::map<std::string, std::string> env = {
        {"HOME", h},
        {"XDG_CONFIG_HOME", h + "/config"},
        {"XDG_CONFIG_DIRS", h + "/system"},
        {"XDG_DATA_HOME", h + "/data"},
        {"XDG_STATE_HOME", h + "/state"},
        {"XDG_RUNTIME_DIR", h + "/run"},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"LD_PRELOAD", KESTRIN_ROWS_PROBE},
        // The sanitizer's runtime need not come first when the probe is
        // preloaded.
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
        {"KESTRIN_ROWS_FILE", rows}};
    env.insert(more.begin(), more.end());
    return client.Start({KESTRIN_CLIENT_PROGRAM}, env);
}

TEST(KestrinClientProcess, ProfileWindowListsTheUsersProfile)
{
    TempFolder home("kestrinclient");
    const std::string h = home.path();
    MakeUserFolders(h);
    const std::string script = "import plistlib, sys\n"
                               "plistlib.dump({'profiles': {'Fieldwork': {'enrollURL0': 'https://ca.test/'}}}, "
                               "open(sys.argv[1], 'wb'))\n";
    ASSERT_EQ(RunProgram({"python3", "-c", script, h + "/config/kestrin/settings.plist"}, {}), 0);

    const std::string rows = h + "/rows.txt";
    ChildProcess client;
    ASSERT_TRUE(StartShowingRows(client, h, rows));

    EXPECT_TRUE(kestrin::testsupport::WaitUntil([&] { return Rows(rows).find("Fieldwork") != std::string::npos; }))
        << "rows:\n"
        << Rows(rows);
    client.Stop();
}

// A subject from outside in the row of its identity, as the certificate
// viewer shows it too: a right-to-left override that would make
// "Ann<U+202E>txt.exe" read "Annexe.txt", a zero width, a line separator and
// a control as escapes, so that the name reads as it is and keeps to its line.
TEST(KestrinClientProcess, AnIdentitysRowShowsItsSubjectEscaped)
{
    TempFolder home("kestrinclient");
    const std::string h = home.path();
    for (const char* folder : {"/config/kestrin", "/system", "/data/kestrin", "/state", "/run"})
        std::filesystem::create_directories(h + folder);
    for (const char* folder : {"/data", "/data/kestrin", "/run"})
        chmod((h + folder).c_str(), 0700);
    // OpenSSL makes the identity; a second process, this one, puts it into
    // the key store that the program reads.
    const std::string own = h + "/own";
    ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-days", "2", "-utf8", "-subj",
                          "/CN=Ann\xE2\x80\xAEtxt.exe\xE2\x80\x8B/O=Line\xE2\x80\xA8Sep\x1B[8m", "-keyout",
                          own + ".key", "-out", own + ".pem"},
                         {}),
              0);
    ASSERT_EQ(RunProgram({"openssl", "pkcs12", "-export", "-inkey", own + ".key", "-in", own + ".pem", "-passout",
                          "pass:secret", "-out", own + ".p12"},
                         {}),
              0);
    std::ifstream in(own + ".p12", std::ios::binary);
    const std::vector<uint8_t> p12 {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::unique_ptr<keystore::KeyStore> store;
    ASSERT_EQ(keystore::KeyStore::Open({.path = h + "/data/kestrin/keystore.db"}, &store), S_OK);
    keystore::Pkcs12Import imported;
    ASSERT_EQ(store->ImportPkcs12(p12, "secret", &imported), S_OK);
    store.reset();

    const std::string rows = h + "/rows.txt";
    ChildProcess client;
    ASSERT_TRUE(StartShowingRows(client, h, rows));
    const std::string shown = "O=Line\\u2028Sep\\x1B[8m, CN=Ann\\u202Etxt.exe\\u200B";
    EXPECT_TRUE(kestrin::testsupport::WaitUntil([&] { return Rows(rows).find(shown) != std::string::npos; }))
        << "rows:\n"
        << Rows(rows);
    client.Stop();
}

// Profiles that enrol at once, as the README's example does, against a
// server that cannot be reached (a closed port: bound, read and closed
// again), one whose host name is not known and one whose certificate's CA
// the user never trusted: no one is asked, and each profile's row says why,
// as the alert of a login the user starts does; the untrusted server is
// named, with what trusts it, in a line longer than the row: the row's
// tooltip shows it whole.
TEST(KestrinClientProcess, AnAutomaticEnrolmentsFailureShowsInItsRow)
{
    // A TLS server whose self-signed certificate the user's store has never seen.
    TempFolder identity("kestrinuntrusted");
    ASSERT_TRUE(kestrin::testsupport::MakeLocalhostIdentity(identity.path()));
    ChildProcess server;
    ASSERT_TRUE(server.Start({"python3", KESTRIN_APP_TESTS_DIR "/policy_server.py", identity.path() + "/cert.pem",
                              identity.path() + "/key.pem"},
                             {}));
    std::string ports;
    ASSERT_TRUE(server.ReadLine(ports, 30));
    const std::string ok = ports.substr(ports.find("ok=") + 3, ports.find(' ') - ports.find("ok=") - 3);
    const int closed = kestrin::testsupport::FreeLoopbackPort();
    ASSERT_GT(closed, 0);
    TempFolder home("kestrinautoenrol");
    const std::string h = home.path();
    MakeUserFolders(h);
    const std::string script = "import plistlib, sys\n"
                               "plistlib.dump({'profiles': {"
                               "'Closed': {'enrollURL0': 'https://127.0.0.1:"
                               + std::to_string(closed)
                               + "/kvc', 'AutoEnroll': 1}, "
                                 "'Unknown': {'enrollURL0': 'https://no-such-host.invalid/kvc', 'AutoEnroll': 1}, "
                                 "'Untrusted': {'enrollURL0': 'https://localhost:"
                               + ok + "/kvc', 'AutoEnroll': 1}}}, open(sys.argv[1], 'wb'))\n";
    ASSERT_EQ(RunProgram({"python3", "-c", script, h + "/config/kestrin/settings.plist"}, {}), 0);

    const std::string rows = h + "/rows.txt";
    const std::string heights = h + "/heights.txt";
    const std::string tips = h + "/tips.txt";
    ChildProcess client;
    ASSERT_TRUE(
        StartShowingRows(client, h, rows, {{"KESTRIN_ROW_HEIGHTS_FILE", heights}, {"KESTRIN_ROW_TIPS_FILE", tips}}));
    const std::string unreachable = "Not logged in | Closed (127.0.0.1) | The enrolment server cannot be reached.\n";
    const std::string unknown =
        "Not logged in | Unknown (no-such-host.invalid) | The enrolment server's host name is not known.\n";
    // The reason's own line breaks hold in the row, as in its alert.
    const std::string untrusted =
        "Not logged in | Untrusted (localhost) | The enrolment server's certificate is not trusted. | Server: "
        "localhost | If you trust this server, trust the certificate of its CA: | kestrin-keystore trust CA.pem\n";
    EXPECT_TRUE(kestrin::testsupport::WaitUntil([&] {
        const std::string now = Rows(rows);
        return now.find(unreachable) != std::string::npos && now.find(unknown) != std::string::npos
               && now.find(untrusted) != std::string::npos;
    })) << "rows:\n"
        << Rows(rows);
    // The reason's line is drawn: each such row has the taller height of
    // three lines, and the row of a reason of three lines is taller still.
    const auto heightOf = [](const std::string& shown, const std::string& row) {
        const size_t at = shown.find(" " + row);
        const size_t start = shown.rfind('\n', at);
        return at == std::string::npos ? 0 : std::atoi(shown.c_str() + (start == std::string::npos ? 0 : start + 1));
    };
    EXPECT_TRUE(kestrin::testsupport::WaitUntil([&] {
        const std::string now = Rows(heights);
        return heightOf(now, unreachable) == 58 && heightOf(now, unknown) == 58 && heightOf(now, untrusted) > 58;
    })) << "rows:\n"
        << Rows(heights);
    // Resting on the row brings up no tooltip while each of its lines fits
    // the window, and the whole text, with the same line breaks, where one is
    // cut short.
    const auto lines = [](const std::string& text) {
        std::vector<std::string> list;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            list.push_back(line + "\n");
        return list;
    };
    std::string tip = "none yet";
    EXPECT_TRUE(kestrin::testsupport::WaitUntil([&] {
        const std::vector<std::string> shown = lines(Rows(rows));
        const std::vector<std::string> tipped = lines(Rows(tips));
        const auto row = std::find(shown.begin(), shown.end(), untrusted);
        if (row == shown.end() || tipped.size() != shown.size())
            return false;
        tip = tipped[static_cast<size_t>(row - shown.begin())];
        return true;
    })) << "tooltips:\n"
        << Rows(tips);
    EXPECT_TRUE(tip == "\n" || tip == untrusted) << tip;
    client.Stop();
}

// KestrinClient headless in `home` with its trace on, its standard output and
// error on `out`, run by `inside` beside a system log of the test's own; -1
// when it could not be started.
pid_t StartTracingClient(const std::string& home, int out, const std::vector<std::string>& inside)
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr)
            env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY"})
        env.erase(display);
    const std::map<std::string, std::string> own = {{"HOME", home},
                                                    {"XDG_CONFIG_HOME", home + "/config"},
                                                    {"XDG_CONFIG_DIRS", home + "/system"},
                                                    {"XDG_DATA_HOME", home + "/data"},
                                                    {"XDG_STATE_HOME", home + "/state"},
                                                    {"XDG_RUNTIME_DIR", home + "/run"},
                                                    {"QT_QPA_PLATFORM", "offscreen"}};
    for (const auto& [name, value] : own)
        env[name] = value;
    std::vector<std::string> texts;
    for (const auto& [name, value] : env)
        texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& t : texts)
        envp.push_back(t.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = inside;
    args.insert(args.end(), {KESTRIN_CLIENT_PROGRAM, "--headless"});
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The trace lines the application forwards go to standard error when that is
// a terminal, someone watching, and to the system log otherwise: a log of the
// test's own at /dev/log, read as a log daemon reads it, whether its socket is
// one of datagrams or a stream.
TEST(KestrinClientProcess, TraceGoesToATerminalOrElseToTheSystemLog)
{
    if (RunProgram({"sh", "-c", "unshare -m true && command -v nsenter && command -v python3"}, {}) != 0)
        GTEST_SKIP() << "no mount namespace or nsenter or python3 here";
    const struct {
        const char* name;
        bool terminal;
        bool stream;
    } cases[] = {{"terminal", true, false}, {"pipe", false, false}, {"pipe, a stream log", false, true}};
    // Level 3, a default line of the system log.
    const std::string banner = "Kestrin Client Version";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder home("kestrintrace");
        const std::string h = home.path();
        for (const char* folder : {"/config/kestrin", "/system", "/data", "/state", "/run"})
            std::filesystem::create_directories(h + folder);
        chmod((h + "/run").c_str(), 0700);
        const std::string script = "import plistlib, sys\n"
                                   "plistlib.dump({'trace': {'Level': 1}}, open(sys.argv[1], 'wb'))\n";
        ASSERT_EQ(RunProgram({"python3", "-c", script, h + "/config/kestrin/settings.plist"}, {}), 0);
        const std::string syslogFile = h + "/syslog.txt";
        ChildProcess log;
        std::vector<std::string> inside;
        ASSERT_TRUE(StartSystemLog(log, h, syslogFile, h + "/slowly", &inside, c.stream));

        int fds[2] = {-1, -1};
        if (c.terminal)
            ASSERT_EQ(openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr), 0);
        else
            ASSERT_EQ(pipe(fds), 0);
        for (int fd : fds)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        const pid_t pid = StartTracingClient(h, fds[1], inside);
        close(fds[1]);
        ASSERT_GT(pid, 0);

        // Until the banner reached one side.
        std::string written;
        const auto arrived = [&] {
            return written.find(banner) != std::string::npos || Rows(syslogFile).find(banner) != std::string::npos;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!arrived() && std::chrono::steady_clock::now() < deadline) {
            pollfd p {fds[0], POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n > 0)
                written.append(buffer, static_cast<size_t>(n));
        }
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        close(fds[0]);

        const std::string logged = Rows(syslogFile);
        EXPECT_EQ(written.find(banner) != std::string::npos, c.terminal) << written;
        // A default line of the user's facility, under the program's name.
        std::istringstream rows(logged);
        bool found = false;
        for (std::string row; std::getline(rows, row);)
            found = found
                    || (row.starts_with("<13>") && row.find(" KestrinClient: psesvc: " + banner) != std::string::npos);
        EXPECT_EQ(found, !c.terminal) << logged;
    }
}

}  // namespace
}  // namespace kestrin::app::test
