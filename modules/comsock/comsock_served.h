// One accepted socket as its pool thread serves it: the time limits it must
// keep, and whether it waits for its client with nothing begun, so that the
// pool may close it to make room. A client that waits for an answer, or is
// about to send what it owes (the rest of a handshake, its first request), is
// live however quiet; only a connection at rest, whose client sends again on
// a fresh connection when it finds it closed, may be closed at once. Only the
// serving thread closes the socket; the pool wakes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "comsock_io.h"

namespace ZELK::PSESVC::COMSOCK {

// A new connection's first message (the handshake) must arrive whole within
// this time after the connect.
constexpr int kHandshakeDeadlineMs = 10 * 1000;
// Once the first byte of a message has arrived, the whole message must
// arrive (and its reply must be taken) within this time.
constexpr int kFrameDeadlineMs = 30 * 1000;
// A connection silent this long between two messages is closed.
constexpr int kIdleTimeoutMs = 300 * 1000;
// A connection that is not at rest may be closed to make room only once it
// has sent nothing for this long: far beyond any live client's pause, well
// within the handshake deadline.
constexpr int kLongIdleMs = 5 * 1000;

struct ServeLimits {
    int handshakeMs = kHandshakeDeadlineMs;
    int frameMs = kFrameDeadlineMs;
    int idleMs = kIdleTimeoutMs;
    int longIdleMs = kLongIdleMs;
};

class Served {
public:
    Served(int socket, const ServeLimits& given, int64_t acceptedAt)
        : fd(socket), limits(given), accepted(acceptedAt), m_since(acceptedAt)
    {}

    // Waiting for the client from now on, who owes the next bytes.
    void Idle()
    {
        m_resting.store(false, std::memory_order_relaxed);
        m_since.store(NowMs(), std::memory_order_relaxed);
    }
    // Waiting for the client from now on, with every message answered: a
    // client that finds the connection closed sends again on a fresh one.
    void Rest()
    {
        m_resting.store(true, std::memory_order_relaxed);
        m_since.store(NowMs(), std::memory_order_relaxed);
    }
    // The client has begun a message: no longer to be closed for room. False
    // when the pool has claimed the connection first; it is then to be closed
    // unread.
    bool Claim()
    {
        int64_t since = m_since.load(std::memory_order_relaxed);
        return since != kEvicted && m_since.compare_exchange_strong(since, kBusy);
    }
    // Since when the connection waits, or -1 while a message is under way.
    int64_t IdleSince() const
    {
        int64_t since = m_since.load(std::memory_order_relaxed);
        return since < 0 ? -1 : since;
    }
    // The pool's claim: true when the connection was still waiting (since
    // `since`), and is now to be closed by its thread.
    bool Evict(int64_t since) { return since >= 0 && m_since.compare_exchange_strong(since, kEvicted); }
    bool Evicted() const { return m_since.load(std::memory_order_relaxed) == kEvicted; }
    // Since when the connection may be closed to make room (at rest: since
    // it waits; otherwise once silent for the long idle time), or -1 when it
    // may not be now.
    int64_t EvictableSince(int64_t now) const
    {
        int64_t since = IdleSince();
        if (since < 0 || m_resting.load(std::memory_order_relaxed))
            return since;
        return now - since >= limits.longIdleMs ? since : -1;
    }

    const int fd;
    const ServeLimits limits;
    // NowMs() when the connection was accepted.
    const int64_t accepted;

private:
    static constexpr int64_t kBusy = -1;
    static constexpr int64_t kEvicted = -2;
    std::atomic<int64_t> m_since;
    std::atomic<bool> m_resting {false};
};

}  // namespace ZELK::PSESVC::COMSOCK
