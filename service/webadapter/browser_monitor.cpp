// Browser monitors: after a page's import, the profile is logged out when the
// browser process that opened the context ends. A thread per monitor waits on
// the process's pidfd beside the facade's stop event.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "../tokens/token_manager.h"
#include "kvc_api_facade_impl.h"
#include "zelk_proc_stat.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {

namespace {

constexpr const char* TRACE_MODULE = "webadapter";

// Null selects ReadStartTime. It is atomic because monitor threads may load it while
// SetStartTimeReader stores another reader.
std::atomic<CKVCAPIFacadeImpl::StartTimeFn> s_startTimeReader {nullptr};

void Trace(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SECTRACE_FormatLnV(TRACE_MODULE, static_cast<unsigned>(level), format, args);
    va_end(args);
}

uint64_t ReadStartTime(uint32_t pid)
{
    return ZELK_ProcessStartTicks(static_cast<pid_t>(pid));
}

}  // namespace

void CKVCAPIFacadeImpl::SetStartTimeReader(StartTimeFn reader)
{
    s_startTimeReader = reader;
}

// A process id can be reused, so a browser is identified by id and start time together:
// createContext records the value and runMonitor compares it.
uint64_t CKVCAPIFacadeImpl::StartTime(uint32_t pid)
{
    StartTimeFn reader = s_startTimeReader.load();
    return reader != nullptr ? reader(pid) : ReadStartTime(pid);
}

HRESULT CKVCAPIFacadeImpl::Initialize()
{
    m_stopEvent = eventfd(0, EFD_CLOEXEC);
    return m_stopEvent >= 0 ? S_OK : E_FAIL;
}

HRESULT CKVCAPIFacadeImpl::Finalize()
{
    // runMonitor polls this event without reading it, so a single write leaves it readable and
    // wakes every monitor.
    if (m_stopEvent >= 0) {
        const uint64_t one = 1;
        if (write(m_stopEvent, &one, sizeof one) != sizeof one)
            Trace(1, "Browser monitor: the stop event cannot be signalled");
    }
    // Threads are moved out under the lock but joined without it: a monitor already in
    // handleBrowserExit needs m_csMonitors to finish, so joining with the lock held would
    // deadlock.
    std::vector<std::thread> threads;
    {
        CriticalCodeSection lock(&m_csMonitors);
        for (BrowserMonitorHandle* handle : m_monitors)
            if (handle->m_thread.joinable())
                threads.push_back(std::move(handle->m_thread));
        for (std::thread& finished : m_finished)
            threads.push_back(std::move(finished));
        m_finished.clear();
    }
    for (std::thread& thread : threads)
        thread.join();
    {
        CriticalCodeSection lock(&m_csMonitors);
        for (BrowserMonitorHandle* handle : m_monitors)
            delete handle;
        m_monitors.clear();
    }
    return CSingletonFactoryImpl<CKVCAPIFacadeImpl>::Finalize();
}

void CKVCAPIFacadeImpl::reapFinishedMonitors()
{
    // A monitor thread cannot join itself, so it leaves its thread object in m_finished; the next
    // createMonitor joins it here, or Finalize does.
    std::vector<std::thread> finished;
    {
        CriticalCodeSection lock(&m_csMonitors);
        finished.swap(m_finished);
    }
    for (std::thread& thread : finished)
        thread.join();
}

void CKVCAPIFacadeImpl::createMonitor(const std::string& origin, const std::string& profileId, uint32_t pid,
                                      uint64_t startTime)
{
    reapFinishedMonitors();
    CriticalCodeSection lock(&m_csMonitors);
    // One active monitor per profile id is enough. An exiting one does not count, since its
    // process is gone and cannot watch over a new login.
    for (BrowserMonitorHandle* handle : m_monitors)
        if (handle->m_profileId == profileId && !handle->m_exiting)
            return;
    auto* handle = new (std::nothrow) BrowserMonitorHandle();
    if (handle == nullptr)
        return;
    handle->m_origin = origin;
    handle->m_profileId = profileId;
    handle->m_pid = pid;
    handle->m_startTime = startTime;
    Trace(3, "BrowserMonitor: start Monitor for host/profileid/pid: [%s][%s][%d]", origin.c_str(), profileId.c_str(),
          static_cast<int>(pid));
    try {
        // The lock is held over both steps, so the new thread cannot erase its handle before
        // m_thread is assigned. If push_back throws, the last entry is another handle and stays;
        // if the thread cannot start, the entry is taken out again.
        m_monitors.push_back(handle);
        handle->m_thread = std::thread(&CKVCAPIFacadeImpl::runMonitor, this, handle);
    } catch (...) {
        if (!m_monitors.empty() && m_monitors.back() == handle)
            m_monitors.pop_back();
        delete handle;
    }
}

void CKVCAPIFacadeImpl::runMonitor(BrowserMonitorHandle* handle)
{
    Trace(3, "Start browser monitor on pid %d", static_cast<int>(handle->m_pid));
    // The pidfd is opened before the start time is read. It stays tied to one process, so a later
    // match shows that process is the recorded one; in the other order the id could change hands
    // between the two steps.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(handle->m_pid), 0));
    // Gone already (ESRCH), or another process now carries the id: ended.
    bool ended = pidfd < 0 || StartTime(handle->m_pid) != handle->m_startTime;
    if (!ended) {
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
        for (;;) {
            const int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            // The stop event wins: if it and the process end are both ready, ended is false, the
            // profile is not logged out and the handle is left to Finalize.
            ended = n > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0 && (fds[1].revents & POLLIN) == 0;
            break;
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    if (ended)
        handleBrowserExit(handle);
}

void CKVCAPIFacadeImpl::handleBrowserExit(BrowserMonitorHandle* handle)
{
    {
        CriticalCodeSection lock(&m_csMonitors);
        // From here createMonitor can start a new monitor for this profile, even while the logout
        // below runs without the lock.
        handle->m_exiting = true;
    }
    AuxRefPtr<CTokenMgr> tokens;
    if (FAILED(CTokenMgr::GetExisting(&tokens)))
        return;
    std::string name;
    if (ResolveProfileName(handle->m_origin.c_str(), handle->m_profileId.c_str(), name)) {
        Trace(3, "Browser monitor: Browser exit detected and token %s will be logout", name.c_str());
        tokens->Logout(name.c_str());
    }
    CriticalCodeSection lock(&m_csMonitors);
    for (auto at = m_monitors.begin(); at != m_monitors.end(); ++at) {
        if (*at != handle)
            continue;
        m_monitors.erase(at);
        // Finalize may have taken the thread to join it already.
        if (handle->m_thread.joinable())
            m_finished.push_back(std::move(handle->m_thread));
        delete handle;
        return;
    }
}

}  // namespace ZELK::PSESVC
