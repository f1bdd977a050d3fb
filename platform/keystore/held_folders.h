// The store folders held open by the process, one descriptor per folder.
//
// SQLite keeps one shared-memory record per database file in a process and
// names the "-shm" file after the path of the connection that opened it
// first; the last connection to close unlinks it by that name. Store files
// are named through a folder's descriptor ("/proc/self/fd/N/keystore.db"),
// so every store of the process in one folder names them through the same
// descriptor, closed only after the last of them: no number in such a name
// can meanwhile come to another folder. The key store is linked into
// several modules of one process, each with its own copy of this code, so
// the table lives with SQLite, of which the process has one.
#pragma once

#include <sys/stat.h>

namespace kestrin::keystore::detail {

// Takes `fd`, open on the folder `info` describes: the process's descriptor
// of that folder, `fd` itself when it had none (else `fd` is closed); -1
// (with `fd` closed) when it cannot be recorded.
int HoldFolder(int fd, const struct stat& info);

// Lets go of a descriptor HoldFolder answered; the last holder closes it.
void ReleaseFolder(int fd);

}  // namespace kestrin::keystore::detail
