// File operations of the file stores: whole-file reads through the crypto
// library, folder creation, atomic replacement and advisory lock files.
#pragma once

#include <sys/types.h>

#include <string>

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

// Creates the folder and any missing parents with `mode`, and narrows the
// folder itself to `mode` where it was wider. 0 when it exists.
HRESULT MakeFolders(const std::string& path, mode_t mode);

// The file a save of `path` writes: `path` itself, or where it is a link (a
// settings file kept with the user's other dotfiles) the file it leads to,
// so that the link stays and the file it leads to gets the settings. Such a
// file must be a regular file of this user's own under folders that only
// root and this user can change, as any file of the user's settings;
// otherwise 0x80070005, with `why` naming the link, the file and the cause.
HRESULT SavedFile(const std::string& path, std::string* file, std::string* why);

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
