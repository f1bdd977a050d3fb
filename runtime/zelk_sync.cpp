/*
 * Supplies the locks, counters, events, threads and thread-local slots of this deliverable on top
 * of pthreads. Counters share one lock, and the thread code shares another, which guards the list
 * of joinable threads and their bookkeeping. A ThreadInfo is counted: the running thread, its
 * Thread object and each blocked waiter hold a reference, and the last release frees it. Timed
 * waits use absolute deadlines on the monotonic clock.
 */
#include "zelk_sync.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace {

// Every count of every object of this deliverable goes through this one lock.
constinit ZELK::CriticalSection s_countLock;
// In a forked child only the forking thread exists. A lock held by another thread at that moment
// would never be released there, which is why this one is handled at a fork.
ZELK_ForkHandled s_countLockForked(s_countLock);

timespec DeadlineAfter(unsigned milliseconds)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += milliseconds / 1000;
    now.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough. 1500 ms after 10.7 s gives 11 s and
    // 1200000000 ns, which becomes 12 s and 200000000 ns.
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += 1;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

// A negative time-out other than -1 is treated as "do not wait".
timespec DeadlineFor(int milliseconds)
{
    return DeadlineAfter(milliseconds < 0 ? 0u : static_cast<unsigned>(milliseconds));
}

// Condition variables whose timed waits run on the monotonic clock, so that a
// change of the wall clock neither stretches nor cuts a wait.
int InitMonotonicCond(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

// Guards the list of joinable threads, every ThreadInfo's counters and flags,
// the fields of every Thread object, and the waits.
pthread_mutex_t s_threadLock = PTHREAD_MUTEX_INITIALIZER;
ZELK_ForkHandled s_threadLockForked(s_threadLock);
ZELK::Thread::ThreadInfo* s_pThreads = nullptr;

class ThreadListLock {
public:
    ThreadListLock() { pthread_mutex_lock(&s_threadLock); }
    ~ThreadListLock() { pthread_mutex_unlock(&s_threadLock); }
    ThreadListLock(const ThreadListLock&) = delete;
    ThreadListLock& operator=(const ThreadListLock&) = delete;
};

// The caller holds s_threadLock. An entry that is not in the list is left out of the search result
// but still gets its fields cleared.
void Unlink(ZELK::Thread::ThreadInfo* info)
{
    for (ZELK::Thread::ThreadInfo** p = &s_pThreads; *p; p = &(*p)->next) {
        if (*p == info) {
            *p = info->next;
            break;
        }
    }
    info->next = nullptr;
    info->inList = 0;
}

}  // namespace

extern "C" long InterlockedIncrement(long* value)
{
    ZELK::CriticalCodeSection lock(&s_countLock);
    // The new value is read under the lock too, so of several threads counting down just one sees
    // 0.
    return ++*value;
}

extern "C" long InterlockedDecrement(long* value)
{
    ZELK::CriticalCodeSection lock(&s_countLock);
    return --*value;
}

extern "C" long InterlockedIncrementUnlessZero(long* value)
{
    ZELK::CriticalCodeSection lock(&s_countLock);
    // An object whose count has reached 0 is already being given up; returning 0 without counting
    // keeps it from being revived.
    return *value == 0 ? 0 : ++*value;
}

extern "C" void Sleep(int milliseconds)
{
    timespec deadline = DeadlineAfter(static_cast<unsigned>(milliseconds));
    // The deadline is absolute, so a sleep interrupted by a signal handler continues to the same
    // end and does not start over.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

namespace ZELK {

// ---- CriticalSection -------------------------------------------------------

CriticalSection::~CriticalSection()
{
    pthread_mutex_destroy(&m_mutex);
}

bool CriticalSection::IsOwnedByCurrentThread() const
{
    // Only the calling thread ever stores its own id, so the answer is right for it even while
    // other threads enter and leave. The acquire pairs with the release in Enter, making the id
    // visible once the flag is.
    return m_owned.load(std::memory_order_acquire)
           && pthread_equal(m_owner.load(std::memory_order_relaxed), pthread_self());
}

void CriticalSection::Enter()
{
    // Nested entry only counts; the mutex is locked once per owner. m_count needs no atomic type
    // because only the owner touches it.
    if (IsOwnedByCurrentThread()) {
        ++m_count;
        return;
    }
    pthread_mutex_lock(&m_mutex);
    // The id goes in before the flag, so no thread sees the section as owned with an older id.
    m_owner.store(pthread_self(), std::memory_order_relaxed);
    m_owned.store(true, std::memory_order_release);
    m_count = 1;
}

bool CriticalSection::TryEnter()
{
    if (IsOwnedByCurrentThread()) {
        ++m_count;
        return true;
    }
    if (pthread_mutex_trylock(&m_mutex) != 0)
        return false;
    m_owner.store(pthread_self(), std::memory_order_relaxed);
    m_owned.store(true, std::memory_order_release);
    m_count = 1;
    return true;
}

void CriticalSection::Leave()
{
    // A thread that is not the owner changes nothing here.
    if (!IsOwnedByCurrentThread() || m_count == 0)
        return;
    if (--m_count == 0) {
        // Cleared before the unlock: afterwards the next owner may already have set the flag, and
        // this store would wipe it out.
        m_owned.store(false, std::memory_order_release);
        pthread_mutex_unlock(&m_mutex);
    }
}

// ---- CriticalCodeSection ---------------------------------------------------

CriticalCodeSection::CriticalCodeSection(CriticalSection* cs, bool enter) : m_cs(cs)
{
    if (enter)
        Enter();
}

CriticalCodeSection::~CriticalCodeSection()
{
    Leave();
}

void CriticalCodeSection::Enter()
{
    // A second Enter on the same guard does nothing, so the single Leave in the destructor always
    // balances it. A null section makes the guard a no-op.
    if (m_entered || !m_cs)
        return;
    m_cs->Enter();
    m_entered = true;
}

void CriticalCodeSection::Leave()
{
    if (!m_entered)
        return;
    m_entered = false;
    m_cs->Leave();
}

// ---- Event -----------------------------------------------------------------

// Its lock is not handled at a fork (qev_fork.h). An event passes a signal
// from one thread to another, and a child has only the thread that forked:
// nothing would signal an event it waited for, nor wait for one it signalled.
// Of the libraries a client program loads only the enrol module has one (a
// login's answer, between the program's own threads).
Event::Event()
{
    pthread_mutex_init(&m_mutex, nullptr);
    InitMonotonicCond(&m_cond);
}

Event::~Event()
{
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

void Event::Signal()
{
    pthread_mutex_lock(&m_mutex);
    // The flag keeps a signal that comes before anybody waits. Several signals without a wait in
    // between count as one.
    m_signalled = true;
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}

void Event::Reset()
{
    pthread_mutex_lock(&m_mutex);
    m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
}

bool Event::Wait(int milliseconds)
{
    pthread_mutex_lock(&m_mutex);
    if (milliseconds == -1) {
        while (!m_signalled)
            pthread_cond_wait(&m_cond, &m_mutex);
    } else {
        timespec deadline = DeadlineFor(milliseconds);
        // A condition variable may wake without a signal, so the flag decides and not the wake-up.
        while (!m_signalled) {
            if (pthread_cond_timedwait(&m_cond, &m_mutex, &deadline) == ETIMEDOUT)
                break;
        }
    }
    // Read after the wait has ended, so a signal that arrives just at the deadline still counts.
    // Clearing it below means one signal lets one Wait succeed.
    bool signalled = m_signalled;
    m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
    return signalled;
}

// ---- Thread ----------------------------------------------------------------

const pthread_t Thread::HandleNull {};

Thread::~Thread()
{
    Close();
}

bool Thread::operator!() const
{
    ThreadListLock lock;
    return m_info == nullptr;
}

HRESULT Thread::Create(Thread* thread, StartFunction start, void* argument)
{
    if (!start)
        return E_INVALIDARG;
    auto* info = static_cast<ThreadInfo*>(calloc(1, sizeof(ThreadInfo)));
    if (!info)
        return E_OUTOFMEMORY;
    if (InitMonotonicCond(&info->cond) != 0) {
        free(info);
        return E_FAIL;
    }
    info->start = start;
    info->argument = argument;
    // One reference for the thread that will run; the Thread object, if there is one, adds the
    // second below.
    info->refs = 1;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        pthread_cond_destroy(&info->cond);
        free(info);
        return E_FAIL;
    }
    if (thread) {
        // Closed before the lock is taken, because Close takes the same lock and would block on
        // it.
        thread->Close();
        info->refs = 2;
        ThreadListLock lock;
        info->inList = 1;
        info->next = s_pThreads;
        s_pThreads = info;
    } else {
        // Without a Thread object nobody can join, so the thread gives back its resources by
        // itself.
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }

    pthread_t handle {};
    int rc = pthread_create(&handle, &attr, &Thread::ThreadProc, info);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Nothing runs: drop the bookkeeping so that no Wait can block on it.
        if (thread) {
            ThreadListLock lock;
            Unlink(info);
        }
        pthread_cond_destroy(&info->cond);
        free(info);
        return rc == EAGAIN ? E_OUTOFMEMORY : E_FAIL;
    }
    // The new thread may have finished by now. The object's reference keeps `info` alive until its
    // fields are set here; without an object `info` may already be freed and is not touched.
    if (thread) {
        ThreadListLock lock;
        info->handle = handle;
        info->hasHandle = 1;
        thread->m_handle = handle;
        thread->m_info = info;
        thread->m_exitCode = 0;
    }
    return S_OK;
}

void* Thread::ThreadProc(void* param)
{
    auto* info = static_cast<ThreadInfo*>(param);
    unsigned result = info->start(info->argument);
    {
        ThreadListLock lock;
        info->exitCode = result;
        info->finished = 1;
        // A broadcast, since several threads may wait for the same end.
        if (info->waiters > 0)
            pthread_cond_broadcast(&info->cond);
    }
    ReleaseThreadInfo(info);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

void Thread::ReleaseThreadInfo(ThreadInfo* info)
{
    bool last = false;
    bool detach = false;
    pthread_t handle {};
    {
        ThreadListLock lock;
        // Counted down under the lock, so exactly one caller sees 0 and unlinks the entry before
        // it is freed.
        last = --info->refs == 0;
        if (last) {
            if (info->inList)
                Unlink(info);
            // A handle still marked here was never joined, so it is detached below to let the
            // system reclaim the thread.
            detach = info->hasHandle;
            handle = info->handle;
        }
    }
    if (!last)
        return;
    if (detach)
        pthread_detach(handle);
    pthread_cond_destroy(&info->cond);
    free(info);
}

bool Thread::Wait(int milliseconds)
{
    ThreadInfo* info = nullptr;
    bool finished = false;
    bool join = false;
    pthread_t handle {};
    {
        ThreadListLock lock;
        info = m_info;
        if (!info)
            return false;
        if (info->finished) {
            m_exitCode = static_cast<unsigned>(info->exitCode);
            finished = true;
            // Joined, not detached: a waiter returns only once the thread is
            // gone, so nothing of it is left running at process exit.
            if (info->waiters == 0 && info->hasHandle) {
                join = true;
                handle = info->handle;
                info->hasHandle = 0;
            }
            // No reference was taken on this path, so the release below must be skipped.
            info = nullptr;
        } else {
            // The wait gives up the lock while it sleeps. This extra reference keeps `info` from
            // being freed if another thread closes the object meanwhile.
            ++info->refs;
            ++info->waiters;
            if (milliseconds == -1) {
                while (!info->finished)
                    pthread_cond_wait(&info->cond, &s_threadLock);
            } else {
                timespec deadline = DeadlineFor(milliseconds);
                while (!info->finished) {
                    if (pthread_cond_timedwait(&info->cond, &s_threadLock, &deadline) == ETIMEDOUT)
                        break;
                }
            }
            --info->waiters;
            finished = info->finished;
            if (finished) {
                m_exitCode = static_cast<unsigned>(info->exitCode);
                // The last waiter after the end joins the thread; nobody else will.
                if (info->waiters == 0 && info->hasHandle) {
                    join = true;
                    handle = info->handle;
                    // Cleared under the lock, so no other waiter joins and no release detaches the
                    // same thread again.
                    info->hasHandle = 0;
                }
            }
        }
    }
    if (info)
        ReleaseThreadInfo(info);
    // Done without the lock: the ending thread still takes it in ReleaseThreadInfo, and joining
    // while holding it would block both for good.
    if (join)
        pthread_join(handle, nullptr);
    // After a successful wait the object is empty: a further Wait returns false, while m_exitCode
    // stays. After a time-out it remains open for another try.
    if (finished)
        Close();
    return finished;
}

void Thread::Close()
{
    ThreadInfo* info = nullptr;
    {
        ThreadListLock lock;
        // Taken and cleared in one step under the lock, so two calls of Close release the
        // reference once. The thread itself is neither stopped nor waited for.
        info = m_info;
        m_info = nullptr;
        m_handle = HandleNull;
    }
    if (info)
        ReleaseThreadInfo(info);
}

// ---- Tls -------------------------------------------------------------------

Tls::Tls()
{
    // No destructor is registered, so a value still set when a thread ends is not freed by
    // pthreads.
    m_valid = pthread_key_create(&m_key, nullptr) == 0;
}

Tls::~Tls()
{
    if (m_valid)
        pthread_key_delete(m_key);
}

HRESULT Tls::Set(void* value)
{
    if (!m_valid)
        return E_FAIL;
    return pthread_setspecific(m_key, value) == 0 ? S_OK : E_OUTOFMEMORY;
}

void* Tls::Get() const
{
    // Null stands for a slot without a key as well as for a thread that has set nothing.
    return m_valid ? pthread_getspecific(m_key) : nullptr;
}

}  // namespace ZELK
