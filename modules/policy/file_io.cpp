/*
 * Reads whole files, judges and holds folders, and replaces files so that a reader never meets a
 * half-written one. HeldFile::Open walks a path, keeps the reached folder open, and its Path()
 * then leads reads and saves through that descriptor instead of the original path. AtomicWrite and
 * RemoveStaleTemporaries both take their names from TemporaryPattern, so the cleanup recognises
 * what the writer leaves behind; change them together. AtomicWrite takes no lock itself, which is
 * left to callers through FileLock. A missing file or folder is reported as S_FALSE, which is no
 * failure code, so callers have to compare with S_OK before using a result.
 */
#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "qev_io.h"
#include "zelk_fd.h"
#include "zelk_holders.h"
#include "zelk_module.h"
#include "zelk_policy_files.h"
#include "zelk_private_files.h"

namespace kestrin::policy {

namespace {

// Callers pass errno before another call can overwrite it. Errors outside the two groups below
// collapse into E_FAIL, so the exact cause is lost here.
HRESULT FromErrno(int error)
{
    if (error == EACCES || error == EPERM || error == EROFS)
        return E_ACCESSDENIED;
    if (error == ENOMEM)
        return E_OUTOFMEMORY;
    return E_FAIL;
}

using runtime::Fd;

// A write may take fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes
// with 4 written, the next call offers the remaining 6. An interrupted call is repeated; on
// another error errno is left for the caller.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// "/x/y" gives "/x", "/y" gives "/" rather than an empty string, and a bare "y" gives ".".
std::string FolderOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The name mkostemp gives a temporary file of `name`: "." + name + "." and six
// letters or digits.
constexpr size_t kTemporarySuffix = 6;

std::string TemporaryPattern(const std::string& path, std::string* folder)
{
    *folder = FolderOf(path);
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    return "." + path.substr(path.find_last_of('/') + 1) + ".";
}

bool IsTemporaryOf(const char* entry, const std::string& prefix)
{
    size_t length = strlen(entry);
    // For "a.ini" the prefix is ".a.ini." with 7 characters, so only entries of 13 characters
    // pass. Testing the length first also keeps the comparison inside the entry.
    if (length != prefix.size() + kTemporarySuffix || prefix.compare(0, prefix.size(), entry, prefix.size()) != 0)
        return false;
    for (size_t i = prefix.size(); i < length; ++i) {
        // The cast matters: isalnum is undefined for a negative char, which a non-ASCII file name
        // can hold.
        if (!isalnum(static_cast<unsigned char>(entry[i])))
            return false;
    }
    return true;
}

API_COMMON* fptr__io = nullptr;
CLoadAPI OnDemand_Load_SEC_IO(nullptr, SEC_IO_API, &fptr__io);

}  // namespace

HRESULT ReadWholeFile(const std::string& path, std::string* out)
{
    API_COMMON* table = fptr__io;
    if (!table)
        return E_FAIL;
    AuxPtr<OctetString> bytes;
    HRESULT hr = ZELK_ApiCast<SEC_IO_TABLE>(table)->file2OctetString(path.c_str(), &bytes);
    if (hr == SEC_E_IO_NOT_FOUND)
        return S_FALSE;
    if (FAILED(hr))
        return hr == E_ACCESSDENIED || hr == E_OUTOFMEMORY ? hr : E_FAIL;
    if (!bytes || !bytes->data)
        return E_FAIL;
    // The copy may run out of memory; the exception is turned into a result code here, so this
    // allocation failure does not reach the caller as a throw.
    try {
        out->assign(reinterpret_cast<const char*>(bytes->data), static_cast<size_t>(bytes->length));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Looks at the path afresh after the failed read, so the answer describes the entry as it is now.
// A regular file within the size limit shows no cause of its own and ends as a plain read error.
unsigned WhyNotRead(const std::string& path, HRESULT read)
{
    if (read == E_ACCESSDENIED)
        return ZELK_POLICY_FILE_DENIED;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == EACCES ? ZELK_POLICY_FILE_DENIED : ZELK_POLICY_FILE_READ_ERROR;
    if (S_ISDIR(st.st_mode))
        return ZELK_POLICY_FILE_FOLDER;
    if (!S_ISREG(st.st_mode))
        return ZELK_POLICY_FILE_NOT_A_FILE;
    if (static_cast<uint64_t>(st.st_size) > SEC_IO_MAX_FILE_SIZE)
        return ZELK_POLICY_FILE_TOO_LARGE;
    return ZELK_POLICY_FILE_READ_ERROR;
}

namespace {

// Why the entry on the way to `path` (a file, or a folder) that
// ZELK_UntrustedFolderOnPath found with `fault` may not be trusted, and what
// to do.
std::string UntrustedReason(const std::string& path, const std::string& entry, ZELK_PathFault fault, bool aFile)
{
    return ZELK_UntrustedCause(path, entry, geteuid(), fault, aFile);
}

}  // namespace

std::string UntrustedOnPath(const std::string& path)
{
    ZELK_PathFault fault = ZELK_PathFault::None;
    const std::string entry = ZELK_UntrustedFolderOnPath(path, geteuid(), &fault);
    return entry.empty() ? entry : UntrustedReason(path, entry, fault, true);
}

HRESULT HoldFolder(const std::string& path, bool make, Fd* held, std::string* why)
{
    std::string untrusted;
    ZELK_PathFault fault = ZELK_PathFault::None;
    held->reset(ZELK_HoldJudgedFolder(path, make ? path : std::string(), make, &untrusted, &fault));
    if (held->get() >= 0)
        return S_OK;
    // A distrusted entry is reported before errno is consulted, since only this case can fill in
    // `why`.
    if (!untrusted.empty()) {
        *why = UntrustedReason(path, untrusted, fault, false);
        return E_ACCESSDENIED;
    }
    // With `make`, ENOENT is a real failure, because the folder should have been created.
    return errno == ENOENT && !make ? S_FALSE : FromErrno(errno);
}

void NarrowFileIn(int folder, const char* name, mode_t mode)
{
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO, and O_NOFOLLOW makes it fail
    // on a link. A file that cannot be opened is passed over silently.
    Fd file(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() >= 0)
        ZELK_NarrowOpen(file.get(), mode);
}

HeldFile::~HeldFile()
{
    Close();
}

void HeldFile::Close()
{
    if (m_folder >= 0)
        close(m_folder);
    m_folder = -1;
    m_name.clear();
}

std::string HeldFile::Path() const
{
    return ZELK_InFolder(m_folder, m_name);
}

HRESULT HeldFile::Open(const std::string& path, std::string* why)
{
    // Dropping the earlier folder first means that a failed Open leaves nothing held.
    Close();
    // One walk judges each entry on the way and finds the file: what it
    // reached is, from then on, only root's or this user's to change.
    std::string reached;
    ZELK_PathFault fault = ZELK_PathFault::None;
    const std::string entry = ZELK_UntrustedFolderOnPath(path, geteuid(), &fault, &reached);
    if (!entry.empty()) {
        *why = UntrustedReason(path, entry, fault, true);
        return E_ACCESSDENIED;
    }
    if (reached.empty())
        return S_FALSE;
    const std::string folder = FolderOf(reached);
    Fd held(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held.get() < 0)
        return errno == ENOENT ? S_FALSE : FromErrno(errno);
    struct stat opened {};
    struct stat named {};
    // O_NOFOLLOW guards just the last component of the folder's path. Comparing device and inode
    // of the open descriptor with what the path names now shows whether another folder took its
    // place.
    if (fstat(held.get(), &opened) != 0 || lstat(folder.c_str(), &named) != 0 || opened.st_dev != named.st_dev
        || opened.st_ino != named.st_ino) {
        *why = "its folder " + folder + " was replaced while it was opened";
        return E_ACCESSDENIED;
    }
    // The name is set while `held` still owns the descriptor, so a throwing allocation closes it
    // instead of leaking it.
    m_name = reached.substr(reached.find_last_of('/') + 1);
    m_folder = held.release();
    return S_OK;
}

HRESULT AtomicWrite(const std::string& path, const std::string& bytes, mode_t mode)
{
    std::string folder;
    std::string temp = TemporaryPattern(path, &folder);
    // The temporary file has to be in the target's folder, as rename cannot cross file systems.
    temp = folder + "/" + temp + std::string(kTemporarySuffix, 'X');
    Fd file(mkostemp(temp.data(), O_CLOEXEC));
    if (file.get() < 0)
        return FromErrno(errno);
    // fchmod sets `mode` exactly, unaffected by the umask. The fsync comes before the rename so
    // that the new name cannot reach the disk ahead of its content.
    bool written =
        fchmod(file.get(), mode) == 0 && WriteAll(file.get(), bytes.data(), bytes.size()) && fsync(file.get()) == 0;
    // Saved at once because close may overwrite errno. A failing close counts as the error only
    // when the steps before it succeeded.
    int error = errno;
    if (close(file.release()) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        if (written)
            error = errno;
        unlink(temp.c_str());
        return FromErrno(error);
    }
    // The rename itself reaches the disk only with the folder.
    Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        fsync(dir.get());
    return S_OK;
}

void RemoveStaleTemporaries(const std::string& path, int ageSeconds)
{
    std::string folder;
    std::string prefix = TemporaryPattern(path, &folder);
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    // With an age of 60 at time 1000 the limit is 940: a file changed at 939 is removed, one
    // changed at 940 stays.
    time_t limit = time(nullptr) - ageSeconds;
    int dirFd = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        if (!IsTemporaryOf(entry->d_name, prefix))
            continue;
        struct stat st;
        // Links are examined themselves, not their targets, so a link with a matching name is
        // skipped as not regular.
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_mtime >= limit)
            continue;
        unlinkat(dirFd, entry->d_name, 0);
    }
    closedir(dir);
}

FileLock::~FileLock()
{
    Unlock();
}

HRESULT FileLock::Lock(const std::string& path, bool exclusive)
{
    // Needed before locking again: flock treats two separate opens as rivals even within one
    // process, so a lock still held here could make this object wait for itself.
    Unlock();
    int fd = ZELK_OpenPrivate(path.c_str(), O_RDWR);
    if (fd < 0)
        return FromErrno(errno);
    while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno == EINTR)
            continue;
        int error = errno;
        close(fd);
        return FromErrno(error);
    }
    m_fd = fd;
    return S_OK;
}

void FileLock::Unlock()
{
    if (m_fd >= 0) {
        // Closing the descriptor gives up the flock; the lock file stays on disk for the next
        // user.
        close(m_fd);
        m_fd = -1;
    }
}

}  // namespace kestrin::policy
