// Loaded into the real KestrinClient by its test through LD_PRELOAD: once the
// file that KESTRIN_HOLD_FILE names exists, the first thread that starts a
// thread and then looks at which thread it is (the dialog's start looks
// first) is held back until the new thread has looked too (the dialog's
// question looks first) and then waits, or has ended. So that worker's
// question comes before its dialog's start. The program itself stays as it
// ships.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace {

using CondWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using CurrentThreadFn = void* (*)();

CondWaitFn RealCondWait()
{
    static const auto real = reinterpret_cast<CondWaitFn>(dlsym(RTLD_NEXT, "pthread_cond_wait"));
    return real;
}

// One hold only: a thread started later, which never looks, holds nobody.
std::atomic<bool> s_held {false};

bool Armed()
{
    const char* path = std::getenv("KESTRIN_HOLD_FILE");
    return path != nullptr && access(path, F_OK) == 0;
}

// What a held-back thread waits for: the new thread has asked, then waits
// or has ended.
struct Child {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    bool asked = false;
    bool settled = false;

    void Settle()
    {
        pthread_mutex_lock(&mutex);
        settled = true;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&mutex);
    }

    void WaitSettled()
    {
        pthread_mutex_lock(&mutex);
        while (!settled)
            RealCondWait()(&changed, &mutex);
        pthread_mutex_unlock(&mutex);
    }
};

// The thread this one started last while armed, and this thread's own record.
thread_local std::shared_ptr<Child> t_started;
thread_local std::shared_ptr<Child> t_self;

struct Start {
    void* (*routine)(void*);
    void* argument;
    std::shared_ptr<Child> child;
};

void* Run(void* raw)
{
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    t_self = start->child;
    void* result = start->routine(start->argument);
    t_self->Settle();
    return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument)
{
    static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!Armed())
        return real(thread, attributes, routine, argument);
    auto child = std::make_shared<Child>();
    auto* start = new Start {routine, argument, child};
    const int rc = real(thread, attributes, &Run, start);
    if (rc != 0) {
        delete start;
        return rc;
    }
    t_started = child;
    return 0;
}

extern "C" int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    if (t_self && t_self->asked)
        t_self->Settle();
    return RealCondWait()(cond, mutex);
}

// QThread::currentThread(), which the program calls through its own import.
extern "C" void* _ZN7QThread13currentThreadEv()
{
    static const auto real = reinterpret_cast<CurrentThreadFn>(dlsym(RTLD_NEXT, "_ZN7QThread13currentThreadEv"));
    if (t_self)
        t_self->asked = true;
    if (std::shared_ptr<Child> started = std::move(t_started); started && Armed() && !s_held.exchange(true))
        started->WaitSettled();
    return real();
}
