// The filesystem identity of the calling thread. A service run by root that
// works in a folder of another user does so as that user: whatever that
// user puts at a name there (a link to a file of root's, a hard link) is
// then reached with that user's rights alone, never root's.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <vector>

namespace ZELK::PSESVC::COMSOCK {

// Runs `step` with the calling thread's filesystem ids those of `uid` and
// `gid` (with no supplementary groups), then gives the thread its own back;
// other threads keep theirs. Nothing changes when the process is not root or
// `uid` is root. The window holds that step alone, and a step is the
// socket's own system calls on names in the user's folder (make or open the
// folder, stat, bind, link, unlink, chmod, open the lock file, connect to a
// socket there): it starts no thread, which would keep the user's ids for
// life, and opens no other file and writes no trace line, which would be
// refused as the user in root's folders. What is to be said about a step is
// said after it. errno is the step's. False, with the step not run and errno
// EPERM, when the ids could not be taken.
template <class Step>
bool AsUser(uid_t uid, gid_t gid, Step&& step);

class ActAs {
    template <class Step>
    friend bool AsUser(uid_t uid, gid_t gid, Step&& step);

    ActAs(uid_t uid, gid_t gid);
    ~ActAs();
    ActAs(const ActAs&) = delete;
    ActAs& operator=(const ActAs&) = delete;

    void Restore();

    bool m_switched = false;
    bool m_ok = true;
    gid_t m_gid = 0;
    std::vector<gid_t> m_groups;
};

template <class Step>
bool AsUser(uid_t uid, gid_t gid, Step&& step)
{
    bool ok = false;
    int error = EPERM;
    {
        ActAs window(uid, gid);
        if (window.m_ok) {
            step();
            error = errno;
            ok = true;
        }
    }
    errno = error;
    return ok;
}

}  // namespace ZELK::PSESVC::COMSOCK
