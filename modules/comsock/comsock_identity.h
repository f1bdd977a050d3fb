// The filesystem identity of the calling thread. A service run by root that
// works in a folder of another user does so as that user: whatever that
// user puts at a name there (a link to a file of root's, a hard link) is
// then reached with that user's rights alone, never root's.
#pragma once

#include <sys/types.h>

#include <vector>

namespace ZELK::PSESVC::COMSOCK {

// Until destroyed, the calling thread reaches files as `uid` and `gid` (its
// filesystem ids, with no supplementary groups); other threads keep theirs.
// Nothing changes when the process is not root or `uid` is root.
class ActAs {
public:
    ActAs(uid_t uid, gid_t gid);
    ~ActAs();
    ActAs(const ActAs&) = delete;
    ActAs& operator=(const ActAs&) = delete;

    // False when the switch could not be made; the thread is then as before.
    bool Ok() const { return m_ok; }

private:
    void Restore();

    bool m_switched = false;
    bool m_ok = true;
    gid_t m_gid = 0;
    std::vector<gid_t> m_groups;
};

}  // namespace ZELK::PSESVC::COMSOCK
