// The trace sink "SEC_NOTIFY_1" and the two trace exports.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qev_fixture.h"
#include "qev_trace_config.h"
#include "test_process.h"

namespace {

// Drives the library's trace table and checks which lines arrive, first at a registered callback
// and then in a configured trace file. TraceSink fetches the table from the library's list and
// registers collect, which appends what it receives to s_lines for the tests to inspect.
// TraceFiles builds on it by pointing the home and configuration variables at a fresh folder,
// where a test writes a configuration and reads the trace file back. A configuration has to be
// written before the list is fetched or the level is set, because those are the moments it takes
// effect.
struct Line {
    int level;
    std::string module;
    std::string text;
};
// Static because collect is handed over as a plain function pointer and cannot reach the fixture.
// SetUp clears it, so lines of an earlier test do not count. Nothing locks it, which is why the
// threaded test withdraws the callback first.
std::vector<Line> s_lines;

int collect(int level, const char* module, const char*, const char* text)
{
    // Null pointers become empty strings, since a std::string must not be built from a null char
    // pointer.
    s_lines.push_back({level, module ? module : "", text ? text : ""});
    return 0;
}

class TraceSink : public QevLibrary {
protected:
    void SetUp() override
    {
        QevLibrary::SetUp();
        s_lines.clear();
        API_COMMON* table = nullptr;
        ASSERT_EQ(list->get_api(nullptr, "SEC_NOTIFY_1", &table), S_OK);
        notify = static_cast<const SEC_NOTIFY_TABLE*>(table);
        registerCallback(0, &collect);
    }
    const SEC_NOTIFY_TABLE* notify = nullptr;
};

TEST_F(TraceSink, WritesOnlyLevelsInForceAndChecksBeforeFormatting)
{
    EXPECT_EQ(notify->level(nullptr, 4), 0u);
    notify->write(1, "zelk", nullptr, "off %d", 1);  // tracing off: nothing
    EXPECT_TRUE(s_lines.empty());

    EXPECT_EQ(setLevel(2), S_OK);
    // The second argument does not change the answer: with level 2 in force, both 4 and 1 give 2.
    EXPECT_EQ(notify->level("zelk", 4), 2u);
    EXPECT_EQ(notify->level(nullptr, 1), 2u);
    // A line above the level is never formatted: the bogus argument is not read.
    notify->write(4, "zelk", nullptr, "%s", reinterpret_cast<const char*>(1));
    EXPECT_TRUE(s_lines.empty());
    // A line at exactly the level in force passes; only greater numbers are dropped.
    notify->write(2, "zelk", nullptr, "value %d of %s", 7, "seven");
    ASSERT_EQ(s_lines.size(), 1u);
    EXPECT_EQ(s_lines[0].level, 2);
    EXPECT_EQ(s_lines[0].module, "zelk");
    EXPECT_EQ(s_lines[0].text, "value 7 of seven");
}

TEST_F(TraceSink, LongLinesAreWrittenWhole)
{
    setLevel(5);
    std::string big(5000, 'x');
    // The brackets make 5002 characters and show a cut at either end. The null module name comes
    // out as "qevcrypto".
    notify->write(5, nullptr, nullptr, "<%s>", big.c_str());
    ASSERT_EQ(s_lines.size(), 1u);
    EXPECT_EQ(s_lines[0].text, "<" + big + ">");
    EXPECT_EQ(s_lines[0].module, "qevcrypto");
}

TEST_F(TraceSink, LevelIsKeptWithinZeroToFifteen)
{
    setLevel(99);
    EXPECT_EQ(notify->level(nullptr, 0), 15u);
    setLevel(-3);
    EXPECT_EQ(notify->level(nullptr, 0), 0u);
}

// A home and configuration folder of their own, with a blank and shell
// characters in the home's name; restored at the end.
class TraceFiles : public TraceSink {
protected:
    void SetUp() override
    {
        TraceSink::SetUp();
        home = kestrin::testsupport::NewRunFolder("qev trace $(x) '");
        ASSERT_FALSE(home.empty());
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(name);
            // Copied at once, as the setenv calls below may invalidate the pointer getenv
            // returned.
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        std::filesystem::create_directories(home / "config" / "kestrin");
        std::filesystem::create_directories(home / "logs");
    }
    void TearDown() override
    {
        // The order matters: the configuration goes first so that the level call no longer finds
        // it, and the folder is deleted only after that.
        std::filesystem::remove(QevTraceConfigFile());
        setLevel(5);  // no file: no trace file either
        setLevel(0);
        for (const auto& [name, value] : saved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
        std::filesystem::remove_all(home);
        TraceSink::TearDown();
    }
    void WriteConfiguration(int level)
    {
        // The temporary stream closes at the end of this statement, so the file is complete when
        // the method returns.
        std::ofstream(QevTraceConfigFile()) << "[trace]\nLevel = " << level
                                            << "\nRotateFileSize = 10000000\nRotateFileNumber = 5\n"
                                               "Directory = %HOME%/logs\n";
    }
    std::string TraceFile()
    {
        std::stringstream content;
        // A missing file yields an empty text: nothing is inserted and only the fail bit of
        // content is set.
        content << std::ifstream(home / "logs" / "qevcrypto.trc").rdbuf();
        return content.str();
    }

    std::filesystem::path home;
    // An unset variable is held as nullopt, apart from one set to an empty text, so TearDown can
    // tell which to unset.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST_F(TraceFiles, ConfiguredTraceFileReceivesTheLines)
{
    // The configuration is read when the first user fetches the list.
    ASSERT_EQ(list->release(list), S_OK);
    list = nullptr;
    WriteConfiguration(3);
    registerCallback(0, nullptr);
    ASSERT_EQ(getList(0, nullptr, &list, nullptr, "", 0), S_OK);

    // No setLevel call comes before this in the test, so 3 can only stem from the configuration
    // file.
    EXPECT_EQ(notify->level(nullptr, 0), 3u);
    notify->write(3, "zelkpolicy", nullptr, "opened %s", "Common/GVX");
    notify->write(4, "zelkpolicy", nullptr, "%s", "detail");
    const std::string content = TraceFile();
    EXPECT_NE(content.find("zelkpolicy 3 opened Common/GVX\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("detail"), std::string::npos);
}

// Tracing switched on while the library runs: the level set after the file
// was written brings the trace file in; a level without a file leaves it.
TEST_F(TraceFiles, SettingALevelReadsTheFolderAgain)
{
    registerCallback(0, nullptr);
    setLevel(5);
    // Level 2 lies within 5, so the line is absent for want of a configuration and not because of
    // the filter.
    notify->write(2, "zelk", nullptr, "%s", "before");
    EXPECT_TRUE(TraceFile().empty());
    WriteConfiguration(5);
    setLevel(5);
    notify->write(2, "zelk", nullptr, "%s", "after");
    EXPECT_NE(TraceFile().find("zelk 2 after\n"), std::string::npos);
    std::filesystem::remove(QevTraceConfigFile());
    setLevel(4);
    notify->write(2, "zelk", nullptr, "%s", "gone");
    EXPECT_EQ(TraceFile().find("gone"), std::string::npos);
}

// Threads tracing at once to the trace file: once they are back, every
// line is in the file, whole, and each thread's lines in the order written.
TEST_F(TraceFiles, LinesOfThreadsTracingAtOnceAreAllThereWholeAndInOrder)
{
    WriteConfiguration(5);
    registerCallback(0, nullptr);
    setLevel(5);
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    const std::string tail(100, 'y');
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                notify->write(3, "many", nullptr, "t%d %d %s", t, i, tail.c_str());
        });
    for (std::thread& thread : threads)
        thread.join();
    std::istringstream in(TraceFile());
    // One digit is enough for the thread number, as kThreads is 8, and it keeps the index into
    // next in range. The fixed tail of 100 characters exposes lines that were cut or mixed.
    const std::regex whole(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] many 3 t(\d) (\d+) y{100}$)");
    std::vector<int> next(kThreads, 0);
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // Skips lines of other modules. A torn line that lost this mark would still show up in the
        // final count of 8 * 400 = 3200.
        if (line.find(" many ") == std::string::npos)
            continue;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int thread = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[thread]) << line;
        next[thread] = std::stoi(m[2]) + 1;
        ++seen;
    }
    EXPECT_EQ(seen, kThreads * kLines);
}

}  // namespace
