// Trace front end: lines captured by a sink installed in place of
// "SEC_NOTIFY_1", and once through the crypto library's own sink.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "zelk_loader.h"
#include "zelk_module.h"
#include "zelk_trace.h"

namespace {

// Checks the trace functions by pointing fptr__notify at a local table whose functions store each
// line in s_lines and count level queries. The fixture saves the bound pointer, resets the shared
// state before each test and puts the pointer back afterwards. The last test works without the
// fixture: it starts the runtime, registers a callback with the crypto library and collects the
// lines in s_callbackLines. It also checks that the library is unloaded once the runtime has
// ended.
struct Line {
    unsigned int level;
    std::string module;
    std::string text;
};

std::vector<Line> s_lines;
// The highest level the sink accepts; 15 is the largest four-bit value, so by default no line is
// held back.
unsigned int s_sinkLevel = 15;
int s_levelQueries = 0;

// Formats at once, because the arguments are valid only during the call. Text beyond 4095
// characters is cut, and a null module is stored as an empty string, since std::string cannot be
// built from null.
HRESULT CaptureV(unsigned int level, const char* module, void*, const char* format, va_list args)
{
    char text[4096];
    vsnprintf(text, sizeof text, format, args);
    s_lines.push_back({level, module ? module : "", text});
    return S_OK;
}

HRESULT Capture(unsigned int level, const char* module, void* reserved, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    HRESULT hr = CaptureV(level, module, reserved, format, args);
    va_end(args);
    return hr;
}

// Counts its calls so that a test can tell that the sink was asked for its level.
unsigned int SinkLevel(const char*, unsigned int)
{
    ++s_levelQueries;
    return s_sinkLevel;
}

SEC_NOTIFY_TABLE s_sink = {{nullptr}, Capture, CaptureV, SinkLevel};

class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved = fptr__notify;
        fptr__notify = &s_sink;
        s_lines.clear();
        s_sinkLevel = 15;
        s_levelQueries = 0;
        // DefaultModuleName changes this name and TearDown does not restore it, so it is set
        // afresh for each test.
        SECTRACE_SetDefaultModule("tracetest");
    }
    void TearDown() override { fptr__notify = m_saved; }

    API_COMMON* m_saved = nullptr;
};

// The record writes the entry line when constructed and the exit line when destroyed on return.
// The exit line prints trace.result, so the answer must be stored there first.
HRESULT TracedFunction(HRESULT answer)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "TracedFunction");
    trace.result = answer;
    return trace.result;
}

TEST_F(Trace, ScopedRecordWritesEntryAndExitAtLevelFour)
{
    TracedFunction(ZELK_RC(0x80004005));
    ASSERT_EQ(s_lines.size(), 2u);
    EXPECT_EQ(s_lines[0].level, 4u);
    EXPECT_EQ(s_lines[0].text, "{ TracedFunction");
    EXPECT_EQ(s_lines[0].module, "tracetest");
    EXPECT_EQ(s_lines[1].level, 4u);
    EXPECT_EQ(s_lines[1].text, "} 80004005");

    s_lines.clear();
    TracedFunction(1);
    ASSERT_EQ(s_lines.size(), 2u);
    // "%8x" pads to eight places: 1 gets seven spaces in addition to the one after the brace,
    // while 80004005 fills the field.
    EXPECT_EQ(s_lines[1].text, "}        1");

    s_lines.clear();
    {
        // Without a result format the exit line is the bare brace.
        SECTRACE_Fkt_IMPL<unsigned int> plain(nullptr, "Plain");
    }
    ASSERT_EQ(s_lines.size(), 2u);
    EXPECT_EQ(s_lines[1].text, "}");

    // The result format is cut to its first 18 characters.
    s_lines.clear();
    {
        // "%d-" takes three of the 18 characters, leaving the 15 letters "a" to "o".
        SECTRACE_Fkt_IMPL<int> longFormat("%d-abcdefghijklmnopqrstuvwxyz", "Long");
        longFormat.result = 7;
    }
    ASSERT_EQ(s_lines.size(), 2u);
    EXPECT_EQ(s_lines[1].text, "} 7-abcdefghijklmno");
}

TEST_F(Trace, OnlyTheLowFourBitsOfALevelReachTheSink)
{
    // 0x10000004 and 20 (0x14) both keep 4 in their low four bits, and 0x20000001 keeps 1.
    SECTRACE_WriteLn(nullptr, 0x10000004, "a");
    SECTRACE_WriteLn(nullptr, 20, "b");
    SECTRACE_FormatLn("named", 0x20000001, "%s=%d", "c", 3);
    ASSERT_EQ(s_lines.size(), 3u);
    EXPECT_EQ(s_lines[0].level, 4u);
    EXPECT_EQ(s_lines[1].level, 4u);
    EXPECT_EQ(s_lines[2].level, 1u);
    EXPECT_EQ(s_lines[2].module, "named");
    EXPECT_EQ(s_lines[2].text, "c=3");
}

TEST_F(Trace, LevelIsCheckedBeforeFormatting)
{
    s_sinkLevel = 3;
    EXPECT_TRUE(SECTRACE_Check(nullptr, 3));
    EXPECT_FALSE(SECTRACE_Check(nullptr, 4));
    // The higher bits are dropped before the comparison, so this counts as level 4 and exceeds the
    // limit of 3.
    EXPECT_FALSE(SECTRACE_Check("webadapter", 0x10000004));
    SECTRACE_FormatLn(nullptr, 4, "%s", "detail");
    SECTRACE_FormatLnW(nullptr, 5, L"%s", L"detail");
    SECTRACE_WriteLn(nullptr, 2, "error");
    ASSERT_EQ(s_lines.size(), 1u);
    EXPECT_EQ(s_lines[0].text, "error");
    // The three checks account for three queries; the bound is a minimum because the write calls
    // may ask as well.
    EXPECT_GE(s_levelQueries, 3);
}

TEST_F(Trace, NothingIsWrittenWhileTheSinkIsUnbound)
{
    fptr__notify = nullptr;
    EXPECT_FALSE(SECTRACE_Check(nullptr, 1));
    SECTRACE_WriteLn(nullptr, 1, "lost");
    SECTRACE_FormatLnW(nullptr, 1, L"%d", 1);
    // This record is destroyed before TearDown rebinds the sink, so its exit also runs with a null
    // pointer.
    SECTRACE_Fkt_IMPL<int> trace("%8x", "Unbound");
    EXPECT_TRUE(s_lines.empty());
}

TEST_F(Trace, WideTextsAndFormats)
{
    SECTRACE_WriteLnW(nullptr, 1, L"\u00E9\U0001F600");
    SECTRACE_FormatLnW(nullptr, 1, L"%s|%hs|%d|%I64u", L"w\u00E9", "n\xC3\xA9", -2, UINT64_C(1) << 40);
    // A wide text in a narrow format is UTF-8, whatever the process's locale.
    SECTRACE_FormatLnEx(nullptr, 1, 65001, "%S and %ls", L"\u20AC", L"x");
    ASSERT_EQ(s_lines.size(), 3u);
    // The accented letter becomes two UTF-8 bytes, but the character above U+FFFF is written as a
    // question mark.
    EXPECT_EQ(s_lines[0].text, "\xC3\xA9?");
    EXPECT_EQ(s_lines[1].text, "w\xC3\xA9|n\xC3\xA9|-2|1099511627776");
    EXPECT_EQ(s_lines[2].text, "\xE2\x82\xAC and x");
}

TEST_F(Trace, DefaultModuleName)
{
    EXPECT_STREQ(SECTRACE_GetModule("given"), "given");
    EXPECT_STREQ(SECTRACE_GetModule(nullptr), "tracetest");
    std::string longName(600, 'm');
    SECTRACE_SetDefaultModule(longName.c_str());
    // Of the 600 characters given, the first 511 are kept.
    EXPECT_EQ(std::string(SECTRACE_GetModule(nullptr)), longName.substr(0, 511));
    // Unset, the name is the deliverable's own file name.
    SECTRACE_SetDefaultModule("");
    const char* own = ZELK_FindOwnModuleName();
    EXPECT_STREQ(SECTRACE_GetModule(nullptr), own && *own ? own : "unknown");
}

TEST_F(Trace, WideFormatterForTraces)
{
    wchar_t* out = nullptr;
    // StringW_FormatV wants a va_list, which only a variadic function can build, hence the lambda.
    // The result belongs to the caller and is released with free.
    auto format = [&](const wchar_t* f, ...) {
        va_list args;
        va_start(args, f);
        StringW_FormatV(f, args, &out);
        va_end(args);
    };
    format(L"%s-%d", L"ab", 5);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::wstring(out), L"ab-5");
    free(out);

    auto estimate = [](const wchar_t* f, ...) {
        va_list args;
        va_start(args, f);
        size_t n = StringW_FormatV_GetMaxLen(f, args);
        va_end(args);
        return n;
    };
    // The estimate is an upper bound rather than the exact length: the formatted text "ab1" has
    // only three characters.
    EXPECT_EQ(estimate(L"ab%d", 1), 34u);
}

TEST(SecMemzero, ClearsTheBuffer)
{
    unsigned char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sec_memzero(buffer, 4);
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(buffer[4], 5);
    // A null buffer is accepted even with a nonzero length.
    sec_memzero(nullptr, 4);
}

// Through the crypto library's own sink: its callback receives the line.
std::vector<std::string> s_callbackLines;

int TraceCallback(int level, const char*, const char*, const char* text)
{
    s_callbackLines.push_back(std::to_string(level) + ":" + text);
    return 0;
}

TEST(TraceThroughCryptoLibrary, LinesReachTheRegisteredCallback)
{
    ASSERT_EQ(ZELK_Initialize(), S_OK);
    ASSERT_NE(fptr__notify, nullptr);
    // RTLD_NOLOAD returns a handle only if the library is already loaded. That handle adds a
    // reference, which has to be closed before the unload check below can succeed.
    void* library = dlopen("libqevcrypto.so", RTLD_NOW | RTLD_NOLOAD);
    if (!library) {
        // GTEST_SKIP returns from the test, so the runtime is ended first.
        ZELK_Finalize();
        GTEST_SKIP() << "crypto library not loaded by name";
    }
    auto registerCallback =
        reinterpret_cast<QEV_REGISTER_TRACE_CALLBACK_FN>(dlsym(library, "Qevcryptolib_RegisterTraceCallback"));
    auto setLevel = reinterpret_cast<QEV_SET_TRACE_LEVEL_FN>(dlsym(library, "Qevcryptolib_SetTraceLevel"));
    ASSERT_NE(registerCallback, nullptr);
    ASSERT_NE(setLevel, nullptr);
    // Scoped records write at level 4, which a limit of 5 lets through.
    setLevel(5);
    registerCallback(0, TraceCallback);
    s_callbackLines.clear();
    {
        // The inner scope makes the exit line arrive while the callback is still registered.
        SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ThroughLibrary");
        trace.result = ZELK_RC(0x80004005);
    }
    registerCallback(0, nullptr);
    setLevel(0);
    dlclose(library);
    ZELK_Finalize();
    // The library goes with the runtime, and with it what it held in memory
    // (keys of its in-memory tokens), although this thread traced through it.
    void* left = dlopen("libqevcrypto.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(left, nullptr) << "the crypto library stays loaded after the runtime ended";
    if (left != nullptr)
        dlclose(left);
    // The lines were copied into strings of this test, so they can be read after the library is
    // gone.
    ASSERT_EQ(s_callbackLines.size(), 2u);
    EXPECT_NE(s_callbackLines[0].find("{ ThroughLibrary"), std::string::npos);
    EXPECT_NE(s_callbackLines[1].find("} 80004005"), std::string::npos);
}

}  // namespace
