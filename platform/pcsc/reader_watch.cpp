/*
 * A background thread follows smart card readers through pcsc-lite and turns differences between
 * waits into callbacks for readers and cards coming and going. Run holds the outer loop: it
 * connects, hands the context to Watch until that fails or a stop is asked, then reports all known
 * readers gone and tries again. Watch alternates between Relist, which matches the known readers
 * to the current list, and one blocking wait over all of them. The callbacks run on that thread
 * without m_lock, which guards the stop, running and attached flags shared with Start and Stop.
 */
#include "reader_watch.h"

#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

namespace kestrin::pcsc {
namespace {

// pcsc-lite's pseudo reader whose state changes when a reader comes or goes.
constexpr char kPnP[] = "\\\\?PnP?\\Notification";
// More readers than any machine has: a longer list is cut.
constexpr size_t kMaxReaders = 64;
constexpr DWORD kMaxListLength = 64 * 1024;

// Two uppercase digits a byte, leading zero kept: 3B 0F becomes "3B0F".
std::string Hex(const unsigned char* bytes, size_t length)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

}  // namespace

ReaderWatch::ReaderWatch(ReaderEvents events) : m_events(std::move(events)) {}

ReaderWatch::~ReaderWatch()
{
    Stop();
}

HRESULT ReaderWatch::Start()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A thread that has ended but was not joined still counts as started here; Stop from another
    // thread joins it.
    if (m_thread.joinable())
        return S_FALSE;
    m_stopping = false;
    // Set before the thread exists, so a Stop right after Start waits for it.
    m_running = true;
    try {
        m_thread = std::thread([this] {
            Run();
            std::lock_guard<std::mutex> ended(m_lock);
            m_running = false;
            m_ended.notify_all();
        });
    } catch (...) {
        m_running = false;
        return E_FAIL;
    }
    return S_OK;
}

void ReaderWatch::Stop()
{
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_stopping = true;
        m_wake.notify_all();
        // A callback may call Stop: the watch thread cannot wait for its own end or join itself,
        // so there only the flag is set, and a later Stop from another thread joins.
        if (m_thread.get_id() != std::this_thread::get_id()) {
            // pcsc-lite drops a cancel that comes before its wait has begun,
            // so the wait is cancelled again until the thread has ended.
            while (m_running) {
                if (m_attached)
                    SCardCancel(static_cast<SCARDCONTEXT>(m_context));
                // The wait gives up m_lock, which the thread needs to clear m_running.
                m_ended.wait_for(lock, std::chrono::milliseconds(50), [this] { return !m_running; });
            }
        }
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool ReaderWatch::Stopping()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stopping;
}

void ReaderWatch::Run()
{
    int retry = kRetryMilliseconds;
    for (;;) {
        SCARDCONTEXT context = 0;
        {
            // The stop check and the attaching share one hold of the lock: Stop either is seen
            // here or finds m_attached set and cancels.
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_stopping)
                return;
            if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
                m_context = static_cast<long>(context);
                m_attached = true;
            }
        }
        if (m_attached) {
            Watch(static_cast<long>(context));
            {
                // Cleared before the release, so that Stop never cancels a context already
                // released.
                std::lock_guard<std::mutex> lock(m_lock);
                m_attached = false;
            }
            SCardReleaseContext(context);
            // At the stop nothing is reported any more.
            if (Stopping())
                return;
            // With nothing left known, the next connection reports its readers and cards afresh.
            ForgetAll();
            retry = kRetryMilliseconds;
        }
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait_for(lock, std::chrono::milliseconds(retry), [this] { return m_stopping; });
        // Failed connections in a row double the pause up to the longest one; a connection that
        // was made sets it back.
        retry = std::min(retry * 2, kLongestRetryMilliseconds);
    }
}

// The entry is erased before the callbacks run, and a card still present is reported removed
// before its reader.
void ReaderWatch::Forget(const std::string& name)
{
    auto it = m_readers.find(name);
    if (it == m_readers.end())
        return;
    // `name` may be the entry's own key, gone with the entry.
    const std::string reader = it->first;
    const bool present = it->second.present;
    m_readers.erase(it);
    if (present && m_events.cardRemoved)
        m_events.cardRemoved(reader);
    if (m_events.readerRemoved)
        m_events.readerRemoved(reader);
}

void ReaderWatch::ForgetAll()
{
    while (!m_readers.empty())
        Forget(m_readers.begin()->first);
}

// The readers pcsc-lite has now against those known: gone ones are reported
// removed, new ones added (their cards follow from the next wait). False
// when pcscd cannot be asked.
bool ReaderWatch::Relist(long context)
{
    const auto ctx = static_cast<SCARDCONTEXT>(context);
    std::set<std::string> now;
    DWORD length = 0;
    LONG rc = SCardListReaders(ctx, nullptr, nullptr, &length);
    if (rc == SCARD_S_SUCCESS && length > 0 && length <= kMaxListLength) {
        // The list is names each ended by a zero, with an empty name last: "A\0B\0\0" has length
        // 5, and the walk stops at offsets 0, 2 and then 4, the empty one.
        std::vector<char> names(length + 1, '\0');
        rc = SCardListReaders(ctx, nullptr, names.data(), &length);
        if (rc == SCARD_S_SUCCESS && length <= names.size()) {
            names.back() = '\0';
            for (const char* name = names.data(); *name != '\0' && now.size() < kMaxReaders;
                 name += std::char_traits<char>::length(name) + 1)
                now.insert(name);
        }
    }
    // Having no readers is an answer, not a failure: the set stays empty and every known reader is
    // forgotten below.
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_NO_READERS_AVAILABLE)
        return false;
    // Collected first, because Forget erases from the map this loop walks.
    std::vector<std::string> gone;
    for (const auto& [name, reader] : m_readers)
        if (now.count(name) == 0)
            gone.push_back(name);
    for (const std::string& name : gone)
        Forget(name);
    for (const std::string& name : now) {
        // A reader already known keeps its entry, and so its last state and card.
        if (m_readers.emplace(name, Reader {}).second && m_events.readerAdded)
            m_events.readerAdded(name);
    }
    return true;
}

void ReaderWatch::Watch(long context)
{
    const auto ctx = static_cast<SCARDCONTEXT>(context);
    DWORD pnpState = SCARD_STATE_UNAWARE;
    bool relist = true;
    while (!Stopping()) {
        if (relist && !Relist(context))
            return;
        relist = false;
        // One entry per reader in map order, then the pseudo reader: with two readers it is entry
        // 2, where `i` ends. The entries point into the map's keys, so the map must keep them
        // until the wait is over.
        std::vector<SCARD_READERSTATE> states(m_readers.size() + 1);
        size_t i = 0;
        for (auto& [name, reader] : m_readers) {
            states[i].szReader = name.c_str();
            states[i].dwCurrentState = reader.state;
            ++i;
        }
        states[i].szReader = kPnP;
        states[i].dwCurrentState = pnpState;
        const LONG rc = SCardGetStatusChange(ctx, INFINITE, states.data(), static_cast<DWORD>(states.size()));
        if (rc == SCARD_E_TIMEOUT)
            continue;
        // A cancel by Stop ends here too; Run tells it from a lost pcscd by the stop flag.
        if (rc != SCARD_S_SUCCESS)
            return;
        // Read while `i` still points at the pseudo reader. The state goes back into the next wait
        // without the changed bit, so that only a newer change ends it.
        pnpState = states[i].dwEventState & ~SCARD_STATE_CHANGED;
        if (states[i].dwEventState & SCARD_STATE_CHANGED)
            relist = true;
        i = 0;
        for (auto& [name, reader] : m_readers) {
            const SCARD_READERSTATE& state = states[i++];
            if ((state.dwEventState & SCARD_STATE_CHANGED) == 0)
                continue;
            reader.state = state.dwEventState & ~SCARD_STATE_CHANGED;
            // The reader itself is gone, so its card is not judged here; the relist reports both
            // if the name is no longer listed.
            if (state.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)) {
                relist = true;
                continue;
            }
            const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
            // A card taken out and put back between two waits counts twice.
            const bool replaced = present && reader.present && ((state.dwEventState ^ state.dwCurrentState) >> 16) != 0;
            // The upper 16 bits count card events: from 0x00030020 to 0x00050022 the card is
            // present both times, but 3 differs from 5, so a removal is reported and then an
            // insertion.
            if (reader.present && (!present || replaced)) {
                reader.present = false;
                if (m_events.cardRemoved)
                    m_events.cardRemoved(name);
            }
            if (present && !reader.present) {
                reader.present = true;
                // The reported length is held to the buffer, so Hex never reads past it.
                const size_t atr = state.cbAtr <= sizeof state.rgbAtr ? state.cbAtr : sizeof state.rgbAtr;
                if (m_events.cardInserted)
                    m_events.cardInserted(name, Hex(state.rgbAtr, atr));
            }
        }
    }
}

}  // namespace kestrin::pcsc
