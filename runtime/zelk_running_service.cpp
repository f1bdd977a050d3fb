#include "zelk_running_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zelk_data_folder.h"
#include "zelk_fd.h"
#include "zelk_foreground.h"
#include "zelk_headless.h"
#include "zelk_private_files.h"
#include "zelk_socket_name.h"

namespace {

// How long a reader waits for the record of a claim just taken, which its
// holder writes right after it took the lock.
constexpr auto kRecordPatience = std::chrono::seconds(1);
constexpr auto kRecordPause = std::chrono::milliseconds(10);
// A record holds a process id, a socket path and the stop's mark; anything
// longer is not one.
constexpr size_t kMaxRecord = 256;
constexpr char kStoppingLine[] = "stopping\n";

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
    const size_t slash = folder.rfind('/');
    ZELK_PathFault fault = ZELK_PathFault::None;
    const std::string untrusted =
        ZELK_UntrustedFolderOnPath(slash == 0 ? "/" : folder.substr(0, slash), geteuid(), &fault);
    if (!untrusted.empty()) {
        *why = "the user data folder " + folder + " is reached through " + untrusted + ", "
               + ZELK_UntrustedWhy(untrusted, geteuid(), fault);
        return -1;
    }
    if (make && !ZELK_MakePrivateFolders(folder, folder)) {
        *why = ErrnoText("the user data folder " + folder + " cannot be made");
        return -1;
    }
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

// The record of the claim file `fd`: "<pid>\n<socket>\n", followed by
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
    if (socket[0] == '/' && lineEnd != nullptr)
        record.socket.assign(socket, lineEnd);
    record.stopping = lineEnd != nullptr && std::strcmp(lineEnd + 1, kStoppingLine) == 0;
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
// *self when this process does.
HRESULT HolderOf(int fd, ZELK_RunningService* running, bool* self)
{
    *running = ZELK_RunningService();
    *self = false;
    ZELK_RunningService record = ReadRecord(fd);
    const pid_t holder = LockHolder(fd);
    if (holder == 0) {
        if (record.pid != getpid())
            return S_FALSE;
        *self = true;
        *running = record;
        return S_OK;
    }
    // A holder out of sight is taken at its record's word.
    const pid_t awaited = holder > 0 ? holder : record.pid;
    const auto bound = std::chrono::steady_clock::now() + kRecordPatience;
    while (record.pid != awaited && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(kRecordPause);
        record = ReadRecord(fd);
    }
    if (record.pid == awaited && awaited > 0)
        *running = record;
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

}  // namespace

HRESULT ZELK_ServiceClaim::Take(const std::string& socket, ZELK_RunningService* running, std::string* why)
{
    *running = ZELK_RunningService();
    if (m_file.get() >= 0)
        return S_OK;
    bool missing = false;
    Fd folder {OpenDataFolder(true, why, &missing)};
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
            const HRESULT held = HolderOf(file.get(), running, &self);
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
        // The whole-file lock keeps out every other taker, this process's
        // too; the record lock beside it names the holder to whoever asks
        // the kernel. It comes after the record: a reader of this process
        // in between then knows the holder for itself.
        const std::string record = std::to_string(getpid()) + "\n" + socket + "\n";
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

ZELK_ServiceClaim::~ZELK_ServiceClaim()
{
    // An empty record names no one: this process, should it read the file
    // again, does not take itself for its holder.
    if (m_file.get() >= 0)
        (void)!ftruncate(m_file.get(), 0);
}

HRESULT ZELK_ServiceClaim::Publish(const std::string& socket)
{
    if (m_file.get() < 0)
        return E_FAIL;
    const std::string record = std::to_string(getpid()) + "\n" + socket + "\n";
    // Readers take a record cut short as one without a socket.
    if (pwrite(m_file.get(), record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())
        || ftruncate(m_file.get(), static_cast<off_t>(record.size())) != 0)
        return E_FAIL;
    m_recordLength = record.size();
    return S_OK;
}

void ZELK_ServiceClaim::MarkStopping()
{
    // A reader that meets the mark half-written takes the service as running.
    if (m_file.get() >= 0)
        (void)!pwrite(m_file.get(), kStoppingLine, sizeof kStoppingLine - 1, static_cast<off_t>(m_recordLength));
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
    const HRESULT held = HolderOf(fd, running, &self);
    if (self && kept < 0)
        KeepOpen(std::move(file));
    return held;
}

int ZELK_TakeStartLock()
{
    std::string why;
    bool missing = false;
    Fd folder {OpenDataFolder(true, &why, &missing)};
    if (folder.get() < 0) {
        errno = EACCES;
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

// A headless service has no window or menu to look for; a minimised profile
// window is what a user looks for otherwise, where there may be neither a
// tray nor a task bar. Ctrl+C is named only for a service in the foreground
// of its terminal, where it reaches it.
std::string ZELK_HowToReachService(pid_t pid)
{
    const std::string id = pid > 0 ? std::to_string(pid) : std::string();
    if (pid > 0 && ZELK_ProcessIsHeadless(pid))
        return " without windows (process id " + id + "); use that one, or stop it first with "
               + (ZELK_InForegroundOfTerminal(pid) ? "Ctrl+C where it runs or " : "") + "\"kill " + id + "\"";
    return "; use that one, or stop it before starting another; a minimised profile window of it comes back from "
           "the window manager's window list (openbox: a middle click on the desktop), or when it is stopped (kill "
           "its KestrinClient process"
           + (id.empty() ? std::string() : ", process id " + id) + ") and started again";
}
