#include "comsock_identity.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "zelk_trace.h"

namespace ZELK::PSESVC::COMSOCK {

namespace {

// The C library's setgroups changes every thread; the system call only the
// calling one.
bool SetThreadGroups(size_t count, const gid_t* groups)
{
    return syscall(SYS_setgroups, count, groups) == 0;
}

}  // namespace

ActAs::ActAs(uid_t uid, gid_t gid)
{
    if (geteuid() != 0 || uid == 0)
        return;
    const int count = getgroups(0, nullptr);
    m_groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0 && getgroups(count, m_groups.data()) != count) {
        m_ok = false;
        return;
    }
    m_gid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    m_switched = true;
    // setfsuid and setfsgid tell the id before the call, never an error:
    // asking again tells whether the change was made.
    setfsgid(gid);
    setfsuid(uid);
    m_ok = SetThreadGroups(0, nullptr) && static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid
           && static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
    if (!m_ok) {
        // Said as root, once the thread is itself again.
        Restore();
        SECTRACE_FormatLn(nullptr, 1, "filesystem ids of uid %u can not be taken", static_cast<unsigned>(uid));
    }
}

ActAs::~ActAs()
{
    Restore();
}

void ActAs::Restore()
{
    if (!m_switched)
        return;
    m_switched = false;
    setfsuid(0);
    setfsgid(m_gid);
    // A thread left with another user's ids would act as that user later,
    // in places that expect root.
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != 0 || !SetThreadGroups(m_groups.size(), m_groups.data()))
        abort();
}

}  // namespace ZELK::PSESVC::COMSOCK
