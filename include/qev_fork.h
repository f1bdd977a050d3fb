// The locks a forked child may take, handled at every fork of the process:
// "SEC_FORK_1" of the crypto library. A child has only the thread that
// forked; a lock another thread held at that moment would stay held in the
// child for ever. So the library's fork handler takes every registered lock
// before a fork and gives each back in the parent and in the child. Locks
// of several deliverables nest (a module's lock held while it traces, the
// remoting proxy's while the socket client takes its own): the handler takes
// all of them at once or none, letting all go and trying again shortly, so
// that it never waits for one lock while it holds another, whatever the
// order in which threads take them. It is one handler in the one library
// every deliverable loads, so that no deliverable's handler holds its locks
// while another's waits. A registered lock must never be held by a thread
// that forks (the handler would wait for it for ever); nothing in the
// system forks under one.
//
// The locks of the C library and of OpenSSL are their own. glibc makes its
// allocator and standard streams usable in a child; OpenSSL does nothing of
// the kind, and its locks (the method store's, taken to decode a certificate
// or to hash) are shared by all OpenSSL work of the process. So the handler
// also forks only while no other thread is inside the crypto library's own
// OpenSSL work (the library's gate, the first of the registered locks). A
// fork that asks closes the gate at once: it waits for the work already
// inside, never for work that comes after, which waits until the fork is
// made; a key pair being made lets the fork pass at its next step. That work
// is: the values of "SEC_COMMONTYPES_1" (decoding and encoding them, a
// certificate's fields and the certificate objects, the comparing of names;
// copying, comparing and freeing the other values reaches no OpenSSL lock and
// needs no holding off) and the slots of "SEC_CRYPT_1" (keys, digests,
// ciphers, signatures), "SEC_CRYPTO_1" (HMAC), "SEC_RANDOM_1" and the
// fingerprint of "SEC_ENCODE_1". A child of a
// threaded program may therefore sign through the service, and do that work,
// before it execs, whatever the library's other threads did at the fork.
// Not held off, and so left to the program: OpenSSL work of the library's
// TLS connections and HTTPS client (libcurl), of Kerberos (krb5), of PKCS#12
// and PSE files, of the key store and of smart cards, and OpenSSL work that
// the program or another library in it does itself. A child whose parent
// may have had a thread in any of those at the fork uses no OpenSSL and none
// of the library's OpenSSL work before it execs.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <shared_mutex>

#include "qevcrypto.h"

constexpr const char* SEC_FORK_API = "SEC_FORK_1";

extern "C" {

// A lock registered with the fork handler; the links are the library's.
struct SEC_FORK_LOCK {
    void* lock;
    // Takes the lock without waiting; true when taken.
    bool (*try_take)(void* lock);
    // Gives it back: in the parent after the fork, and when not every lock
    // could be taken.
    void (*give_back)(void* lock);
    // In the child, whose one thread holds it: freed, or made anew where the
    // lock knows its holder by a thread id the child's thread does not share.
    void (*in_child)(void* lock);
    SEC_FORK_LOCK* next;
    SEC_FORK_LOCK* previous;
};

struct SEC_FORK_TABLE : API_COMMON {
    // 1 and 2: registers a lock until it is removed.
    void (*add)(SEC_FORK_LOCK* lock);
    void (*remove)(SEC_FORK_LOCK* lock);
};

}  // extern "C"

// How the fork handler takes, gives back and frees a lock of type L.
template <class L>
struct ZELK_ForkLockOps;

template <>
struct ZELK_ForkLockOps<std::mutex> {
    static bool TryTake(void* l) { return static_cast<std::mutex*>(l)->try_lock(); }
    static void GiveBack(void* l) { static_cast<std::mutex*>(l)->unlock(); }
    static void InChild(void* l) { static_cast<std::mutex*>(l)->unlock(); }
};

// A write lock knows its holder by the thread's id: the child's is made anew.
template <>
struct ZELK_ForkLockOps<std::shared_mutex> {
    static bool TryTake(void* l) { return static_cast<std::shared_mutex*>(l)->try_lock(); }
    static void GiveBack(void* l) { static_cast<std::shared_mutex*>(l)->unlock(); }
    static void InChild(void* l) { new (l) std::shared_mutex(); }
};

template <>
struct ZELK_ForkLockOps<std::recursive_mutex> {
    static bool TryTake(void* l) { return static_cast<std::recursive_mutex*>(l)->try_lock(); }
    static void GiveBack(void* l) { static_cast<std::recursive_mutex*>(l)->unlock(); }
    static void InChild(void* l) { new (l) std::recursive_mutex(); }
};

template <>
struct ZELK_ForkLockOps<pthread_mutex_t> {
    static bool TryTake(void* l) { return pthread_mutex_trylock(static_cast<pthread_mutex_t*>(l)) == 0; }
    static void GiveBack(void* l) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(l)); }
    static void InChild(void* l) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(l)); }
};

// A list of registered locks and the fork handler over it: the crypto
// library's for the process, and each deliverable's own for its locks while
// it has no crypto library to join (before it gets the function list, or in
// a program without the library). One copy per deliverable.
struct ZELK_ForkRegistry {
    static void Add(SEC_FORK_LOCK* lock)
    {
        pthread_mutex_lock(&s_listLock);
        InstallHandler();
        lock->next = nullptr;
        lock->previous = s_last;
        (s_last != nullptr ? s_last->next : s_first) = lock;
        s_last = lock;
        pthread_mutex_unlock(&s_listLock);
    }

    // Taken before every other: the crypto library's gate, which the handler
    // may wait for while it holds none of the others.
    static void AddFirst(SEC_FORK_LOCK* lock)
    {
        pthread_mutex_lock(&s_listLock);
        InstallHandler();
        lock->previous = nullptr;
        lock->next = s_first;
        (s_first != nullptr ? s_first->previous : s_last) = lock;
        s_first = lock;
        pthread_mutex_unlock(&s_listLock);
    }

    static void Remove(SEC_FORK_LOCK* lock)
    {
        pthread_mutex_lock(&s_listLock);
        (lock->previous != nullptr ? lock->previous->next : s_first) = lock->next;
        (lock->next != nullptr ? lock->next->previous : s_last) = lock->previous;
        lock->next = lock->previous = nullptr;
        pthread_mutex_unlock(&s_listLock);
    }

private:
    // Once per load of the deliverable, whose unloading removes it.
    static void InstallHandler()
    {
        if (!s_handlerInstalled)
            s_handlerInstalled = pthread_atfork(&TakeAllBeforeFork, &GiveAllBackInParent, &FreeAllInChild) == 0;
    }

    // Every registered lock, or none: a lock that another thread holds is
    // not waited for while others are held (that thread may wait for one of
    // them); all are given back and the handler tries again shortly.
    static void TakeAllBeforeFork()
    {
        for (;;) {
            pthread_mutex_lock(&s_listLock);
            SEC_FORK_LOCK* failed = nullptr;
            for (SEC_FORK_LOCK* entry = s_first; entry != nullptr && failed == nullptr; entry = entry->next)
                if (!entry->try_take(entry->lock))
                    failed = entry;
            if (failed == nullptr)
                return;
            for (SEC_FORK_LOCK* entry = s_first; entry != failed; entry = entry->next)
                entry->give_back(entry->lock);
            pthread_mutex_unlock(&s_listLock);
            usleep(kRetryMicroseconds);
        }
    }

    static void GiveAllBackInParent()
    {
        for (SEC_FORK_LOCK* entry = s_first; entry != nullptr; entry = entry->next)
            entry->give_back(entry->lock);
        pthread_mutex_unlock(&s_listLock);
    }

    // The child's one thread holds them all.
    static void FreeAllInChild()
    {
        for (SEC_FORK_LOCK* entry = s_first; entry != nullptr; entry = entry->next)
            entry->in_child(entry->lock);
        pthread_mutex_unlock(&s_listLock);
    }

    static constexpr useconds_t kRetryMicroseconds = 200;
    static inline pthread_mutex_t s_listLock = PTHREAD_MUTEX_INITIALIZER;
    static inline SEC_FORK_LOCK* s_first = nullptr;
    static inline SEC_FORK_LOCK* s_last = nullptr;
    static inline bool s_handlerInstalled = false;
};

// Keeps one lock registered with the process's fork handler while it lives.
// A deliverable's registrations made before it has the crypto library's
// function list (its static locks) join when it gets the list, and all of
// its registrations leave before it lets the library go.
class ZELK_ForkHandled {
public:
    template <class L>
    explicit ZELK_ForkHandled(L& lock)
        : m_entry {&lock,
                   &ZELK_ForkLockOps<L>::TryTake,
                   &ZELK_ForkLockOps<L>::GiveBack,
                   &ZELK_ForkLockOps<L>::InChild,
                   nullptr,
                   nullptr}
    {
        Join();
    }
    ~ZELK_ForkHandled() { Leave(); }
    ZELK_ForkHandled(const ZELK_ForkHandled&) = delete;
    ZELK_ForkHandled& operator=(const ZELK_ForkHandled&) = delete;

private:
    friend struct ZELK_ForkHandledList;

    void Join();
    void Leave();

    SEC_FORK_LOCK m_entry;
    // This deliverable's registrations.
    ZELK_ForkHandled* m_next = nullptr;
    ZELK_ForkHandled* m_previous = nullptr;
    const SEC_FORK_TABLE* m_table = nullptr;
};

// Joins the registrations made so far to the process's fork handler, and
// those made from now on; called when the deliverable gets the function list.
void ZELK_JoinForkHandler();
// Takes every registration of the deliverable out of the handler, before it
// lets the crypto library go.
void ZELK_LeaveForkHandler();

// What the handler does not take:
// - The system's one fork of its own, a client program's start of the
//   service, runs no fork handlers (_Fork): it may come under any lock, and
//   its children take none before they exec.
// - Locks a child never takes are not registered, and say so where they are
//   declared: the service's own (the service forks no child) and those held
//   around OpenSSL work of the process's own.
// - A std::call_once flag or the guard of a function-local static is no lock
//   the handler could take. glibc's pthread_once, under std::call_once,
//   starts again in a child an initialisation another thread had begun at
//   the fork; the project's flags guard work done once for the process,
//   which a child inherits done. A function-local static's guard is not
//   started again: a child that needs one another thread was initialising at
//   the fork waits for ever. A line's path has none (an atomic tells whether
//   standard error is a terminal). The others (the settings store's watch,
//   the bound tables) are made on the first call of their kind, which a
//   client program makes at its start.

// ---- The state one per process of a client program's libraries at a fork ----
//
// Every piece of state the crypto library, the key store's code (a copy in
// each deliverable that opens stores), the runtime and the modules keep once
// per process, and what the parent and the child do with it at a fork. "Taken"
// means registered with the fork handler above: taken before the fork with
// the others (all or none), given back in the parent, freed in the child.
// "Storm" names the row of the client program's fork test (fork_probe) that
// forks with threads busy there and children using it and then ending each
// way: returning from main, releasing the library and then _exit, exit().
//
// Threads (a child has only the thread that forked; none of these is joined
// or destroyed there, which would wait for a thread that is not there or end
// the child):
// - The key store's watch thread (one per copy of the key store's code, the
//   crypto library's serving every store of the process). Parent: its lock
//   taken (by the copy's own handler where the deliverable has no
//   registrations). Child: no run and no watches; the watches copied from
//   the parent stay unserved, their stores close without waiting, and their
//   inotify instances (the same open files as the parent's, whose events a
//   read here would take) are never read, only closed with their stores. A
//   store the child opens starts a watch and thread of its own and is
//   followed. Storm: keychain, keystore.
// - The settings store's watch thread (zelkpolicy). Parent: its lock taken.
//   Child: no run; the parent's watches are dropped (their inotify instance
//   is the parent's: a watch removed here would end the parent's), settings
//   read before the fork are kept as read, a watch the child adds starts a
//   run of its own. Storm: settings.
// - The trace file's settings watch (crypto library). Child: its thread and
//   descriptors forgotten, a look once a second instead. Storm: trace.
// - The trace file's writer (crypto library): a thread that writes holds no
//   lock; the child drops the lines its parent queued and writes its own
//   under its own process id. Storm: trace, stamp.
// - The system log's sender (runtime). Parent: its stamp lock taken. Child:
//   the parent's sender forgotten; the child's first line starts its own.
//   Storm: trace.
// - The runtime's threads (ZELK Thread) and events: threads are the
//   parent's; an event is not handled (nothing in the child would signal
//   it); of the libraries a client loads only the enrol module has one.
// - The service's connection threads (comsock's pool) and its card readers'
//   watch: the service's alone, which forks no child.
//
// Locks, gates and caches (all taken unless said):
// - The fork handler's list lock: held from the handler's before to its after.
// - The crypto library's gate of its own OpenSSL work (ossl_work). Parent: a
//   fork closes it at once, first of the registered locks, sleeps until the
//   work already inside has left (a key pair lets it pass at its next step)
//   and opens it after the fork; work that starts meanwhile waits until the
//   fork is made; a thread that forks from inside its own work is not waited
//   for. Child: the gate open, counting only the forking thread's own work.
//   Storm: own, sign, create; and fork_gate_probe (threads signing RSA or
//   P-256 or making key pairs, children signing and ending).
// - The function list's users and the modules loaded for it (counts and the
//   load lock): the child has the same users and modules, and its last
//   release unloads them there. Storm: every row's release ending.
// - The library's tables, memory files, OpenSSL providers, accounts walk,
//   trace output and file locks, the local time lock, the key store slot's
//   store lock: taken. Storm: trace, stamp, create, keychain.
// - The key store slot's store for the process (a cache): the parent's is
//   set aside at the child's first use of the slot and a store of the child's
//   own opened (its SQLite connection and watch are the child's); objects
//   made before the fork keep the parent's, closed without waiting when they
//   go, and not followed in the child. Storm: keychain.
// - The key store's watches by path, their listeners and each store's
//   notifier (dispatch and entries) and locks: taken where the deliverable
//   has registrations (so no store is inside a dispatch at a fork); a program
//   that links the key store alone has none, and nothing of its stores but
//   the watch thread is handled there. A watch of the parent's is never
//   handed to a store the child opens. SQLite's own process-wide locks, the
//   held folders' table lock and the pinned file system's guard are not
//   taken (see fork_handled.h). Storm: keystore, keychain.
// - The connections to the service (comsock): each client's sockets, taken;
//   the child closes every socket of its parent's and connects anew. The
//   application lock and the socket path's lock: taken. Storm: connect, sign.
// - The remoting caches (object hash tables, each proxy's lock), the class
//   cache and singletons of the runtime, the runtime's thread and count
//   locks, the module name lock, the kept claim descriptors: taken. Storm:
//   create, sign.
// - The PSE provider's creation, token binding and trace hook locks, the
//   base module's own certificates binding, the settings defaults lock:
//   taken. Storm: create, own, settings.
// - Not taken, the service's alone (it forks no child): the comsock server's
//   socket path and peer table locks, the crypto library's PKCS#11 module lock.
// - Not taken, held around OpenSSL work of the process's own: the key store
//   slot's token and path locks (per object; see above).
// - Done once for the process (std::call_once, function-local statics): the
//   child inherits them done (see the list above).
