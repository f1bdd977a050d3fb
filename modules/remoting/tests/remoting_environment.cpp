// Starts the runtime once against the crypto library stand-in, with a socket
// folder (XDG_RUNTIME_DIR) and configuration folders of the tests' own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "test_process.h"
#include "threads_asleep.h"
#include "zelk_module.h"

namespace {

// Order matters in here: SetUp must finish the environment before ZELK_Initialize, and TearDown
// finalizes the runtime before removing the folder it was pointed at. GoogleTest runs TearDown
// even after a fatal failure in SetUp.
class RemotingEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string folder = kestrin::testsupport::NewRunFolder("remoting-test-");
        ASSERT_FALSE(folder.empty());
        // Kept before the remaining assertions, so TearDown can remove the folder even when one of
        // them ends SetUp early.
        m_folder = folder;
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_folder + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (m_folder + "/xdg").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_folder + "/data").c_str(), 1);
        ASSERT_TRUE(kestrin::testsupport::PlantUserSettings(m_folder + "/config"));
        ASSERT_EQ(S_OK, ZELK_Initialize());
        ASSERT_TRUE(kestrin::testsupport::OtherThreadsAsleep(std::chrono::seconds(60)))
            << "the runtime's threads park before the tests fork";
    }
    void TearDown() override
    {
        EXPECT_EQ(S_OK, ZELK_Finalize());
        std::string command = "rm -rf '" + m_folder + "'";
        EXPECT_EQ(0, system(command.c_str()));
    }

private:
    std::string m_folder;
};

// The registration has to happen before RUN_ALL_TESTS, hence a static initializer. GoogleTest owns
// and deletes the object.
[[maybe_unused]] ::testing::Environment* const s_environment =
    ::testing::AddGlobalTestEnvironment(new RemotingEnvironment);

}  // namespace
