// File operations of the file stores: whole-file reads through the crypto
// library, folder creation, atomic replacement and advisory lock files.
#pragma once

#include <sys/types.h>

#include <string>

#include "zelk_fd.h"
#include "zelk_result.h"

namespace kestrin::policy {

// Preference files are small: a value larger than this would not fit one.
constexpr size_t kMaxPolicyFileSize = 16u << 20;

// Reads the whole file with the crypto library's file reader ("SEC_IO_1", bound
// when the runtime starts; its size limit applies). 0 with the bytes; 1 when
// the file does not exist; 0x80070005 when it may not be read; 0x80004005 when
// it is not a regular file, too large, unreadable, or the table is not bound.
HRESULT ReadWholeFile(const std::string& path, std::string* out);

// Why ReadWholeFile failed with `read` for `path`: a ZELK_PolicyFileFault,
// from what the file's entry shows now.
unsigned WhyNotRead(const std::string& path, HRESULT read);

// Holds the folder `path` once nothing on the way to it, the folder itself
// included, can be changed by another user (see UntrustedOnPath). With
// `make`, the folder is this user's own: its missing folders are made and
// it is narrowed to 0700 where it was wider, each in the folder judged and
// held before it (see ZELK_HoldJudgedFolder). 0 with the folder held; 1
// when it is missing (without `make`); 0x80070005 with `why` when something
// on the way may not be trusted; another failure when it cannot be made.
HRESULT HoldFolder(const std::string& path, bool make, runtime::Fd* held, std::string* why);

// Narrows the file `name` in the open folder `folder` to `mode` where it is
// this user's and wider; a link is not followed.
void NarrowFileIn(int folder, const char* name, mode_t mode);

// Why `path`, walked as the kernel resolves it, may not be trusted with this
// user's settings: the first folder or link met on the way (or the file
// itself) that another user can change, in words; empty when only root and
// this user can change each of them.
std::string UntrustedOnPath(const std::string& path);

// A file reached from its path and held there: every folder and link met on
// the way from the path as given must be one only root and this user can
// change, and the folder that holds the file reached is then held open.
// Reads and saves go through that folder, so a save replaces the file that
// was read, wherever the path leads meanwhile.
class HeldFile {
public:
    HeldFile() = default;
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // 0 with the folder held (the file in it may not exist yet); S_FALSE when
    // a folder on the way does not exist (nothing held); 0x80070005 with
    // `why` when something on the way may not be trusted (UntrustedOnPath)
    // or the folder was replaced while it was opened; another failure when
    // the folder cannot be opened.
    HRESULT Open(const std::string& path, std::string* why);
    void Close();
    bool Held() const { return m_folder >= 0; }
    // The file by the held folder's descriptor ("/proc/self/fd/N/name").
    std::string Path() const;

private:
    int m_folder = -1;
    std::string m_name;
};

// Writes a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so readers see either the old or the new content, never a mix.
HRESULT AtomicWrite(const std::string& path, const std::string& bytes, mode_t mode);

// Removes the temporary files that AtomicWrite left beside `path` in earlier
// processes that stopped before their rename: same folder, same name pattern,
// regular files last changed more than `age` ago. Callers hold the save lock,
// so no live writer of this store is between its write and its rename.
void RemoveStaleTemporaries(const std::string& path, int ageSeconds);

// An exclusive or shared flock on a lock file, held for the object's life.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Creates the lock file (0600, an existing one narrowed) when missing and
    // waits for the lock.
    HRESULT Lock(const std::string& path, bool exclusive);
    void Unlock();

private:
    int m_fd = -1;
};

}  // namespace kestrin::policy
