// The README's first command, `bash scripts/run`, from a folder shaped like
// the repository, with the programs its steps call in place of the real
// ones: each writes its name where the script's own lines go, so that the
// order of the two shows what the user reads before each slow step begins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_process.h"

namespace kestrin::app::test {
namespace {

using kestrin::testsupport::ReadText;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;

void WriteProgram(const std::string& path, const std::string& body)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// The lines the script and the stand-ins wrote in one run of `bash
// scripts/run --version` in `repo`, whose stand-ins are in `stubs`.
std::vector<std::string> RunOnce(const std::string& repo, const std::string& stubs, const std::string& log)
{
    std::filesystem::remove(log);
    const char* path = std::getenv("PATH");
    EXPECT_EQ(RunProgram({"bash", "-c", "exec bash \"$0/scripts/run\" --version >>\"$SAID\" 2>&1", repo},
                         {{"SAID", log}, {"PATH", stubs + ":" + (path != nullptr ? path : "/usr/bin:/bin")}}),
              0)
        << ReadText(log);
    std::vector<std::string> lines;
    std::istringstream said(ReadText(log));
    for (std::string line; std::getline(said, line);)
        lines.push_back(line);
    return lines;
}

// The first run says that the build takes minutes; a run over a tree built
// before says only that it builds what changed, and leaves the configuration
// to the build. Both check and build only what running needs: the packages
// of the run (no browser, no KDC) and the target kestrin-run.
TEST(RunScript, SaysWhatItDoesBeforeThePackageCheckAndTheBuild)
{
    TempFolder folder("kestrin-run-script");
    const std::string repo = folder.path() + "/repo";
    std::filesystem::create_directories(repo);
    std::filesystem::copy(KESTRIN_SCRIPTS, repo + "/scripts");
    const std::string log = folder.path() + "/said";
    const std::string stubs = folder.path() + "/bin";
    // Every package is there; the build is the stand-in's.
    WriteProgram(stubs + "/dpkg-query",
                 "for p; do :; done\necho \"dpkg-query $p\" >>\"$SAID\"\necho 'install ok installed'\n");
    WriteProgram(stubs + "/cmake", "echo \"cmake $*\" >>\"$SAID\"\n");
    WriteProgram(repo + "/build/normal/stage/bin/KestrinClient", "echo \"KestrinClient $*\" >>\"$SAID\"\n");

    struct Run {
        const char* build;
        const char* said;
        std::vector<std::string> cmake;
    };
    const Run runs[] = {
        {"first",
         "run: configuring build/normal and building the application (scripts/build normal kestrin-run); the first "
         "build takes some minutes",
         {"cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang "
          "-DCMAKE_CXX_COMPILER=clang++",
          "cmake --build build/normal --target kestrin-run"}},
        {"again",
         "run: building what changed in build/normal (scripts/build normal kestrin-run)",
         {"cmake --build build/normal --target kestrin-run"}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.build);
        const std::vector<std::string> lines = RunOnce(repo, stubs, log);
        ASSERT_GE(lines.size(), 3u + run.cmake.size()) << ReadText(log);
        EXPECT_EQ(lines.front(), "run: checking the packages building and running need (scripts/install-deps run)")
            << ReadText(log);
        const auto checked = [&](const std::string& package) {
            return std::find(lines.begin(), lines.end(), "dpkg-query " + package) != lines.end();
        };
        EXPECT_TRUE(checked("qt6-base-dev")) << ReadText(log);
        for (const char* testsOnly : {"chromium", "krb5-kdc", "nginx-light", "softhsm2", "libclang-rt-14-dev", "xvfb"})
            EXPECT_FALSE(checked(testsOnly)) << testsOnly << "\n" << ReadText(log);
        size_t configure = 0;
        while (configure < lines.size() && lines[configure].rfind("cmake ", 0) != 0)
            ++configure;
        ASSERT_LT(configure, lines.size()) << ReadText(log);
        ASSERT_GT(configure, 0u);
        EXPECT_EQ(lines[configure - 1], run.said) << ReadText(log);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(configure), lines.end() - 1), run.cmake)
            << ReadText(log);
        EXPECT_EQ(lines.back(), "KestrinClient --version");
        // The stand-in configured nothing: the tree is there from now on.
        std::ofstream(repo + "/build/normal/build.ninja") << "";
    }
}

}  // namespace
}  // namespace kestrin::app::test
