// The per-user socket: its private folder and its path, computed the same way
// by the service and by its clients.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zelk_data_folder.h"
#include "zelk_private_files.h"
#include "zelk_result.h"

namespace ZELK::PSESVC::COMSOCK {

// Room for a Unix-domain socket path, its terminating zero included.
constexpr size_t kSocketPathSize = 108;
inline constexpr const char* kApplicationId = "org.kestrin.client";

// Reads the single-user name (policy path "Permissions", string
// "SingleUser"): true with a non-empty name. A policy store that cannot be
// reached or a path that cannot be opened counts as no value.
bool ReadSingleUser(char* name, size_t size);

// The single-user name read last ("" outside single-user mode); once set it
// stays for the life of the process.
const char* SingleUserName();

// The folder of the socket beside the user data folder, without a runtime
// folder.
inline constexpr const char* kFallbackSocketFolder = ZELK_SOCKET_FALLBACK_FOLDER;

// Where the socket of user `uid` lives: "$XDG_RUNTIME_DIR/kestrin" when that
// variable names a directory owned by `uid` (itself or where its links lead),
// otherwise the folder kFallbackSocketFolder in the user's data home (empty
// when the user has none); for another user than this process's (a root
// service's switch to a user), "/tmp/kestrin-<uid>". In
// single-user mode always "/tmp/kestrin-<uid>", so that a service started by
// another user and the single user's clients meet.
std::string SocketFolder(uid_t uid, bool singleUser);

// What was found at the socket folder.
struct PrivateFolder {
    // The folder, open: what was checked is what is used. -1 when refused.
    int fd = -1;
    // When refused: a folder above it that a user other than root and
    // `owner` can change (its path), else empty.
    std::string untrusted;
    // Why that one was named.
    ZELK_PathFault fault = ZELK_PathFault::None;
    // When refused: the owner of what was found at the folder's path.
    uid_t foundOwner = 0;
    bool exists = false;
    // When refused: a folder above it is missing, and was not to be made.
    bool missingAbove = false;
    // When refused: the folder itself is missing, and was not to be made.
    bool missing = false;
};

// Makes `folder` a directory of mode 0700 (created when missing, as `owner`
// and `group` when the process is root), checks that none of the folders
// above it can be changed by a user other than root and `owner`, and opens
// it as `owner`, checking that it is one: not a link, owned by `owner`, no
// access for others (one of `owner`'s found wider is narrowed to 0700 and
// loses its ACLs, where the process may). 0, or 0x80070005 with what was
// found in *found; the caller closes found->fd.
// Without `makeAbove` the folders above it are not made: a running service
// that makes its socket again makes none of the user's folders, which the
// user may have moved away and be about to move back (0x80070005 with
// found->missingAbove). Without `makeFolder` the folder itself is not made
// either (found->missing).
HRESULT EnsurePrivateFolder(const std::string& folder, uid_t owner, gid_t group, PrivateFolder* found,
                            bool makeAbove = true, bool makeFolder = true);

// "<folder>/org.kestrin.client.<session>" into `path` (kSocketPathSize
// bytes); 0x80004005 when it does not fit.
HRESULT BuildSocketPath(const std::string& folder, const char* session, char* path);

// The Unix-domain address of `path` (at most kSocketPathSize bytes) in
// *address; its length.
socklen_t UnixAddress(const char* path, sockaddr_storage* address);

// 127.0.0.1 at `port` in *address; its length.
socklen_t LoopbackAddress(uint16_t port, sockaddr_storage* address);

// The socket path of this process: the session name is the single-user name,
// or the application's session id, or the decimal real user id.
// 0x80000003 without `path`.
HRESULT CreateSocketPath(char* path);

// The socket path that user `uid` will use (the user switch, before the
// process has become that user).
HRESULT CreateSocketPathFor(uid_t uid, char* path);

// The user id and group id of `user`; 0x80004005 when it is unknown.
HRESULT LookupUser(const char* user, uid_t* uid, gid_t* gid);

// The user id whose folder the socket lives in: the single user's when one
// is configured and known, else the real user id.
uid_t SocketOwner();

}  // namespace ZELK::PSESVC::COMSOCK
