// A fork beside threads that sign in process: the real client program
// (fork_gate_probe) of each kind of work, all three at once as processes
// beside each other. A fork waits for the library's work that was inside
// when it asked, never for work begun after it; no child is stuck.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qev_fixture.h"
#include "test_process.h"

namespace {

using kestrin::testsupport::RunProgram;

struct Row {
    const char* kind;
    const char* threads;
    const char* forks;
    // The data of each call: long enough that a fork which waits for work
    // begun after it lets a thread end three calls, while a short delay of
    // the forking thread between its asking and the gate does not.
    const char* bytes;
};

TEST(ForkGate, AForkWaitsOnlyForTheWorkInsideWhenItAsks)
{
    const std::vector<Row> rows = {
        {"rsa", "3", "20", "2097152"},
        {"p256", "3", "20", "2097152"},
        {"keypair", "2", "6", "1"},
    };
    const std::string probe = qev_test_own_dir() + "/fork_gate_probe";
    std::vector<std::string> outputs(rows.size());
    std::vector<int> statuses(rows.size(), -1);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < rows.size(); ++i)
        runs.emplace_back([&, i] {
            const Row& row = rows[i];
            // A child not ended within 20 s is stuck.
            statuses[i] = RunProgram({probe, row.kind, row.threads, row.forks, row.bytes, "20000"}, {}, &outputs[i]);
        });
    for (std::thread& run : runs)
        run.join();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].kind);
        EXPECT_EQ(statuses[i], 0) << outputs[i];
        EXPECT_NE(outputs[i].find("forks " + std::string(rows[i].forks) + " stuck 0 failed 0"), std::string::npos)
            << outputs[i];
    }
}

}  // namespace
