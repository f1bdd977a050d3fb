#include "fuzz_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// A target whose thread still writes into its home while the process exits:
// the exit stays clean and the home goes. Each run is a process of its own, as
// the home is made once per process.
TEST(FuzzHome, GoesAtExitBesideAThreadThatStillWritesIntoIt)
{
    for (int run = 0; run < 200; ++run) {
        int names[2];
        ASSERT_EQ(pipe(names), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(names[0]);
            const std::string home = kestrin::fuzz::MakeTemporaryHome("home-test");
            if (home.empty() || write(names[1], home.data(), home.size()) != static_cast<ssize_t>(home.size()))
                _exit(3);
            close(names[1]);
            const std::string data = home + "/data";
            const std::string own = data + "/kestrin";
            // Files beside it keep the removal in the data folder for a while.
            std::filesystem::create_directories(data);
            for (int file = 0; file < 100; ++file)
                close(open((data + "/f" + std::to_string(file)).c_str(), O_CREAT | O_WRONLY, 0600));
            // As the data folder's users do: made again once it is gone,
            // while the home is there (fewer times than the exit tries).
            std::thread([data, own] {
                for (int made = 0; made < 50;) {
                    if (access(own.c_str(), F_OK) == 0)
                        continue;
                    if (mkdir(data.c_str(), 0700) != 0 && errno != EEXIST)
                        return;
                    mkdir(own.c_str(), 0700);
                    ++made;
                }
            }).detach();
            while (access(own.c_str(), F_OK) != 0)
                std::this_thread::yield();
            std::exit(0);
        }
        close(names[1]);
        std::string home;
        char buffer[256];
        for (ssize_t got; (got = read(names[0], buffer, sizeof buffer)) > 0;)
            home.append(buffer, static_cast<size_t>(got));
        close(names[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ": status " << status;
        ASSERT_FALSE(home.empty());
        EXPECT_FALSE(std::filesystem::exists(home)) << home;
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
}

}  // namespace
