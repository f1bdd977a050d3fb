/*
 * Runs one notify thread for each started monitor, which loads once and then reloads whenever its
 * event is signalled or its wait times out. Counts shared by all monitors, guarded by one mutex,
 * let WaitForAllInitialized block until no first load is outstanding. CModDetector separately
 * finds the URIs that vanished between two loads: AddNew for each URI found, then the deleted ones
 * are read, then RefreshDeleteDetector closes the round.
 */
#include "monitor.h"

#include <condition_variable>
#include <mutex>

#include "zelk_holders.h"
#include "zelk_strings.h"
#include "zelk_stringset.h"

namespace ZELK::PSESVC {
namespace {

// The class-wide state. Every change of a count wakes all waiters, which
// check their condition again.
std::mutex s_mutex;
std::condition_variable s_changed;
int s_cMonitors = 0;
int s_cInitializedMonitors = 0;
// Equals the number of monitors with m_bPending set; only SetPending changes it.
int s_cPending = 0;
// The monitor whose notify thread this is, null on other threads; it keeps a monitor from waiting
// for itself.
thread_local CMonitor* t_notifyThreadOf = nullptr;

}  // namespace

CMonitor::CMonitor()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    ++s_cMonitors;
    // Pending from construction, so that waiters also wait for a monitor that has not been started
    // yet.
    SetPending(true);
}

CMonitor::~CMonitor()
{
    // The derived part is already gone here, while the notify thread calls its virtual methods. A
    // derived class must therefore stop the thread in its own destructor, as CKeychainMonitor
    // does.
    CMonitor::Finalize();
    std::lock_guard<std::mutex> lock(s_mutex);
    --s_cMonitors;
    if (m_bInitialized)
        --s_cInitializedMonitors;
    m_bInitialized = false;
    SetPending(false);
    s_changed.notify_all();
}

// The caller holds s_mutex. Repeating a state changes nothing, so a monitor never counts twice.
void CMonitor::SetPending(bool pending)
{
    if (pending == m_bPending)
        return;
    m_bPending = pending;
    s_cPending += pending ? 1 : -1;
}

HRESULT CMonitor::Initialize()
{
    Start();
    return S_OK;
}

HRESULT CMonitor::Finalize()
{
    Stop();
    return S_OK;
}

HRESULT CMonitor::Reset()
{
    Stop();
    Start();
    return S_OK;
}

HRESULT CMonitor::Start()
{
    // One notify thread a monitor: a second one would outlive the handle
    // that Stop waits for, and then the monitor itself. A start from the
    // notify thread lets it go on.
    if (m_thread && !m_thread.Wait(0) && (!m_bStop || t_notifyThreadOf == this)) {
        // Takes back a stop requested on the notify thread itself, so its loop carries on.
        m_bStop = false;
        return S_OK;
    }
    EndNotifyThread();
    // EndNotifyThread has signalled the event; a signal left over would cause a needless second
    // load right after the first.
    m_event.Reset();
    m_bStop = false;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        SetPending(true);
    }
    HRESULT hr = Thread::Create(&m_thread, this, &CMonitor::NotifyThread);
    if (FAILED(hr)) {
        std::lock_guard<std::mutex> lock(s_mutex);
        // No thread exists that would clear the mark, and waiters would block forever.
        SetPending(false);
        s_changed.notify_all();
    }
    return S_OK;
}

void CMonitor::EndNotifyThread()
{
    m_bStop = true;
    m_event.Signal();
    // The notify thread cannot wait for its own end; it leaves its loop once it sees m_bStop.
    if (t_notifyThreadOf == this)
        return;
    // Flag and signal are repeated every 100 ms, because a Suspend in between can reset the event
    // and swallow the wake-up.
    while (m_thread && !m_thread.Wait(100)) {
        m_bStop = true;
        m_event.Signal();
    }
}

HRESULT CMonitor::Stop()
{
    EndNotifyThread();
    std::lock_guard<std::mutex> lock(s_mutex);
    // On its own notify thread the monitor stays pending until NotifyThread clears the mark.
    if (t_notifyThreadOf != this)
        SetPending(false);
    s_changed.notify_all();
    return S_OK;
}

// The thread keeps running but skips its reloads. Changes signalled meanwhile are not remembered,
// so Resume needs `signal` true to catch up.
HRESULT CMonitor::Suspend()
{
    m_bSuspended = true;
    m_event.Reset();
    return S_OK;
}

HRESULT CMonitor::Resume(bool signal)
{
    m_bSuspended = false;
    if (signal)
        m_event.Signal();
    return S_OK;
}

HRESULT CMonitor::NotifyThread_SetTimeout(unsigned int milliseconds)
{
    m_timeout = static_cast<int>(milliseconds);
    return S_OK;
}

bool CMonitor::NotifyThread_IsInitialized()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_bInitialized;
}

HRESULT CMonitor::NotifyThread_SetInitialized()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!m_bInitialized) {
        m_bInitialized = true;
        ++s_cInitializedMonitors;
    }
    SetPending(false);
    s_changed.notify_all();
    return S_OK;
}

unsigned CMonitor::NotifyThread()
{
    t_notifyThreadOf = this;
    HRESULT hr = NotifyThread_Initialize();
    if (SUCCEEDED(hr) && !m_bStop)
        Reload();
    // Also after a failed start, so that nobody waits for this monitor.
    NotifyThread_SetInitialized();
    if (SUCCEEDED(hr)) {
        while (!m_bStop && RegisterEvent() >= 0) {
            m_event.Wait(m_timeout);
            if (m_bStop)
                break;
            if (!m_bSuspended)
                Reload();
        }
    }
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (m_bInitialized)
            --s_cInitializedMonitors;
        m_bInitialized = false;
        SetPending(false);
        s_changed.notify_all();
    }
    // NotifyThread_Finalize is skipped after a failed start, so NotifyThread_Initialize must clean
    // up after itself when it fails.
    if (FAILED(hr))
        return static_cast<unsigned>(hr);
    return static_cast<unsigned>(NotifyThread_Finalize());
}

HRESULT CMonitor::WaitForAllInitialized()
{
    std::unique_lock<std::mutex> lock(s_mutex);
    CMonitor* own = t_notifyThreadOf;
    // A caller on a notify thread that is still pending leaves itself out: with three pending
    // monitors, one of them waits until the count is 1, not 0.
    s_changed.wait(lock, [own] { return s_cPending == ((own && own->m_bPending) ? 1 : 0); });
    return S_OK;
}

int CMonitor::MonitorCount()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_cMonitors;
}

int CMonitor::InitializedCount()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_cInitializedMonitors;
}

// ---- CModDetector -------------------------------------------------------------

CModDetector::~CModDetector()
{
    AuxFree(&m_previous);
    AuxFree(&m_current);
    AuxFree(&m_deleted);
}

HRESULT CModDetector::AddNew(const char* uri)
{
    m_dirty = true;
    return SUCCEEDED(SET_OF_String_add(&m_current, uri)) ? S_OK : E_OUTOFMEMORY;
}

// With {A, B} before and {B, C} now, the deleted list is {A}; new entries such as C are not
// reported. The result is kept until AddNew or RefreshDeleteDetector marks it stale.
HRESULT CModDetector::Check()
{
    if (!m_dirty)
        return S_OK;
    AuxFree(&m_deleted);
    for (const SET_OF_String* node = m_previous; node; node = node->next) {
        if (node->element && node->element[0] && !SET_OF_String_contains(m_current, node->element))
            SET_OF_String_add(&m_deleted, node->element);
    }
    m_dirty = false;
    return S_OK;
}

unsigned long CModDetector::GetDeletedURIsCount()
{
    Check();
    return SET_OF_String_count(m_deleted);
}

// Does not run Check itself, so GetDeletedURIsCount has to come first. The caller frees the copied
// string.
HRESULT CModDetector::GetDeleted(unsigned long index, char** uri)
{
    const SET_OF_String* node = m_deleted;
    for (unsigned long i = 0; node && i < index; ++i)
        node = node->next;
    if (node == nullptr || uri == nullptr)
        return E_FAIL;
    return String_Copy(node->element, uri);
}

HRESULT CModDetector::RefreshDeleteDetector()
{
    AuxFree(&m_previous);
    // Ownership moves to m_previous, and m_current is cleared so that the list is not freed twice.
    // Asking for deletions before the next AddNew calls would report the whole previous list.
    m_previous = m_current;
    m_current = nullptr;
    AuxFree(&m_deleted);
    m_dirty = true;
    return S_OK;
}

}  // namespace ZELK::PSESVC
