// The real KestrinClient run as another user (nobody, through setpriv) with
// a socket folder that someone else can change: a runtime folder above it
// that others may write, or that belongs to a third user, is refused with a
// line that names it, one with the sticky bit (as /tmp) is used; without a
// runtime folder the socket is in the user's data home, whoever made a
// /tmp/kestrin-<uid> first. A runtime folder that is a link is
// judged through it: the link itself (one of another user's is said to be a
// link, and whose), and the folders it leads to. An ACL that lets another
// user write is said as such.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "service_run.h"
#include "test_process.h"

using kestrin::testsupport::ReadText;
using kestrin::testsupport::TempFolder;
using kestrin::testsupport::WaitUntil;
using ZELK::PSESVC::COMSOCK::test::AsUser;
using ZELK::PSESVC::COMSOCK::test::Service;
using ZELK::PSESVC::COMSOCK::test::StartService;

TEST(SocketFolderRun, AFolderThatAnotherUserCanChangeIsRefusedWithItsLine)
{
    passwd* nobody = getpwnam("nobody");
    if (getuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string who = "\"nobody\" (uid " + std::to_string(uid) + ")";
    // A third user, and a user of no name whose /tmp/kestrin-<uid> that
    // third user made first; one of each run.
    const uid_t other = 4243;
    const uid_t late = 40000 + static_cast<uid_t>(getpid() % 20000);
    TempFolder base("kestrin-folders-");
    ASSERT_EQ(0, chmod(base.path().c_str(), 0755));
    const auto folder = [&](const std::string& name, uid_t owner, mode_t mode) {
        const std::string path = base.path() + "/" + name;
        EXPECT_EQ(0, mkdir(path.c_str(), 0700));
        EXPECT_EQ(0, chown(path.c_str(), owner, owner));
        EXPECT_EQ(0, chmod(path.c_str(), mode));
        return path;
    };
    const std::string open = folder("open", uid, 0777);
    // Shared with the third user as the user shares it, by an ACL.
    const std::string shared = folder("shared", uid, 0700);
    ASSERT_EQ(0, std::system(("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid)
                              + " --clear-groups setfacl -m u:" + std::to_string(other) + ":rwx " + shared)
                                 .c_str()))
        << "setfacl (acl) could not share " << shared;
    const std::string sticky = folder("sticky", uid, 01777);
    const std::string theirs = folder("theirs", other, 0755);
    const std::string inTheirs = folder("theirs/run", uid, 0700);
    const std::string own = folder("own", uid, 0700);
    const auto link = [&](const std::string& name, const std::string& to, uid_t owner) {
        const std::string path = base.path() + "/" + name;
        EXPECT_EQ(0, symlink(to.c_str(), path.c_str()));
        EXPECT_EQ(0, lchown(path.c_str(), owner, owner));
        return path;
    };
    const std::string ownLink = link("own-link", own, uid);
    const std::string theirLink = link("their-link", own, other);
    const std::string linkIntoTheirs = link("link-into-theirs", inTheirs, uid);
    const std::string taken = "/tmp/kestrin-" + std::to_string(late);
    ASSERT_EQ(0, mkdir(taken.c_str(), 0700)) << taken;
    ASSERT_EQ(0, chown(taken.c_str(), uid, gid));

    struct Case {
        const char* name;
        uid_t user;
        // XDG_RUNTIME_DIR; empty: unset.
        std::string runtime;
        // The line of the refusal; empty: served.
        std::string line;
    };
    const std::string way = "; set XDG_RUNTIME_DIR to a folder of this user that no one else can write\n";
    const Case cases[] = {
        {"open", uid, open,
         "KestrinClient: \"" + open + "\", a folder above the socket folder \"" + open
             + "/kestrin\", can be changed by other users (it belongs to " + who + ", mode 0777)" + way},
        {"shared", uid, shared,
         "KestrinClient: \"" + shared + "\", a folder above the socket folder \"" + shared
             + "/kestrin\", can be changed by other users (it belongs to " + who
             + ", mode 0770, and has an ACL that lets uid 4243 write)" + way},
        {"sticky", uid, sticky, ""},
        {"theirs", uid, inTheirs,
         "KestrinClient: \"" + theirs + "\", a folder above the socket folder \"" + inTheirs
             + "/kestrin\", can be changed by its owner (it belongs to uid 4243, mode 0755)" + way},
        {"own link", uid, ownLink, ""},
        {"their link", uid, theirLink,
         "KestrinClient: \"" + theirLink + "\", a link on the way to the socket folder \"" + theirLink
             + "/kestrin\", belongs to uid 4243, who can make it lead elsewhere" + way},
        {"link into theirs", uid, linkIntoTheirs,
         "KestrinClient: \"" + theirs + "\", a folder above the socket folder \"" + linkIntoTheirs
             + "/kestrin\", can be changed by its owner (it belongs to uid 4243, mode 0755)" + way},
        // Without XDG_RUNTIME_DIR the socket's folder is in the user's data
        // home: a name in /tmp that another user took first denies nothing.
        {"taken", late, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        std::replace(name.begin(), name.end(), ' ', '-');
        const std::string home = folder("home-" + name, c.user, 0700);
        const std::string log = base.path() + "/" + name + ".log";
        Service service(StartService(AsUser(c.user, c.user == uid ? gid : c.user),
                                     {{"HOME", home},
                                      {"XDG_RUNTIME_DIR", c.runtime},
                                      {"XDG_DATA_HOME", home + "/data"},
                                      {"XDG_STATE_HOME", home + "/state"},
                                      {"XDG_CONFIG_HOME", home + "/config"},
                                      {"XDG_CONFIG_DIRS", home + "/xdg"},
                                      {"QT_QPA_PLATFORM", "offscreen"},
                                      {"DBUS_SESSION_BUS_ADDRESS", kestrin::testsupport::kNoSessionBus}},
                                     log));
        ASSERT_GT(service.pid(), 0);
        const std::string entry = "/org.kestrin.client." + std::to_string(c.user);
        const std::string socket = (c.runtime.empty() ? home + "/data/kestrin-socket" : c.runtime + "/kestrin") + entry;
        struct stat at {};
        ASSERT_TRUE(WaitUntil([&] { return service.Ended() || (c.line.empty() && lstat(socket.c_str(), &at) == 0); }))
            << ReadText(log);
        if (c.line.empty()) {
            // Made where the runtime folder leads.
            const std::string made = c.runtime == ownLink ? own + "/kestrin" + entry : socket;
            EXPECT_EQ(0, lstat(made.c_str(), &at));
            EXPECT_TRUE(S_ISSOCK(at.st_mode));
            EXPECT_EQ(c.user, at.st_uid);
            ASSERT_EQ(0, kill(service.pid(), SIGTERM));
            ASSERT_TRUE(WaitUntil([&] { return service.Ended(); }));
            EXPECT_EQ(0, service.status()) << ReadText(log);
        } else {
            EXPECT_EQ(1, service.status());
            EXPECT_EQ(c.line, ReadText(log));
        }
    }
    EXPECT_EQ(0, rmdir(taken.c_str()));
}
