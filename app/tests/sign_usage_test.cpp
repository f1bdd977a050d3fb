// The client program the README names, e2e_sign, says how it is used: its
// usage on --help, and for a wrong command line one line of what is wrong
// and the usage line, before it takes any step, so that no service is
// started for a command it cannot run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_process.h"

namespace kestrin::app::test {
namespace {

using kestrin::testsupport::ReadText;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;

constexpr const char* kUsageLine = "usage: e2e_sign CERTIFICATE.der STEP... (e2e_sign --help lists the steps)\n";

TEST(ReadmeClientProgram, SaysItsUsageAndTakesNoStepOfAWrongCommandLine)
{
    std::string out;
    EXPECT_EQ(RunProgram({KESTRIN_SIGN_PROGRAM, "--help"}, {}, &out), 0);
    EXPECT_EQ(out.rfind("usage: e2e_sign CERTIFICATE.der STEP...\n", 0), 0u) << out;
    EXPECT_NE(out.find("\nExit status: "), std::string::npos) << out;

    TempFolder folder("kestrin-sign-usage");
    const std::string home = folder.path() + "/home";
    const std::string run = folder.path() + "/run";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {"nothing", {}, std::string("e2e_sign: no certificate and no step\n") + kUsageLine},
        {"no step", {"/dev/null"}, std::string("e2e_sign: no step\n") + kUsageLine},
        {"an unknown step after a good one",
         {"/dev/null", "slots", "frob"},
         std::string("e2e_sign: unknown step \"frob\"\n") + kUsageLine},
        {"an unknown step, escaped",
         {"/dev/null", "\x1b[2J"},
         std::string("e2e_sign: unknown step \"\\x1B[2J\"\n") + kUsageLine},
        {"an argument missing",
         {"/dev/null", "sign", "rsa", "data"},
         std::string("e2e_sign: sign takes rsa|ec DATA SIG\n") + kUsageLine},
        {"a key kind it does not know",
         {"/dev/null", "sign", "dsa", "data", "sig"},
         std::string("e2e_sign: sign takes rsa|ec DATA SIG, not \"dsa\"\n") + kUsageLine},
        {"an event without a watch",
         {"/dev/null", "event"},
         std::string("e2e_sign: event follows a step watch\n") + kUsageLine},
        {"a certificate it cannot read",
         {folder.path() + "/none.der", "slots"},
         "e2e_sign: cannot read the certificate \"" + folder.path() + "/none.der\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"sh", "-c", "exec \"$0\" \"$@\" 2>\"$SAID\"", KESTRIN_SIGN_PROGRAM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string said = folder.path() + "/said";
        out.clear();
        EXPECT_EQ(RunProgram(args, {{"SAID", said}, {"HOME", home}, {"XDG_RUNTIME_DIR", run}}, &out), 2);
        EXPECT_EQ(ReadText(said), c.said);
        // No step was taken: not even the PSE was asked for.
        EXPECT_EQ(out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(run + "/kestrin"));
}

}  // namespace
}  // namespace kestrin::app::test
