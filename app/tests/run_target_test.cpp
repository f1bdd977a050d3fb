// The target kestrin-run, which `bash scripts/run` builds: it builds every
// library of the installation that the running service and a client program
// load, and no test program but the client program the README names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "test_process.h"

namespace kestrin::app::test {
namespace {

using kestrin::testsupport::ChildProcess;
using kestrin::testsupport::ReadText;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;
using kestrin::testsupport::WaitUntil;

// The files under stage/ that the commands of `target` write (their "-o").
std::set<std::string> StagedBy(const std::string& target)
{
    std::string commands;
    EXPECT_EQ(RunProgram({"ninja", "-C", KESTRIN_BUILD_DIR, "-t", "commands", target}, {}, &commands), 0);
    std::set<std::string> staged;
    std::istringstream words(commands);
    for (std::string word, previous; words >> word; previous = word) {
        if (previous == "-o" && word.rfind("stage/", 0) == 0)
            staged.insert(word);
    }
    return staged;
}

// The libraries of the stage's lib/ that process `pid` has mapped, as
// "stage/lib/<name>".
std::set<std::string> StagedLibrariesOf(pid_t pid, const std::string& stage)
{
    std::set<std::string> libraries;
    std::istringstream maps(ReadText("/proc/" + std::to_string(pid) + "/maps"));
    const std::string lib = stage + "/lib/";
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find(lib);
        if (at != std::string::npos && line.find('/', at + lib.size()) == std::string::npos)
            libraries.insert("stage/lib/" + line.substr(at + lib.size()));
    }
    return libraries;
}

TEST(RunTarget, BuildsWhatTheServiceAndAClientLoadAndNoTest)
{
    if (std::string(KESTRIN_GENERATOR) != "Ninja")
        GTEST_SKIP() << "the tree is built by " << KESTRIN_GENERATOR << ", not Ninja";
    const std::set<std::string> built = StagedBy("kestrin-run");
    for (const char* program : {"stage/bin/KestrinClient", "stage/bin/kestrin-keystore", "stage/tests/e2e_sign"})
        EXPECT_EQ(built.count(program), 1u) << program;
    for (const std::string& file : built) {
        if (file.rfind("stage/bin/", 0) != 0 && file.rfind("stage/lib/", 0) != 0) {
            EXPECT_EQ(file, "stage/tests/e2e_sign") << "not what running needs";
        }
    }

    // A client program with a slot-event source open, served by the service
    // it started: both have loaded what they load.
    TempFolder folder("kestrin-run-target");
    const std::string home = folder.path() + "/home";
    const std::string run = folder.path() + "/run";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    const std::string stage = std::filesystem::path(KESTRIN_SIGN_PROGRAM).parent_path().parent_path();
    ChildProcess client;
    ASSERT_TRUE(client.Start({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM", "-u",
                              "XDG_DATA_HOME", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", KESTRIN_SIGN_PROGRAM,
                              "/dev/null", "events", "wait"},
                             {{"HOME", home}, {"XDG_RUNTIME_DIR", run}}));
    std::string line;
    while (line != "ok events")
        ASSERT_TRUE(client.ReadLine(line, 60)) << "the client program got no slot-event source";
    const std::string claim = home + "/.local/share/kestrin/service.lock";
    const pid_t service = std::atoi(ReadText(claim).c_str());
    ASSERT_GT(service, 0) << ReadText(claim);
    std::set<std::string> loaded = StagedLibrariesOf(service, stage);
    const std::set<std::string> byClient = StagedLibrariesOf(client.pid(), stage);
    loaded.insert(byClient.begin(), byClient.end());
    kill(service, SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return kill(service, 0) != 0; }));

    EXPECT_EQ(loaded.count("stage/lib/libzelkpse.so"), 1u) << "the maps were not read";
    for (const std::string& library : loaded)
        EXPECT_EQ(built.count(library), 1u) << library << " is loaded but kestrin-run does not build it";
}

}  // namespace
}  // namespace kestrin::app::test
