#include "zelk_running_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qev_fork.h"
#include "qev_keystore_watch.h"
#include "zelk_data_folder.h"
#include "zelk_fd.h"
#include "zelk_foreground.h"
#include "zelk_headless.h"
#include "zelk_private_files.h"
#include "zelk_proc_stat.h"
#include "zelk_refusal.h"
#include "zelk_sock_diag.h"
#include "zelk_socket_name.h"
#include "zelk_trace.h"

namespace {

// How long a reader waits for the record of a claim just taken, which its
// holder writes right after it took the lock.
constexpr auto kRecordPatience = std::chrono::seconds(1);
constexpr auto kRecordPause = std::chrono::milliseconds(10);
// How often the full queue of this user's own listener is tried again.
constexpr auto kFullQueuePause = std::chrono::milliseconds(10);
// A record holds a process id, a socket path and the stop's mark; anything
// longer is not one.
constexpr size_t kMaxRecord = 256;
constexpr char kStoppingLine[] = "stopping\n";
constexpr char kGivesWayLine[] = "gives way\n";
// How long a start with windows waits for the end of a service that gives
// way, and how many of them, one after another, it waits for.
constexpr int kGiveWayPatienceMs = 60 * 1000;
constexpr int kGiveWayRounds = 3;
// The value of the stop signal that asks a service to give way.
constexpr int kGiveWayValue = 0x4b475759;
// How often a wait for a service's end looks whether this one stops.
constexpr int kStopLookMs = 100;

using kestrin::runtime::Fd;

std::string ErrnoText(const std::string& what)
{
    return what + " (" + std::strerror(errno) + ")";
}

// The user data folder, open and judged as the key store's: no folder above
// it that a user other than root and this one can change, and itself this
// user's, private and no link. With `make` the missing folders are made
// first. -1 with the reason in *why; *missing when it is not there.
int OpenDataFolder(bool make, std::string* why, bool* missing)
{
    *missing = false;
    const std::string folder = ZELK_DataFolder();
    if (folder.empty()) {
        *why = "this user has no home folder";
        return -1;
    }
    // The folder above, judged whole, is held: the data folder is made and
    // opened in it, never by its path again.
    const size_t slash = folder.rfind('/');
    const std::string name = folder.substr(slash + 1);
    std::string untrusted;
    ZELK_PathFault fault = ZELK_PathFault::None;
    const Fd above(
        ZELK_HoldJudgedFolder(slash == 0 ? "/" : folder.substr(0, slash), std::string(), make, &untrusted, &fault));
    if (!untrusted.empty()) {
        *why = "the user data folder " + folder + " is reached through " + untrusted + ", "
               + ZELK_UntrustedWhy(untrusted, geteuid(), fault);
        return -1;
    }
    const bool made = make && above.get() >= 0 && mkdirat(above.get(), name.c_str(), ZELK_PRIVATE_FOLDER_MODE) == 0;
    // 0700 whatever the umask; one found wider is narrowed.
    if ((make && !made && (above.get() < 0 || errno != EEXIST))
        || (made && fchmodat(above.get(), name.c_str(), ZELK_PRIVATE_FOLDER_MODE, 0) != 0)) {
        *why = ErrnoText("the user data folder " + folder + " cannot be made");
        return -1;
    }
    const int fd =
        above.get() < 0 ? -1 : openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && make && !ZELK_NarrowOpen(fd, ZELK_PRIVATE_FOLDER_MODE)) {
        close(fd);
        *why = ErrnoText("the user data folder " + folder + " cannot be made");
        return -1;
    }
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 077) == 0)
        return fd;
    *missing = fd < 0 && errno == ENOENT;
    *why = "the user data folder " + folder + " is not a private folder of this user";
    if (fd >= 0)
        close(fd);
    return -1;
}

// Whether the open `fd` is a private file of this user.
bool PrivateFile(int fd, struct stat* info)
{
    return fstat(fd, info) == 0 && S_ISREG(info->st_mode) && info->st_uid == geteuid() && (info->st_mode & 077) == 0;
}

// The record of the claim file `fd`: "<pid>\n<socket>\n", "gives way\n"
// for a service a client program started where no display was, followed by
// "stopping\n" once its service stops.
ZELK_RunningService ReadRecord(int fd)
{
    ZELK_RunningService record;
    char text[kMaxRecord + 1] = {};
    const ssize_t length = pread(fd, text, kMaxRecord, 0);
    if (length <= 0)
        return record;
    text[length] = '\0';
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\n' || pid <= 0 || pid > INT32_MAX)
        return record;
    record.pid = static_cast<pid_t>(pid);
    const char* socket = end + 1;
    const char* lineEnd = std::strchr(socket, '\n');
    if (lineEnd == nullptr)
        return record;
    if (socket[0] == '/')
        record.socket.assign(socket, lineEnd);
    const char* rest = lineEnd + 1;
    record.givesWay = std::strncmp(rest, kGivesWayLine, sizeof kGivesWayLine - 1) == 0;
    if (record.givesWay)
        rest += sizeof kGivesWayLine - 1;
    record.stopping = std::strcmp(rest, kStoppingLine) == 0;
    return record;
}

// Whether the descriptor `fd` of a process (`pid`: its /proc entry, open)
// holds a whole-file lock, as its fdinfo lists the locks on its file.
bool HoldsFlock(int pid, const char* fd)
{
    const std::string name = std::string("fdinfo/") + fd;
    Fd info {openat(pid, name.c_str(), O_RDONLY | O_CLOEXEC)};
    FILE* lines = info.get() >= 0 ? fdopen(info.get(), "re") : nullptr;
    if (lines == nullptr)
        return false;
    info.release();
    bool holds = false;
    char line[256];
    while (!holds && std::fgets(line, sizeof line, lines) != nullptr)
        holds = std::strncmp(line, "lock:", 5) == 0 && std::strstr(line, " FLOCK ") != nullptr;
    std::fclose(lines);
    return holds;
}

// Whether a descriptor of the process whose /proc entry is open as
// `process` carries a whole-file lock on `file`.
bool ProcessHoldsFlock(int process, const struct stat& file)
{
    Fd fds {openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    DIR* open = fds.get() >= 0 ? fdopendir(fds.get()) : nullptr;
    if (open == nullptr)
        return false;
    fds.release();
    bool holds = false;
    while (!holds)
        if (const dirent* fd = readdir(open)) {
            struct stat named {};
            holds = fd->d_name[0] != '.' && fstatat(dirfd(open), fd->d_name, &named, 0) == 0
                    && named.st_dev == file.st_dev && named.st_ino == file.st_ino && HoldsFlock(process, fd->d_name);
        } else {
            break;
        }
    closedir(open);
    return holds;
}

// Descriptors of claim files that this process holds the lock of, opened
// again by a reader here: the record lock is the process's, and the close
// of any descriptor of the file would end it. Each is kept instead, and is
// used again by the next reader of the same file.
std::mutex s_keptLock;
ZELK_ForkHandled s_keptLockForked(s_keptLock);
std::vector<Fd> s_kept;

void KeepOpen(Fd file)
{
    std::lock_guard<std::mutex> lock(s_keptLock);
    s_kept.push_back(std::move(file));
}

// A kept descriptor of the file `named` describes, or -1.
int KeptDescriptor(const struct stat& named)
{
    std::lock_guard<std::mutex> lock(s_keptLock);
    for (const Fd& kept : s_kept) {
        struct stat info {};
        if (fstat(kept.get(), &info) == 0 && info.st_dev == named.st_dev && info.st_ino == named.st_ino)
            return kept.get();
    }
    return -1;
}

// The process whose write lock covers the file `fd` is open on, as the
// kernel tells it in one call; 0 when none (or only this process: its own
// lock conflicts with nothing of its own), -1 when the holder is out of
// sight (another process id namespace).
pid_t LockHolder(int fd)
{
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
        return 0;
    return probe.l_pid > 0 ? probe.l_pid : -1;
}

// The service that holds the claim file `fd`: its process id as the kernel
// tells its lock, and its socket once its record is written. The kernel
// does not tell this process its own lock: the record tells it, since the
// holder empties it when it lets go. S_FALSE when no process holds it;
// *self when this process does. Where the caller found the whole-file lock
// taken (`locked`) and no record lock comes, the processes that hold it are
// named in running->holders: a program that is not Kestrin.
HRESULT HolderOf(int fd, const struct stat& info, bool locked, ZELK_RunningService* running, bool* self)
{
    *running = ZELK_RunningService();
    *self = false;
    ZELK_RunningService record = ReadRecord(fd);
    const pid_t holder = LockHolder(fd);
    if (holder == 0 && record.pid == getpid()) {
        *self = true;
        *running = record;
        running->recorded = true;
        return S_OK;
    }
    if (holder == 0) {
        if (!locked)
            return S_FALSE;
        // The whole-file lock is held, and a start sets its record lock
        // right after it. Where none comes, the file is locked by a program
        // that is not Kestrin, and only a look at every process names it.
        const auto bound = std::chrono::steady_clock::now() + kRecordPatience;
        pid_t later = 0;
        while (later == 0 && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(kRecordPause);
            later = LockHolder(fd);
        }
        if (later == 0) {
            running->holders = ZELK_FlockHolders(info);
            running->pid = running->holders.empty() ? 0 : running->holders.front();
            return running->holders.empty() ? S_FALSE : S_OK;
        }
        return HolderOf(fd, info, false, running, self);
    }
    // A holder out of sight is taken at its record's word.
    const pid_t awaited = holder > 0 ? holder : record.pid;
    const auto bound = std::chrono::steady_clock::now() + kRecordPatience;
    while (record.pid != awaited && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(kRecordPause);
        // A holder that lets go empties its record first: one whose lock
        // went since holds nothing, and the claim is judged anew.
        if (LockHolder(fd) != holder)
            return HolderOf(fd, info, false, running, self);
        record = ReadRecord(fd);
    }
    if (record.pid == awaited && awaited > 0) {
        *running = record;
        running->recorded = true;
    }
    running->pid = awaited > 0 ? awaited : 0;
    return S_OK;
}

// The NUL-separated entries of /proc/<pid>/<what> (its arguments or its
// environment), at most 1 MiB of them; false when the file cannot be read.
bool ReadProcessEntries(pid_t pid, const char* what, std::vector<std::string>* entries)
{
    constexpr size_t kMaxEntries = 1 << 20;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/%s", static_cast<int>(pid), what);
    FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return false;
    std::string all;
    char chunk[4096];
    size_t n = 0;
    while (all.size() < kMaxEntries && (n = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        all.append(chunk, n);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    for (size_t start = 0; ok && start < all.size();) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        entries->emplace_back(all, start, end - start);
        start = end + 1;
    }
    return ok && !all.empty();
}

// Of two services that claim one store, neither started by a client program
// where no display was, the one that came later gives way: a start that met
// the other's claim would have been refused, and the older one keeps the
// clients and the sessions it serves. Whether process `other` (held by a
// pidfd) started after this one; a tie goes to the lower process id.
bool StartedAfterThisOne(pid_t other)
{
    const unsigned long long mine = ZELK_ProcessStartTicks(getpid());
    const unsigned long long theirs = ZELK_ProcessStartTicks(other);
    if (mine == 0 || theirs == 0)
        return false;
    return theirs > mine || (theirs == mine && other > getpid());
}

}  // namespace

ZELK_ServiceClaim::~ZELK_ServiceClaim()
{
    StopFollowing();
    // An empty record names no one: this process, should it read the file
    // again, does not take itself for its holder.
    std::lock_guard lock(m_mutex);
    if (m_file.get() >= 0)
        (void)!ftruncate(m_file.get(), 0);
}

void ZELK_ServiceClaim::StopFollowing()
{
    std::vector<std::pair<std::string, void*>> watched;
    {
        std::lock_guard lock(m_watchLock);
        m_leaving = true;
        watched.swap(m_watched);
    }
    // Each leave waits for a call of its watch's thread that may be here.
    for (const auto& entry : watched)
        m_watches->leave(entry.second);
}

HRESULT ZELK_ServiceClaim::Take(const std::string& socket, ZELK_RunningService* running, std::string* why)
{
    m_socket = socket;
    return TakeIn(true, running, why);
}

std::string ZELK_ServiceClaim::Record() const
{
    return std::to_string(getpid()) + "\n" + m_socket + "\n" + (m_givesWay ? kGivesWayLine : "");
}

HRESULT ZELK_ServiceClaim::TakeIn(bool make, ZELK_RunningService* running, std::string* why)
{
    *running = ZELK_RunningService();
    if (m_file.get() >= 0)
        return S_OK;
    // Nothing of the user's is made while a service of this user runs: its
    // data home is away, and the user may be about to move it back.
    const ZELK_NamedService onName = make ? ZELK_ServiceOnName() : ZELK_NamedService();
    const bool another = onName.runs && onName.pid != getpid();
    bool missing = false;
    Fd folder {OpenDataFolder(make && !another, why, &missing)};
    if (folder.get() < 0 && another) {
        running->pid = onName.pid;
        running->socket = onName.name.empty() ? ZELK_ServiceName() : onName.name;
        running->recorded = true;
        return S_FALSE;
    }
    if (folder.get() < 0)
        return E_ACCESSDENIED;
    // A file removed or replaced between its open and its lock is taken again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Fd file {openat(folder.get(), ZELK_SERVICE_CLAIM_FILE,
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, ZELK_PRIVATE_FILE_MODE)};
        struct stat info {};
        if (file.get() < 0 || !ZELK_NarrowOpen(file.get(), ZELK_PRIVATE_FILE_MODE) || !PrivateFile(file.get(), &info)) {
            *why = ZELK_DataFolder() + "/" + ZELK_SERVICE_CLAIM_FILE + " is not a private file of this user";
            return E_ACCESSDENIED;
        }
        if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                *why = ErrnoText(ZELK_DataFolder() + "/" + ZELK_SERVICE_CLAIM_FILE + " cannot be locked");
                return E_ACCESSDENIED;
            }
            bool self = false;
            const HRESULT held = HolderOf(file.get(), info, true, running, &self);
            if (self)
                KeepOpen(std::move(file));
            if (held == S_OK)
                return S_FALSE;
            continue;
        }
        struct stat named {};
        if (fstatat(folder.get(), ZELK_SERVICE_CLAIM_FILE, &named, AT_SYMLINK_NOFOLLOW) != 0
            || named.st_dev != info.st_dev || named.st_ino != info.st_ino)
            continue;
        // A holder that lets go empties its record first: one still there
        // names a service that ended without its stop (killed, or crashed).
        if (make)
            m_recordLeft = ReadRecord(file.get()).pid > 0;
        // The whole-file lock keeps out every other taker, this process's
        // too; the record lock beside it names the holder to whoever asks
        // the kernel. It comes after the record: a reader of this process
        // in between then knows the holder for itself.
        const std::string record = Record();
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (ftruncate(file.get(), 0) != 0
            || pwrite(file.get(), record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())
            || fcntl(file.get(), F_SETLK, &whole) != 0) {
            *why = ErrnoText(ZELK_DataFolder() + "/" + ZELK_SERVICE_CLAIM_FILE + " cannot be written");
            return E_ACCESSDENIED;
        }
        m_file = std::move(file);
        m_recordLength = record.size();
        return S_OK;
    }
    *why = ZELK_DataFolder() + "/" + ZELK_SERVICE_CLAIM_FILE + " was replaced while it was taken, again and again";
    return E_ACCESSDENIED;
}

bool ZELK_ServiceClaim::Join(const std::string& path, void (*changed)(void* claim), bool tell)
{
    std::lock_guard lock(m_watchLock);
    if (m_leaving || m_watches == nullptr)
        return false;
    for (const auto& watched : m_watched)
        if (watched.first == path)
            return true;
    const SEC_KEYSTORE_LISTENER listener {this, [](void*) {}, changed};
    const size_t slash = path.rfind('/');
    void* joined = nullptr;
    if (slash == 0 || slash == std::string::npos
        || FAILED(m_watches->join(path.c_str(), path.substr(0, slash).c_str(), path.c_str() + slash + 1, &listener,
                                  &joined))) {
        SECTRACE_FormatLn(nullptr, 1, "the claim of the key store cannot follow %s", path.c_str());
        return false;
    }
    m_watched.emplace_back(path, joined);
    // A change between the socket's making and this join went unseen: the
    // watch's thread tells every listener of the path once, in the order
    // they joined, the socket module's (which makes the socket again where
    // it went) before this claim's.
    if (tell)
        m_watches->followed(joined, 1);
    return true;
}

void ZELK_ServiceClaim::FollowTheStore()
{
    if (m_file.get() < 0 || ZELK_ProcessKeyStoreWatches == nullptr)
        return;
    {
        std::lock_guard lock(m_watchLock);
        if (m_watches != nullptr)
            return;
        m_watches = ZELK_ProcessKeyStoreWatches();
    }
    // The claim file's path: its folder moved, removed or replaced (as the
    // store's is, at the same moment), or the file itself removed.
    if (Join(ZELK_DataFolder() + "/" + ZELK_SERVICE_CLAIM_FILE,
             [](void* claim) { static_cast<ZELK_ServiceClaim*>(claim)->TakeAgain(); }))
        // A folder put in place before the watch began.
        TakeAgain();
    std::string socket;
    {
        std::lock_guard lock(m_mutex);
        socket = m_socket;
    }
    if (!socket.empty())
        Join(
            socket, [](void* claim) { static_cast<ZELK_ServiceClaim*>(claim)->FollowTheSocket(); }, true);
}

void ZELK_ServiceClaim::FollowTheSocket()
{
    std::string socket;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        // The socket module made the socket again before this call: its
        // watch of the same path was joined first.
        socket = ZELK_ListeningSocketPath();
        if (socket.empty() || socket == m_socket)
            return;
        m_socket = socket;
        if (FAILED(WriteRecord()))
            SECTRACE_FormatLn(nullptr, 1, "the claim of the key store cannot name the socket %s", socket.c_str());
        else
            SECTRACE_FormatLn(nullptr, 2, "the claim of the key store names the socket %s", socket.c_str());
    }
    Join(
        socket, [](void* claim) { static_cast<ZELK_ServiceClaim*>(claim)->FollowTheSocket(); }, true);
}

void ZELK_ServiceClaim::TakeAgain()
{
    for (int round = 0; round < kGiveWayRounds; ++round) {
        ZELK_RunningService running;
        if (TakeAgainOnce(&running) != S_FALSE || !running.recorded || running.pid <= 0 || running.pid == getpid())
            return;
        const std::string store = ZELK_DataFolder();
        Fd process {static_cast<int>(syscall(SYS_pidfd_open, running.pid, 0))};
        ZELK_RunningService holder;
        // Asked again now that the process is held: the one judged and
        // stopped is the claim's holder, not one that took its id since.
        if (process.get() < 0 || ZELK_FindRunningService(&holder) != S_OK || holder.pid != running.pid)
            continue;
        // Two services on one store would each enrol into it and clean it
        // up, and each serve clients of its own: one of them gives way, in
        // order, as to a start with windows. A service that a client
        // program started where no display was gives way to the other;
        // between two alike, the one that came later does.
        const bool holderGivesWay = holder.givesWay || (!m_givesWay && StartedAfterThisOne(holder.pid));
        if (!holderGivesWay) {
            if (holder.stopping)
                return;
            SECTRACE_FormatLn(nullptr, 1,
                              "this service gives way to the service of process %d, which claimed the key store "
                              "now at %s",
                              static_cast<int>(holder.pid), store.c_str());
            ZELK_GiveWayItself();
            return;
        }
        SECTRACE_FormatLn(nullptr, 1,
                          "the service of process %d claimed the key store now at %s; it gives way to this one",
                          static_cast<int>(holder.pid), store.c_str());
        if (!holder.stopping && ZELK_AskToGiveWay(process.get()) != 0)
            return;
        // This service's own stop ends the wait.
        for (int waited = 0; waited < kGiveWayPatienceMs; waited += kStopLookMs) {
            pollfd ended {process.get(), POLLIN, 0};
            if (poll(&ended, 1, kStopLookMs) > 0)
                break;
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
        }
    }
}

HRESULT ZELK_ServiceClaim::TakeAgainOnce(ZELK_RunningService* running)
{
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return S_OK;
    std::string why;
    bool missing = false;
    Fd folder {OpenDataFolder(false, &why, &missing)};
    // A folder gone is not made again here: the user may be about to move
    // one in its place. Its coming is watched for.
    if (folder.get() < 0)
        return S_OK;
    struct stat held {};
    struct stat named {};
    if (m_file.get() >= 0 && fstat(m_file.get(), &held) == 0 && held.st_nlink > 0
        && fstatat(folder.get(), ZELK_SERVICE_CLAIM_FILE, &named, AT_SYMLINK_NOFOLLOW) == 0
        && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        return S_OK;
    // Asked first without writing: a take opens the file for writing, whose
    // close the watch tells, and would wake this again and again while
    // another service holds the claim.
    ZELK_RunningService holder;
    if (ZELK_FindRunningService(&holder) == S_OK && holder.recorded && holder.pid != getpid()) {
        *running = holder;
        if (std::exchange(m_saidHolder, holder.pid) != holder.pid)
            SECTRACE_FormatLn(nullptr, 1, "the key store now at %s is claimed by the service of process %d",
                              ZELK_DataFolder().c_str(), static_cast<int>(holder.pid));
        return S_FALSE;
    }
    Fd left = std::move(m_file);
    const HRESULT taken = TakeIn(false, running, &why);
    if (taken == S_OK) {
        SECTRACE_FormatLn(nullptr, 2, "the claim of the key store follows it to the folder now at %s",
                          ZELK_DataFolder().c_str());
        return S_OK;
    }
    // Kept: the one that holds the new folder's claim, or the reason it
    // cannot be had, is said.
    m_file = std::move(left);
    if (taken == S_FALSE && std::exchange(m_saidHolder, running->pid) != running->pid)
        SECTRACE_FormatLn(nullptr, 1, "the key store now at %s is claimed by the service of process %d",
                          ZELK_DataFolder().c_str(), static_cast<int>(running->pid));
    else if (taken != S_FALSE)
        SECTRACE_FormatLn(nullptr, 1, "the key store cannot be claimed again: %s", why.c_str());
    return taken;
}

HRESULT ZELK_ServiceClaim::Publish(const std::string& socket)
{
    std::lock_guard lock(m_mutex);
    m_socket = socket;
    return WriteRecord();
}

HRESULT ZELK_ServiceClaim::WriteRecord()
{
    if (m_file.get() < 0)
        return E_FAIL;
    const std::string record = Record();
    // Readers take a record cut short as one without a socket.
    if (pwrite(m_file.get(), record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())
        || ftruncate(m_file.get(), static_cast<off_t>(record.size())) != 0)
        return E_FAIL;
    m_recordLength = record.size();
    return S_OK;
}

void ZELK_ServiceClaim::MarkStopping()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // A reader that meets the mark half-written takes the service as running.
        if (m_file.get() >= 0)
            (void)!pwrite(m_file.get(), kStoppingLine, sizeof kStoppingLine - 1, static_cast<off_t>(m_recordLength));
    }
    // The watch lives in the crypto library, which the stop unloads.
    StopFollowing();
}

HRESULT ZELK_FindRunningService(ZELK_RunningService* running)
{
    *running = ZELK_RunningService();
    std::string why;
    bool missing = false;
    Fd folder {OpenDataFolder(false, &why, &missing)};
    if (folder.get() < 0)
        return missing ? S_FALSE : E_ACCESSDENIED;
    struct stat named {};
    if (fstatat(folder.get(), ZELK_SERVICE_CLAIM_FILE, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? S_FALSE : E_ACCESSDENIED;
    const int kept = KeptDescriptor(named);
    Fd file {kept >= 0 ? -1
                       : openat(folder.get(), ZELK_SERVICE_CLAIM_FILE,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    const int fd = kept >= 0 ? kept : file.get();
    if (fd < 0)
        return errno == ENOENT ? S_FALSE : E_ACCESSDENIED;
    struct stat info {};
    if (!PrivateFile(fd, &info))
        return E_ACCESSDENIED;
    bool self = false;
    const HRESULT held = HolderOf(fd, info, false, running, &self);
    if (self && kept < 0)
        KeepOpen(std::move(file));
    return held;
}

int ZELK_TakeStartLock()
{
    std::string why;
    bool missing = false;
    const bool runs = ZELK_ServiceOnName().runs;
    Fd folder {OpenDataFolder(!runs, &why, &missing)};
    if (folder.get() < 0) {
        errno = runs ? EEXIST : EACCES;
        return -1;
    }
    Fd file {openat(folder.get(), ZELK_START_LOCK_FILE,
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, ZELK_PRIVATE_FILE_MODE)};
    struct stat info {};
    if (file.get() < 0 || !PrivateFile(file.get(), &info)) {
        errno = EACCES;
        return -1;
    }
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return -1;
    return file.release();
}

bool ZELK_IsStartLock(int fd)
{
    std::string why;
    bool missing = false;
    Fd folder {OpenDataFolder(false, &why, &missing)};
    struct stat held {};
    struct stat named {};
    return folder.get() >= 0 && PrivateFile(fd, &held)
           && fstatat(folder.get(), ZELK_START_LOCK_FILE, &named, AT_SYMLINK_NOFOLLOW) == 0
           && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::vector<pid_t> ZELK_FlockHolders(const struct stat& file)
{
    std::vector<pid_t> holders;
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return holders;
    while (const dirent* process = readdir(processes)) {
        if (process->d_name[0] < '1' || process->d_name[0] > '9')
            continue;
        Fd pid {openat(dirfd(processes), process->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (pid.get() >= 0 && ProcessHoldsFlock(pid.get(), file))
            holders.push_back(static_cast<pid_t>(std::strtol(process->d_name, nullptr, 10)));
    }
    closedir(processes);
    return holders;
}

std::string ZELK_ListeningSocketPath()
{
    // The socket module chose the path, and the process's own descriptors
    // tell it (from the name it was bound at) without a second reckoning.
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return std::string();
    std::string path;
    while (dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds))
            continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        // One the socket module replaced is shut, its queue served.
        pollfd shut {static_cast<int>(fd), POLLRDHUP, 0};
        if (poll(&shut, 1, 0) > 0 && (shut.revents & (POLLRDHUP | POLLHUP)) != 0)
            continue;
        sockaddr_un address {};
        socklen_t length = sizeof address;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0
            || address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)
            || address.sun_path[0] == '\0')
            continue;
        path = ZELK_PublishedSocketName(
            std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path)), getpid());
        break;
    }
    closedir(fds);
    return path;
}

bool ZELK_ProcessIsHeadless(pid_t pid)
{
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    if (pid <= 0 || !ReadProcessEntries(pid, "cmdline", &arguments))
        return false;
    for (size_t i = 1; i < arguments.size(); ++i)
        if (ZELK_IsHeadlessOption(arguments[i].c_str()))
            return true;
    if (!ReadProcessEntries(pid, "environ", &environment))
        return false;
    const auto getenv = [&environment](const char* name) -> const char* {
        const size_t length = std::strlen(name);
        for (const std::string& entry : environment)
            if (entry.size() > length && entry.compare(0, length, name) == 0 && entry[length] == '=')
                return entry.c_str() + length + 1;
        return nullptr;
    };
    return !ZELK_NamesDisplay(getenv);
}

int ZELK_AskToGiveWay(int process)
{
    siginfo_t signal {};
    signal.si_signo = SIGTERM;
    signal.si_code = SI_QUEUE;
    signal.si_pid = getpid();
    signal.si_uid = getuid();
    signal.si_value.sival_int = kGiveWayValue;
    return static_cast<int>(syscall(SYS_pidfd_send_signal, process, SIGTERM, &signal, 0));
}

int ZELK_GiveWayItself()
{
    sigval value {};
    value.sival_int = kGiveWayValue;
    return sigqueue(getpid(), SIGTERM, value);
}

bool ZELK_StopGivesWay(const siginfo_t& signal)
{
    return signal.si_signo == SIGTERM && signal.si_code == SI_QUEUE && signal.si_value.sival_int == kGiveWayValue;
}

bool ZELK_SocketAnswers(const std::string& path)
{
    sockaddr_un address {};
    const socklen_t length = ZELK_UnixAddress(path, &address);
    if (length == 0)
        return false;
    const Fd probe {socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    return probe.get() >= 0
           && (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EAGAIN
               || errno == EINPROGRESS);
}

std::string ZELK_ServiceName()
{
    // FNV-1a: the path may be longer than a name has room for.
    uint64_t hash = 14695981039346656037ull;
    for (const char c : ZELK_DataFolder()) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char name[96];
    std::snprintf(name, sizeof name, "@org.kestrin.client.%u.%016llx", static_cast<unsigned>(geteuid()),
                  static_cast<unsigned long long>(hash));
    return name;
}

int ZELK_DialUnixNow(const sockaddr* address, socklen_t length)
{
    Fd fd {socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (fd.get() < 0)
        return -1;
    // A Unix-domain connect is made or refused at once; only a full queue
    // would be waited on, which the non-blocking socket refuses (EAGAIN).
    int rc = -1;
    do
        rc = connect(fd.get(), address, length);
    while (rc != 0 && errno == EINTR);
    const int flags = rc == 0 ? fcntl(fd.get(), F_GETFL) : -1;
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    return fd.release();
}

int ZELK_DialServiceName(std::chrono::steady_clock::time_point bound, ZELK_NamedService* found)
{
    *found = ZELK_NamedService();
    const std::string name = ZELK_ServiceName();
    const uid_t self = geteuid();
    std::vector<std::string> own;
    const bool told = ZELK_UnixNameListeners(name, [&](const std::string& listening, uid_t owner) {
        if (owner == self)
            own.push_back(listening);
        else if (listening == name)
            found->heldByOther = true;
        return false;
    });
    // Without the kernel's word only the name itself is tried, and a full
    // queue there is nobody's to wait for.
    if (!told)
        own = {name};
    found->runs = told && !own.empty();
    for (;;) {
        bool full = false;
        for (const std::string& candidate : own) {
            sockaddr_un address {};
            const socklen_t length = ZELK_UnixAddress(candidate, &address);
            Fd fd {length > 0 ? ZELK_DialUnixNow(reinterpret_cast<const sockaddr*>(&address), length) : -1};
            if (fd.get() < 0) {
                full = full || errno == EAGAIN;
                continue;
            }
            // Judged again on the connection itself: the listener the kernel
            // named may have gone and another taken its name since.
            ucred peer {};
            socklen_t size = sizeof peer;
            if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
                continue;
            if (peer.uid != self) {
                found->heldByOther = found->heldByOther || candidate == name;
                continue;
            }
            found->runs = true;
            found->pid = peer.pid;
            found->name = candidate;
            return fd.release();
        }
        if (full && !told)
            found->runs = true;
        if (!full || !told || std::chrono::steady_clock::now() >= bound)
            return -1;
        std::this_thread::sleep_for(kFullQueuePause);
    }
}

ZELK_NamedService ZELK_ServiceOnName()
{
    ZELK_NamedService found;
    const Fd fd {ZELK_DialServiceName(std::chrono::steady_clock::time_point {}, &found)};
    return found;
}

HRESULT ZELK_TakeOverFromAServiceThatGivesWay(pid_t* awaited)
{
    *awaited = 0;
    HRESULT hr = S_FALSE;
    for (int round = 0; round < kGiveWayRounds; ++round) {
        ZELK_RunningService running;
        if (ZELK_FindRunningService(&running) != S_OK || !running.recorded || !running.givesWay
            || running.pid == getpid())
            break;
        Fd process {static_cast<int>(syscall(SYS_pidfd_open, running.pid, 0))};
        if (process.get() < 0)
            continue;
        // Asked again now that the process is held: the one whose end is
        // awaited is the claim's holder, not one that took its id since.
        ZELK_RunningService holder;
        if (ZELK_FindRunningService(&holder) != S_OK || holder.pid != running.pid || !holder.givesWay)
            continue;
        SECTRACE_FormatLn(nullptr, 2,
                          "the service of process %d, which a client program started without a display, gives way "
                          "to this start",
                          static_cast<int>(running.pid));
        if (!holder.stopping && ZELK_AskToGiveWay(process.get()) != 0)
            break;
        // Said where the user waits, on standard error and on a desktop in a
        // box, once the wait is longer than a stop in order takes: a stuck
        // one takes the whole minute, and only SIGKILL ends a process that
        // cannot act on the stop signal.
        const std::string id = std::to_string(running.pid);
        const std::string line = std::string(program_invocation_short_name) + ": waiting for the Kestrin service of "
                                 + "process " + id + ", which a client program started without a display, to stop "
                                 + "for this start (at most a minute); if it does not, end it with \"kill -9 " + id
                                 + "\" and this start goes on";
        const HRESULT waited = ZELK_AwaitEndOfStop(process.get(), line.c_str(), kGiveWayPatienceMs);
        if (waited != S_OK) {
            SECTRACE_FormatLn(nullptr, 1, "the service of process %d has not ended%s", static_cast<int>(running.pid),
                              waited == E_ABORT ? "; the user stopped the wait" : "");
            *awaited = running.pid;
            return waited == E_ABORT ? E_ABORT : E_FAIL;
        }
        hr = S_OK;
    }
    return hr;
}

std::string ZELK_HoldingProcessesText(const std::vector<pid_t>& pids)
{
    std::string named = pids.size() == 1 ? "process " : "processes ";
    std::string ids;
    for (size_t i = 0; i < pids.size(); ++i) {
        // The program's own name, as ps shows it; it ends with a line break.
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pids[i]));
        std::string program;
        if (FILE* comm = std::fopen(path, "re")) {
            char text[64] = {};
            if (std::fgets(text, sizeof text, comm) != nullptr)
                program.assign(text, strcspn(text, "\n"));
            std::fclose(comm);
        }
        named += (i == 0                 ? ""
                  : i + 1 == pids.size() ? " and "
                                         : ", ")
                 + std::to_string(pids[i]) + " (" + (program.empty() ? std::string("gone meanwhile") : program) + ")";
        ids += (i == 0 ? "" : " ") + std::to_string(pids[i]);
    }
    return named + "; end " + (pids.size() == 1 ? "it" : "them") + " (\"kill " + ids + "\")";
}

std::string ZELK_ClaimHeldByAnotherProgram(const ZELK_RunningService& running)
{
    std::vector<pid_t> holders = running.holders;
    if (holders.empty() && running.pid > 0)
        holders.push_back(running.pid);
    return "\"" + ZELK_DataFolder() + "/" + ZELK_SERVICE_CLAIM_FILE + "\" is locked by "
           + (holders.size() > 1 ? "programs that are" : "a program that is") + " not Kestrin, "
           + ZELK_HoldingProcessesText(holders) + ", then start KestrinClient again";
}

// A headless service has no window or menu to look for: it is used as it
// is, or stopped. The desktop's shows its windows on its own display: the
// window manager's window list, where a minimised profile window is found
// without a tray or a task bar, is advised only to a start on that display;
// elsewhere (a session over ssh) the display is named. Ctrl+C is named only
// for a service in the foreground of its terminal, where it reaches it.
std::string ZELK_HowToReachService(pid_t pid)
{
    if (pid <= 0)
        return "; use that one, or stop its KestrinClient process before starting another";
    const std::string id = std::to_string(pid);
    const std::string stop = "stop it first with "
                             + std::string(ZELK_InForegroundOfTerminal(pid) ? "Ctrl+C where it runs or " : "")
                             + "\"kill " + id + "\"";
    if (ZELK_ProcessIsHeadless(pid))
        return " without windows (process id " + id + "); use that one, or " + stop;
    std::vector<std::string> environment;
    std::string where;
    bool here = false;
    if (ReadProcessEntries(pid, "environ", &environment)) {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
            const std::string prefix = std::string(name) + "=";
            for (const std::string& entry : environment) {
                if (where.empty() && entry.size() > prefix.size() && entry.starts_with(prefix)) {
                    const std::string value = entry.substr(prefix.size());
                    const char* ours = std::getenv(name);
                    here = ours != nullptr && value == ours;
                    where = std::string(*name == 'W' ? "Wayland display " : "display ") + value;
                }
            }
        }
    }
    const std::string desktops = ", the desktop's (process id " + id + ")";
    if (where.empty())
        return desktops + "; use that one, or " + stop;
    if (here)
        return desktops + ", with its windows on this " + where
               + "; use that one (its tray icon, or its profile window, which the window manager's window list "
                 "brings back), or "
               + stop;
    return desktops + ", with its windows on " + where + "; use that one there, or " + stop;
}
