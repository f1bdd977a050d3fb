/*
 * Runs tasks at their due times on a worker thread that sleeps until the head of a sorted list is
 * due. Callers link tasks into m_tasks, or move them by name to m_named, and signal m_wakeup. Run
 * unlinks one task, calls it, then destroys it or puts it back one period later. The lists,
 * m_running and m_runningEnds are touched only under m_csList, which nested calls take again, so
 * it must be reentrant. Finalize has to stop the worker before it frees the remaining tasks.
 */
#include "task_manager.h"

#include <climits>

#include "qev_time.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_module.h"
#include "zelk_timeapi.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

API_COMMON* s_timeapi = nullptr;
CLoadAPI s_loadTimeapi("zelkbase", ZELKBASE_TIMEAPI_API, &s_timeapi);
API_COMMON* s_secTime = nullptr;
CLoadAPI s_loadSecTime(nullptr, SEC_TIME_API, &s_secTime);

CZELK_CLASS s_class("zelk", "zelk.taskmanager", &CSingletonFactoryImpl<CTaskManager>::New);

// The high four bits of a format choose the epoch and the low four the unit. Without epoch bits
// the time counts from now.
constexpr unsigned int kEpochBits = 0xF0;
constexpr uint64_t kTicksPerMillisecond = 10000;

uint64_t TicksPerUnit(unsigned int format)
{
    switch (format & 0x0F) {
    case TIME_UNIT_SECONDS:
        return 10000000ull;
    case TIME_UNIT_MILLISECONDS:
        return 10000ull;
    case TIME_UNIT_MICROSECONDS:
        return 10ull;
    default:
        return 1;
    }
}

uint64_t Translate(uint64_t value, unsigned int from, unsigned int to)
{
    auto* table = ZELK_ApiCast<SEC_TIMEAPI_TABLE>(s_timeapi);
    return table ? table->time_TranslateTime(value, from, to) : 0;
}

uint64_t Now()
{
    return Translate(0, 0, TIME_FILETIME);
}

// The due time of (time, format) in 100 ns since 1601. A time so far away
// that the sum overflows is never due.
uint64_t DueTime(unsigned long long time, unsigned int format)
{
    // Format 0 has no unit: (0, 0) gives 0, which is due at once, and (1, 0) gives kNever, which
    // parks the task.
    if (format == 0)
        return time == 0 ? 0 : CTaskManager::kNever;
    uint64_t base = 0;
    switch (format & kEpochBits) {
    case TIME_EPOCH_1601:
        break;
    case TIME_EPOCH_1970:
        base = ZELK_TIME_EPOCH_DELTA;
        break;
    default:
        base = Now();
        break;
    }
    uint64_t ticks = 0;
    uint64_t due = 0;
    // The sum is made only to catch overflow; the result itself comes from Translate. Five seconds
    // from now is 5 * 10000000 = 50000000 ticks plus the present time, while 2^61 seconds
    // overflows in the multiplication.
    if (__builtin_mul_overflow(static_cast<uint64_t>(time), TicksPerUnit(format), &ticks)
        || __builtin_add_overflow(ticks, base, &due))
        return CTaskManager::kNever;
    return Translate(time, format, TIME_FILETIME);
}

// The period of a periodic task in 100 ns; an overflowing one is never due again.
uint64_t Period(unsigned long long time, unsigned int format)
{
    uint64_t ticks = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(time), TicksPerUnit(format), &ticks))
        return CTaskManager::kNever;
    return Translate(time, format, TIME_UNIT_100NS);
}

// "<date> (in N seconds) :" of one due time, through the library's time texts.
void AppendDue(StringT<char>& text, uint64_t due, uint64_t now)
{
    text.Append("@");
    auto* time = ZELK_ApiCast<SEC_TIME_TABLE>(s_secTime);
    if (time) {
        auto seconds = static_cast<int64_t>(Translate(due, TIME_FILETIME, TIME_UNIXTIME));
        char* general = nullptr;
        char* display = nullptr;
        if (SUCCEEDED(time->from_seconds(SEC_TIME_GENERALIZED, seconds, &general))
            && SUCCEEDED(time->display(general, &display)))
            text.Append(display);
        sec_free(general);
        sec_free(display);
    }
    // A due time in the past counts as 0, since the unsigned difference would wrap. A parked task
    // exceeds INT_MAX and shows as 2147483647 seconds.
    uint64_t in = due > now ? (due - now) / 10000000ull : 0;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "(in %d seconds) :", in > INT_MAX ? INT_MAX : static_cast<int>(in));
    text.Append(buffer);
}

}  // namespace

CTaskManager::~CTaskManager()
{
    CriticalCodeSection lock(&m_csList);
    while (CTaskInfo* task = m_tasks) {
        m_tasks = task->m_next;
        Destroy(task);
    }
    while (CTaskInfo* task = m_named) {
        m_named = task->m_next;
        Destroy(task);
    }
}

void CTaskManager::Destroy(CTaskInfo* task)
{
    // Done must come before delete: it drops the owner's reference of a member-function task,
    // which no destructor does.
    task->Done();
    delete task;
}

HRESULT CTaskManager::Refresh()
{
    m_wakeup.Signal();
    return S_OK;
}

HRESULT CTaskManager::Initialize()
{
    if (!m_thread)
        return Thread::Create(&m_thread, this, &CTaskManager::Run);
    return S_OK;
}

HRESULT CTaskManager::Finalize()
{
    // The flag is set before the signal so that the woken worker sees it. The lists are emptied
    // only after the thread has ended, and tasks still queued are destroyed without a run.
    m_stop = true;
    m_wakeup.Signal();
    m_thread.Wait(-1);
    {
        CriticalCodeSection lock(&m_csList);
        while (CTaskInfo* task = m_tasks) {
            m_tasks = task->m_next;
            Destroy(task);
        }
        while (CTaskInfo* task = m_named) {
            m_named = task->m_next;
            Destroy(task);
        }
    }
    return CSingletonFactoryImpl<CTaskManager>::Finalize();
}

HRESULT CTaskManager::AddTask(const char* name, int (*function)(unsigned long), unsigned long argument,
                              unsigned long long time, unsigned int format, bool periodic)
{
    auto* task = new (std::nothrow) CTaskInfoCB(name, function, argument);
    if (task == nullptr)
        return E_OUTOFMEMORY;
    // A refused task is still owned here. After success the worker may already have run and freed
    // it, so it must not be touched again.
    HRESULT hr = AddTask(task, time, format, periodic);
    if (FAILED(hr))
        Destroy(task);
    return hr;
}

HRESULT CTaskManager::DeleteTask(int (*function)(unsigned long), unsigned long argument)
{
    // Equality of callback tasks looks at the function alone, so this deletes its tasks whatever
    // their argument.
    CTaskInfoCB pattern(nullptr, function, argument);
    return DeleteTask(&pattern);
}

HRESULT CTaskManager::AddTask(CTaskInfo* task, unsigned long long time, unsigned int format, bool periodic)
{
    if (task == nullptr)
        return E_INVALIDARG;
    CriticalCodeSection lock(&m_csList);
    // The worker puts a periodic task back with its period as a time from now, so an absolute time
    // is refused before anything is linked.
    if (periodic && (format & kEpochBits) != 0)
        return E_INVALIDARG;
    SECTRACE_FormatLn(nullptr, 4, "CTaskManager: add task %s", static_cast<const char*>(task->m_name));
    task->m_period = periodic ? Period(time, format) : 0;
    task->m_due = DueTime(time, format);
    CTaskInfo** link = &m_tasks;
    // Keeps the list sorted by due time. With equal times the newer task goes in front: of two
    // tasks due at 0, the one added last runs first.
    while (*link && (*link)->m_due < task->m_due)
        link = &(*link)->m_next;
    task->m_next = *link;
    *link = task;
    // Only a new head can shorten the worker's wait.
    if (m_tasks == task)
        m_wakeup.Signal();
    return S_OK;
}

HRESULT CTaskManager::DeleteTask(CTaskInfo* pattern)
{
    if (pattern == nullptr)
        return S_FALSE;
    CriticalCodeSection lock(&m_csList);
    bool deleted = false;
    CTaskInfo** link = &m_tasks;
    while (CTaskInfo* task = *link) {
        if (!task->IsEqual(pattern)) {
            link = &task->m_next;
            continue;
        }
        *link = task->m_next;
        SECTRACE_FormatLn(nullptr, 4, "CTaskManager: deleting task %s", static_cast<const char*>(task->m_name));
        Destroy(task);
        deleted = true;
    }
    // A task queued for its named run, or running, is out of the list and
    // runs to its end. A running periodic task would be scheduled again after
    // it, escaping the deletion for good: its owner, stopped, would still be
    // run at every period and held by the task's reference. It ends with
    // this run instead.
    if (m_running && !m_runningEnds && m_running->m_period != 0 && m_running->IsEqual(pattern)) {
        SECTRACE_FormatLn(nullptr, 4, "CTaskManager: deleting task %s", static_cast<const char*>(m_running->m_name));
        // The worker reads this flag after the run and destroys the task then. The call does not
        // wait for that, and a second deletion during the same run no longer counts the task.
        m_runningEnds = true;
        deleted = true;
    }
    if (!deleted)
        return S_FALSE;
    TraceTasks();
    return S_OK;
}

HRESULT CTaskManager::GetExisting(CTaskManager** out)
{
    *out = nullptr;
    CriticalCodeSection lock(&s_cs);
    if (s_pThis == nullptr)
        return E_FAIL;
    s_pThis->AddRef();
    *out = s_pThis;
    return S_OK;
}

HRESULT CTaskManager::ExecuteNamedTask(const char* name)
{
    CriticalCodeSection lock(&m_csList);
    CTaskInfo** link = &m_tasks;
    while (CTaskInfo* task = *link) {
        if (name == nullptr || task->m_name.IsEmpty() || task->m_name.Compare(name) != 0) {
            link = &task->m_next;
            continue;
        }
        *link = task->m_next;
        // Pushed at the front and taken from the front, so several matches run in the reverse of
        // their list order. A periodic task moved here is not scheduled again after its run.
        task->m_next = m_named;
        m_named = task;
    }
    if (m_named)
        m_wakeup.Signal();
    return S_FALSE;
}

int CTaskManager::NextWait(uint64_t now)
{
    CriticalCodeSection lock(&m_csList);
    if (m_named)
        return 0;
    // The list is sorted, so a parked head means that all tasks in it are parked.
    if (m_tasks == nullptr || m_tasks->m_due == kNever)
        return -1;
    if (m_tasks->m_due <= now)
        return 0;
    // A wait longer than an int of milliseconds runs in steps.
    uint64_t ms = (m_tasks->m_due - now) / kTicksPerMillisecond;
    // Thirty days are 2592000000 ms, above INT_MAX, so the worker first waits 2147483647 ms, then
    // comes back here for the rest.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

unsigned CTaskManager::Run()
{
    while (!m_stop) {
        uint64_t now = Now();
        int wait = NextWait(now);
        if (wait != 0) {
            m_wakeup.Wait(wait);
            now = Now();
        }
        if (m_stop)
            break;
        // The inner loop keeps the same now, so a periodic task put back with a later due time
        // waits for the next outer pass and cannot hold the loop.
        while (!m_stop) {
            CTaskInfo* task = nullptr;
            bool named = false;
            {
                CriticalCodeSection lock(&m_csList);
                if (m_named) {
                    task = m_named;
                    m_named = task->m_next;
                    named = true;
                } else if (m_tasks && m_tasks->m_due < now) {
                    task = m_tasks;
                    m_tasks = task->m_next;
                } else {
                    break;
                }
                task->m_next = nullptr;
                m_running = task;
                m_runningEnds = named;
            }
            SECTRACE_FormatLn(nullptr, 4, "CTaskManager: begin task %s", static_cast<const char*>(task->m_name));
            task->Run();
            SECTRACE_FormatLn(nullptr, 4, "CTaskManager: end task %s", static_cast<const char*>(task->m_name));
            TraceTasks();
            // One lock covers clearing m_running and destroying or relinking the task. DeleteTask
            // therefore cannot meet a freed task, nor miss a periodic one between its run and its
            // return to the list.
            CriticalCodeSection lock(&m_csList);
            m_running = nullptr;
            if (task->m_period == 0 || m_stop || m_runningEnds)
                Destroy(task);
            else
                AddTask(task, task->m_period, TIME_UNIT_100NS, true);
            m_runningEnds = false;
        }
    }
    return 0;
}

HRESULT CTaskManager::TraceScheduledTasks()
{
    if (!SECTRACE_Check(nullptr, 4))
        return S_OK;
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "CTaskManager::TraceScheduledTasks");
    CComObject<CTaskManager>* self = nullptr;
    {
        // The reference keeps the scheduler alive after s_cs is released, so the trace does not
        // hold s_cs while it takes m_csList.
        CriticalCodeSection lock(&s_cs);
        self = s_pThis;
        if (self)
            self->AddRef();
    }
    if (self == nullptr) {
        SECTRACE_WriteLn(nullptr, 4, "no tasks scheduled yet");
        return S_OK;
    }
    trace.result = self->TraceTasks();
    self->Release();
    return trace.result;
}

HRESULT CTaskManager::TraceTasks()
{
    // Nothing is built while the line would not be written.
    if (!SECTRACE_Check(nullptr, 4))
        return S_OK;
    uint64_t now = Now();
    StringT<char> text("Scheduled tasks:\n<<<<\n");
    {
        CriticalCodeSection lock(&m_csList);
        for (CTaskInfo* task = m_tasks; task; task = task->m_next) {
            if (task->m_due == 0)
                text.Append("@NOW :");
            else
                AppendDue(text, task->m_due, now);
            text.Append(task->m_name.IsEmpty() ? "" : static_cast<const char*>(task->m_name));
            text.Append("'\n");
        }
    }
    text.Append(">>>>\n");
    SECTRACE_WriteLn(nullptr, 4, text);
    return S_OK;
}

}  // namespace ZELK::PSESVC
