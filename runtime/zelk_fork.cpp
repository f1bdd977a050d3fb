// This deliverable's registrations with the fork handler (see qev_fork.h):
// in the crypto library's handler once the deliverable has the library's
// function list, in its own handler before that and after it let the library
// go.
#include <dlfcn.h>

#include "qev_fork.h"
#include "zelk_module.h"

struct ZELK_ForkHandledList {
    // Guards the list and the binding; registered itself, since a child that
    // makes an object with a lock of its own takes it.
    static inline pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
    static inline ZELK_ForkHandled* s_first = nullptr;
    static inline const SEC_FORK_TABLE* s_table = nullptr;
    // Where the library that holds s_table is mapped.
    static inline void* s_tableBase = nullptr;
    static inline bool s_ownEntryAdded = false;
    static inline SEC_FORK_LOCK s_ownEntry {&s_lock,
                                            &ZELK_ForkLockOps<pthread_mutex_t>::TryTake,
                                            &ZELK_ForkLockOps<pthread_mutex_t>::GiveBack,
                                            &ZELK_ForkLockOps<pthread_mutex_t>::InChild,
                                            nullptr,
                                            nullptr};

    static void Add(const SEC_FORK_TABLE* table, SEC_FORK_LOCK* lock)
    {
        (table != nullptr ? table->add : &ZELK_ForkRegistry::Add)(lock);
    }

    static void Remove(const SEC_FORK_TABLE* table, SEC_FORK_LOCK* lock)
    {
        if (table != nullptr && !Loaded(table))
            return;
        (table != nullptr ? table->remove : &ZELK_ForkRegistry::Remove)(lock);
    }

    // Whether the library whose table this is is still there: a program may
    // let the crypto library go before a deliverable it links ends (a test
    // program that loads the library itself), and the library's list went
    // with it.
    static bool Loaded(const SEC_FORK_TABLE* table)
    {
        Dl_info info {};
        return dladdr(table, &info) != 0 && info.dli_fbase == s_tableBase;
    }

    // Back to this deliverable's handler where the library that had the
    // registrations is gone.
    static void ForgetAGoneLibrary()
    {
        if (s_table != nullptr && !Loaded(s_table))
            Move(nullptr);
    }

    // The list's own lock, registered with the registrations.
    static void AddOwnEntry()
    {
        if (!s_ownEntryAdded) {
            s_ownEntryAdded = true;
            Add(s_table, &s_ownEntry);
        }
    }

    // Every registration from this deliverable's handler to `to`'s, or back.
    static void Move(const SEC_FORK_TABLE* to)
    {
        Dl_info info {};
        void* const toBase = to != nullptr && dladdr(to, &info) != 0 ? info.dli_fbase : nullptr;
        Remove(s_table, &s_ownEntry);
        Add(to, &s_ownEntry);
        for (ZELK_ForkHandled* entry = s_first; entry != nullptr; entry = entry->m_next) {
            Remove(entry->m_table, &entry->m_entry);
            entry->m_table = to;
            Add(to, &entry->m_entry);
        }
        s_table = to;
        s_tableBase = toBase;
    }
};

namespace {

// A deliverable unloaded without its stop (the crypto library unloads the
// modules at its last release) takes its registrations out of the library's
// handler all the same, those of objects it never freed among them (whose
// entries would otherwise be left in the library's list).
struct LeaveAtUnload {
    ~LeaveAtUnload() { ZELK_LeaveForkHandler(); }
} s_leaveAtUnload;

}  // namespace

void ZELK_ForkHandled::Join()
{
    using List = ZELK_ForkHandledList;
    pthread_mutex_lock(&List::s_lock);
    List::ForgetAGoneLibrary();
    List::AddOwnEntry();
    m_next = List::s_first;
    if (m_next != nullptr)
        m_next->m_previous = this;
    List::s_first = this;
    m_table = List::s_table;
    List::Add(m_table, &m_entry);
    pthread_mutex_unlock(&List::s_lock);
}

void ZELK_ForkHandled::Leave()
{
    using List = ZELK_ForkHandledList;
    pthread_mutex_lock(&List::s_lock);
    List::Remove(m_table, &m_entry);
    m_table = nullptr;
    (m_previous != nullptr ? m_previous->m_next : List::s_first) = m_next;
    if (m_next != nullptr)
        m_next->m_previous = m_previous;
    m_next = m_previous = nullptr;
    pthread_mutex_unlock(&List::s_lock);
}

void ZELK_JoinForkHandler()
{
    using List = ZELK_ForkHandledList;
    API_COMMON* found = nullptr;
    if (FAILED(ZELK_GetAPI(nullptr, SEC_FORK_API, &found)) || found == nullptr)
        return;
    pthread_mutex_lock(&List::s_lock);
    List::ForgetAGoneLibrary();
    List::AddOwnEntry();
    if (List::s_table == nullptr)
        List::Move(ZELK_ApiCast<SEC_FORK_TABLE>(found));
    pthread_mutex_unlock(&List::s_lock);
}

void ZELK_LeaveForkHandler()
{
    using List = ZELK_ForkHandledList;
    pthread_mutex_lock(&List::s_lock);
    if (List::s_table != nullptr)
        List::Move(nullptr);
    pthread_mutex_unlock(&List::s_lock);
}
