// The PC/SC readers and cards as pcsc-lite reports them, watched in a thread
// of their own: the stand-in for the operating system's reader notices.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "zelk_result.h"

namespace kestrin::pcsc {

// What the watch reports, on its own thread, one call at a time. A reader
// named here is pcsc-lite's name; an ATR is upper-case hexadecimal.
struct ReaderEvents {
    std::function<void(const std::string& reader)> readerAdded;
    std::function<void(const std::string& reader)> readerRemoved;
    std::function<void(const std::string& reader, const std::string& atr)> cardInserted;
    std::function<void(const std::string& reader)> cardRemoved;
};

class ReaderWatch {
public:
    explicit ReaderWatch(ReaderEvents events);
    // Stops the watch.
    ~ReaderWatch();
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;

    // Starts the thread. pcscd need not run: the watch attaches when it comes
    // and again after it restarted, reporting the readers that went with it
    // as removed.
    HRESULT Start();
    // Ends the thread, also out of its wait on pcscd, and returns when it has
    // ended. Nothing is reported after it returned.
    void Stop();

    // How long the watch waits before it asks again for a pcscd that did not
    // answer: the wait doubles while pcscd stays away, so that a machine
    // without pcscd is not woken twice a second, and starts again short
    // after each attachment.
    static constexpr int kRetryMilliseconds = 500;
    static constexpr int kLongestRetryMilliseconds = 4000;

private:
    struct Reader {
        unsigned long state = 0;  // pcsc-lite's last event state, the changed bit cleared
        bool present = false;
    };

    void Run();
    // One attachment to pcscd: returns when it is lost or the watch stops.
    void Watch(long context);
    bool Relist(long context);
    void Forget(const std::string& name);
    void ForgetAll();
    bool Stopping();

    ReaderEvents m_events;
    // Not fork-handled: the service's alone, and the service forks no child.
    std::mutex m_lock;
    std::condition_variable m_wake;
    // Told when the thread has ended.
    std::condition_variable m_ended;
    bool m_stopping = false;
    bool m_running = false;
    bool m_attached = false;
    long m_context = 0;
    std::map<std::string, Reader> m_readers;
    std::thread m_thread;
};

}  // namespace kestrin::pcsc
