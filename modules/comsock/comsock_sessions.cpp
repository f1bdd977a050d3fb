/*
 * Keeps the sessions and their owner processes in linked tables under one mutex. Add registers a
 * session under its process, Join and Leave count its holders, and a session left without holders
 * is either queued as waiting or ended. Processes are watched through pidfds in one epoll set,
 * which EndExited drains. Tunnels that drop out are gathered in local vectors while the lock is
 * held, and released or disconnected after it is given up.
 */
#include "comsock_sessions.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "comsock_io.h"

namespace ZELK::PSESVC::COMSOCK {

namespace {

uint32_t RandomId()
{
    // Zero marks "no id" here, and Join refuses it. A failed or short read sets the value back to
    // 0, so partly filled bytes are never returned.
    uint32_t id = 0;
    while (id == 0) {
        if (getrandom(&id, sizeof(id), 0) != static_cast<ssize_t>(sizeof(id)))
            id = 0;
    }
    return id;
}

bool Exited(int pidfd)
{
    // A pidfd turns readable when its process ends, so a zero-timeout poll answers at once. A
    // negative descriptor and a poll error both count as ended.
    pollfd exited {pidfd, POLLIN, 0};
    return pidfd < 0 || poll(&exited, 1, 0) != 0;
}

}  // namespace

SessionTable::SessionTable() : m_watch(epoll_create1(EPOLL_CLOEXEC)) {}

SessionTable::~SessionTable()
{
    for (auto& [id, entry] : m_sessions)
        entry.tunnel->Release();
    for (auto& [key, process] : m_processes)
        CloseFd(process.pidfd);
    CloseFd(m_watch);
}

void SessionTable::SetLimits(const SessionLimits& limits)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A limit of 0 becomes 1. Lowering a limit ends nothing by itself; the next Add makes the
    // room.
    m_limits.perProcess = std::max<size_t>(1, limits.perProcess);
    m_limits.inAll = std::max<size_t>(1, limits.inAll);
}

SessionLimits SessionTable::Limits()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_limits;
}

void SessionTable::Release(Ended& ended)
{
    // A tunnel may run its own clean-up: never under the table's lock.
    for (ITunnel* tunnel : ended)
        tunnel->Release();
    ended.clear();
}

// Each reference dropped here is the extra one Gone took, which keeps the tunnel alive even if its
// last connection leaves in between.
void SessionTable::Disconnect(Ended& orphaned)
{
    for (ITunnel* tunnel : orphaned) {
        tunnel->Disconnect();
        tunnel->Release();
    }
    orphaned.clear();
}

// The key of running process `pid`, watched from now on; 0 when it cannot be
// watched (it has ended, or no descriptor is left).
uint64_t SessionTable::Watch(uint32_t pid, Ended& ended, Ended& orphaned)
{
    if (pid == 0)
        return 0;
    auto running = m_running.find(pid);
    if (running != m_running.end()) {
        // The system may have given the pid to a new process. If the recorded one has ended, it is
        // retired first and the newcomer gets its own key.
        uint64_t key = running->second;
        if (!Exited(m_processes.at(key).pidfd))
            return key;
        Gone(key, ended, orphaned);
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0)
        return 0;
    uint64_t key = m_nextKey++;
    epoll_event watch {};
    watch.events = EPOLLIN;
    watch.data.u64 = key;
    // A process that ends after this check is still reported, because its pidfd is in the epoll
    // set by then.
    if (Exited(pidfd) || epoll_ctl(m_watch, EPOLL_CTL_ADD, pidfd, &watch) != 0) {
        CloseFd(pidfd);
        return 0;
    }
    m_processes.emplace(key, Process {pid, pidfd, 0, {}});
    m_running[pid] = key;
    return key;
}

// Process `key` has ended: its waiting sessions end, the held ones with
// their last connection.
void SessionTable::Gone(uint64_t key, Ended& ended, Ended& orphaned)
{
    // An event can arrive after Watch has already retired the process. Keys are not reused, so a
    // late one finds either nothing or a closed pidfd, and is ignored.
    auto it = m_processes.find(key);
    if (it == m_processes.end() || it->second.pidfd < 0)
        return;
    Process& process = it->second;
    CloseFd(process.pidfd);
    process.pidfd = -1;
    auto running = m_running.find(process.pid);
    if (running != m_running.end() && running->second == key)
        m_running.erase(running);
    // Ending the last session forgets the process.
    process.sessions += 1;
    // With two waiting sessions the raised count goes 3, 2, 1, so End cannot erase the process
    // while this loop still uses it. The last decrement then lets Unwatch do so, unless held
    // sessions remain.
    while (!process.waiting.empty())
        End(process.waiting.front(), ended);
    process.sessions -= 1;
    for (auto& [id, entry] : m_sessions) {
        if (entry.process == key && entry.holders > 0) {
            entry.tunnel->AddRef();
            orphaned.push_back(entry.tunnel);
        }
    }
    Unwatch(key);
}

// Forgets process `key` once no session is its.
void SessionTable::Unwatch(uint64_t key)
{
    auto it = m_processes.find(key);
    if (it == m_processes.end() || it->second.sessions > 0)
        return;
    if (it->second.pidfd >= 0) {
        CloseFd(it->second.pidfd);
        auto running = m_running.find(it->second.pid);
        if (running != m_running.end() && running->second == key)
            m_running.erase(running);
    }
    m_processes.erase(it);
}

void SessionTable::StopWaiting(Entry& entry)
{
    if (!entry.waiting)
        return;
    m_waiting.erase(entry.inAll);
    auto process = m_processes.find(entry.process);
    if (process != m_processes.end())
        process->second.waiting.erase(entry.inProcess);
    entry.waiting = false;
}

// The id is taken by value because callers pass the front of a waiting list, whose node
// StopWaiting erases. The table's own reference moves into `ended`.
void SessionTable::End(uint32_t id, Ended& ended)
{
    auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return;
    Entry& entry = it->second;
    StopWaiting(entry);
    uint64_t key = entry.process;
    ended.push_back(entry.tunnel);
    m_sessions.erase(it);
    auto process = m_processes.find(key);
    if (process != m_processes.end()) {
        process->second.sessions -= 1;
        Unwatch(key);
    }
}

HRESULT SessionTable::Add(ITunnel* tunnel, uint32_t pid, uint32_t* id, bool* ofProcess)
{
    if (tunnel == nullptr || id == nullptr)
        return E_INVALIDARG;
    Ended ended;
    Ended orphaned;
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        uint64_t key = Watch(pid, ended, orphaned);
        // Counted before room is made, so that the process stays known.
        Process* process = key ? &m_processes.at(key) : nullptr;
        if (process)
            process->sessions += 1;
        // With a limit of 64 and 64 sessions, the newcomer makes 65; ending one waiting session
        // brings it to 64 and stops the loop. If none waits, 65 remains and the session is
        // refused.
        while (process && process->sessions > m_limits.perProcess && !process->waiting.empty())
            End(process->waiting.front(), ended);
        // The newcomer is not in m_sessions yet, hence >= here where the process count uses >.
        while (m_sessions.size() >= m_limits.inAll && !m_waiting.empty())
            End(m_waiting.front(), ended);
        const bool processFull = process && process->sessions > m_limits.perProcess;
        if (ofProcess)
            *ofProcess = processFull;
        if (processFull || m_sessions.size() >= m_limits.inAll)
            hr = S_FALSE;
        if (hr == S_OK) {
            uint32_t candidate = RandomId();
            while (m_sessions.count(candidate))
                candidate = RandomId();
            tunnel->AddRef();
            m_sessions.emplace(candidate, Entry {tunnel, 1, key, true, false, {}, {}});
            *id = candidate;
        } else if (process) {
            process->sessions -= 1;
            Unwatch(key);
        }
    }
    Release(ended);
    Disconnect(orphaned);
    return hr;
}

HRESULT SessionTable::Join(uint32_t id, ITunnel** tunnel)
{
    *tunnel = nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_sessions.find(id);
    // A session made before Close stays in the table while held, but can no longer be joined.
    if (id == 0 || it == m_sessions.end() || !it->second.current)
        return S_FALSE;
    StopWaiting(it->second);
    ++it->second.holders;
    it->second.tunnel->AddRef();
    *tunnel = it->second.tunnel;
    return S_OK;
}

void SessionTable::Leave(uint32_t id)
{
    Ended ended;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_sessions.find(id);
        // The test for zero holders comes before the decrement, so a surplus Leave cannot wrap the
        // unsigned count.
        if (it == m_sessions.end() || it->second.holders == 0 || --it->second.holders > 0)
            return;
        Entry& entry = it->second;
        auto process = m_processes.find(entry.process);
        // The pidfd is polled again because the process may have ended before EndExited ran. Key 0
        // has no process entry, so such a session ends here.
        if (m_keep && entry.current && process != m_processes.end() && !Exited(process->second.pidfd)) {
            entry.waiting = true;
            entry.inAll = m_waiting.insert(m_waiting.end(), id);
            entry.inProcess = process->second.waiting.insert(process->second.waiting.end(), id);
        } else {
            End(id, ended);
        }
    }
    Release(ended);
}

void SessionTable::EndExited()
{
    epoll_event events[32];
    // Takes at most 32 ended processes a call. The watch is level-triggered, so the others keep
    // the descriptor readable for the next call; an error gives -1 and skips the loop.
    int count = epoll_wait(m_watch, events, 32, 0);
    Ended ended;
    Ended orphaned;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (int i = 0; i < count; ++i)
            Gone(events[i].data.u64, ended, orphaned);
    }
    Release(ended);
    Disconnect(orphaned);
}

void SessionTable::Close()
{
    Ended ended;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_keep = false;
        // Clearing the mark on held sessions keeps a later Open from letting them wait or be
        // joined again.
        for (auto& [id, entry] : m_sessions)
            entry.current = false;
        while (!m_waiting.empty())
            End(m_waiting.front(), ended);
    }
    Release(ended);
}

void SessionTable::Open()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_keep = true;
}

size_t SessionTable::Count()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sessions.size();
}

}  // namespace ZELK::PSESVC::COMSOCK
