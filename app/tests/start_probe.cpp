// Loaded into the real KestrinClient by its test through LD_PRELOAD: once the
// file that KESTRIN_HOLD_FILE names exists, the first thread that the service
// module starts is held in its starter until it waits on a condition or has
// ended, so that a worker's question comes before the start of its dialog.
// The starter then writes "waited" or "ended" to that file with ".held"
// added. The program itself stays as it ships.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

using CondWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CondWaitFn RealCondWait()
{
    static const auto real = reinterpret_cast<CondWaitFn>(dlsym(RTLD_NEXT, "pthread_cond_wait"));
    return real;
}

// The module whose threads are held: the service's.
constexpr char kModule[] = "/libzelk.so";

// One hold only: later threads run as they would.
std::atomic<bool> s_held {false};

const char* HoldFile()
{
    const char* path = std::getenv("KESTRIN_HOLD_FILE");
    return path != nullptr && access(path, F_OK) == 0 ? path : nullptr;
}

bool FromModule(void* address)
{
    Dl_info info {};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return false;
    const size_t length = std::strlen(info.dli_fname);
    const size_t suffix = sizeof kModule - 1;
    return length >= suffix && std::strcmp(info.dli_fname + length - suffix, kModule) == 0;
}

// What the held starter waits for: the new thread waits or has ended.
struct Child {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    const char* how = nullptr;

    void Settle(const char* what)
    {
        pthread_mutex_lock(&mutex);
        if (how == nullptr)
            how = what;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&mutex);
    }

    const char* WaitSettled()
    {
        pthread_mutex_lock(&mutex);
        while (how == nullptr)
            RealCondWait()(&changed, &mutex);
        const char* what = how;
        pthread_mutex_unlock(&mutex);
        return what;
    }
};

// The held thread's record, on that thread.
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
    t_self->Settle("ended");
    t_self.reset();
    return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument)
{
    static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* hold = HoldFile();
    if (hold == nullptr || s_held.load() || !FromModule(__builtin_return_address(0)) || s_held.exchange(true))
        return real(thread, attributes, routine, argument);
    auto child = std::make_shared<Child>();
    auto* start = new Start {routine, argument, child};
    const int rc = real(thread, attributes, &Run, start);
    if (rc != 0) {
        delete start;
        return rc;
    }
    const char* how = child->WaitSettled();
    std::ofstream(std::string(hold) + ".held") << how << "\n";
    return 0;
}

extern "C" int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    if (t_self)
        t_self->Settle("waited");
    return RealCondWait()(cond, mutex);
}
