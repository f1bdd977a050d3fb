#include "queues.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrin::app {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> blocks;
    std::thread::id thread;
};

SerialQueue::SerialQueue(const char* label) : m_label(label), m_state(new State)
{
    State* state = m_state;
    std::thread worker([state] {
        for (;;) {
            std::function<void()> block;
            {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->wake.wait(lock, [state] { return !state->blocks.empty(); });
                block = std::move(state->blocks.front());
                state->blocks.pop_front();
            }
            block();
        }
    });
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->thread = worker.get_id();
    }
    worker.detach();
}

void SerialQueue::Async(std::function<void()> block)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->blocks.push_back(std::move(block));
    }
    m_state->wake.notify_one();
}

bool SerialQueue::IsCurrent() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->thread == std::this_thread::get_id();
}

namespace {

// A hop to the GUI thread that its caller waits for.
struct Hop {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool cancelled = false;
};

std::mutex s_hopsMutex;
std::list<std::shared_ptr<Hop>> s_hops;
bool s_loopEnded = false;

void Forget(const std::shared_ptr<Hop>& hop)
{
    std::lock_guard<std::mutex> lock(s_hopsMutex);
    s_hops.remove(hop);
}

// Posts `block` to the GUI thread. Qt's queue orders the post before the
// call, but inside a library that ThreadSanitizer does not see into: the flag
// restates that order where it does, so what the poster wrote before the post
// (the block and what it holds) is released with the flag and acquired by the
// call. The call object Qt makes, runs and frees is past it (see
// cmake/tsan.supp).
void PostCall(QCoreApplication* app, std::function<void()> block)
{
    auto posted = std::make_shared<std::atomic<bool>>(false);
    posted->store(true, std::memory_order_release);
    // The call holds the only reference: the poster keeps none that it could
    // free after the call ran, ordered only by Qt.
    QMetaObject::invokeMethod(
        app,
        [posted = std::move(posted), block = std::move(block)] {
            (void)posted->load(std::memory_order_acquire);
            block();
        },
        Qt::QueuedConnection);
}

}  // namespace

bool IsGuiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void PostToGui(std::function<void()> block)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || GuiLoopEnded())
        return;
    PostCall(app, std::move(block));
}

bool RunOnGui(const std::function<void()>& block)
{
    if (IsGuiThread()) {
        block();
        return true;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    auto hop = std::make_shared<Hop>();
    {
        std::lock_guard<std::mutex> lock(s_hopsMutex);
        if (s_loopEnded)
            return false;
        s_hops.push_back(hop);
    }
    // The block is the caller's and lives until the caller returns, which a
    // cancelled hop does before the posted call may run: the call checks first.
    const std::function<void()>* call = &block;
    PostCall(app, [hop, call] {
        {
            std::lock_guard<std::mutex> lock(hop->mutex);
            if (hop->cancelled)
                return;
        }
        (*call)();
        std::lock_guard<std::mutex> lock(hop->mutex);
        hop->done = true;
        hop->changed.notify_all();
    });
    bool done;
    {
        std::unique_lock<std::mutex> lock(hop->mutex);
        hop->changed.wait(lock, [&hop] { return hop->done || hop->cancelled; });
        done = hop->done;
        hop->cancelled = !done;
    }
    Forget(hop);
    return done;
}

void BeginGuiLoop()
{
    std::lock_guard<std::mutex> lock(s_hopsMutex);
    s_loopEnded = false;
}

void EndGuiLoop()
{
    std::lock_guard<std::mutex> lock(s_hopsMutex);
    s_loopEnded = true;
    for (const std::shared_ptr<Hop>& hop : s_hops) {
        std::lock_guard<std::mutex> hopLock(hop->mutex);
        hop->cancelled = true;
        hop->changed.notify_all();
    }
}

bool GuiLoopEnded()
{
    std::lock_guard<std::mutex> lock(s_hopsMutex);
    return s_loopEnded;
}

}  // namespace kestrin::app
