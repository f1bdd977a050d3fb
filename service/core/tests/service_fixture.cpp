/*
 * Runs the runtime around each test and gathers the crypto library's trace lines in one
 * process-wide list. CaptureTrace registers Collect as the library's sink; Collect appends under
 * s_mutex, and the readers work on a copy taken under the same lock. TearDown takes the sink off
 * before it stops the runtime. The free functions help tests that watch other threads.
 */
#include "service_fixture.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "blocked_call.h"
#include "qevcrypto.h"
#include "zelk_module.h"

namespace kestrin::service::test {
namespace {

std::mutex s_mutex;
std::vector<std::string> s_lines;
QEV_REGISTER_TRACE_CALLBACK_FN s_register = nullptr;
QEV_SET_TRACE_LEVEL_FN s_setLevel = nullptr;

// The exports of the crypto library as it is loaded now: a stop and a new
// start of the runtime may have loaded it anew.
void FindExports()
{
    // RTLD_NOLOAD yields a handle only if the library is already loaded; otherwise both pointers
    // become null.
    void* library = dlopen("libqevcrypto.so", RTLD_NOW | RTLD_NOLOAD);
    s_register =
        library ? reinterpret_cast<QEV_REGISTER_TRACE_CALLBACK_FN>(dlsym(library, "Qevcryptolib_RegisterTraceCallback"))
                : nullptr;
    s_setLevel =
        library ? reinterpret_cast<QEV_SET_TRACE_LEVEL_FN>(dlsym(library, "Qevcryptolib_SetTraceLevel")) : nullptr;
    // Gives back the reference dlopen took, which would otherwise keep the library loaded after
    // the runtime stops.
    if (library)
        dlclose(library);
}

// Level 2 with text "abc" is stored as "2:abc", with null text as "2:".
int Collect(int level, const char*, const char*, const char* text)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_lines.push_back(std::to_string(level) + ":" + (text ? text : ""));
    return 0;
}

}  // namespace

void ServiceTest::SetUp()
{
    ASSERT_EQ(ZELK_Initialize(), 0);
    // Stays false if the start failed: TearDown runs even then and must not finalize.
    m_started = true;
    std::lock_guard<std::mutex> lock(s_mutex);
    s_lines.clear();
}

// A test that stopped the runtime itself may have unloaded the crypto
// library with it.
void ServiceTest::TearDown()
{
    if (!m_started)
        return;
    FindExports();
    if (s_register)
        s_register(0, nullptr);
    if (s_setLevel)
        s_setLevel(0);
    ZELK_Finalize();
}

void ServiceTest::CaptureTrace(int level)
{
    FindExports();
    ASSERT_NE(s_register, nullptr);
    s_setLevel(level);
    s_register(0, &Collect);
}

std::vector<std::string> ServiceTest::TraceLines()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_lines;
}

// Counts matching lines, not occurrences; an empty part matches every line.
size_t ServiceTest::CountTrace(const std::string& part)
{
    size_t n = 0;
    for (const std::string& line : TraceLines())
        if (line.find(part) != std::string::npos)
            ++n;
    return n;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // Checked only after the condition failed, so even a zero limit tests it once.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

pid_t ThreadId()
{
    return gettid();
}

bool ParkedIn(pid_t tid, long number)
{
    return testsupport::BlockedCallOf("/proc/self/task/" + std::to_string(tid)).number == number;
}

}  // namespace kestrin::service::test
