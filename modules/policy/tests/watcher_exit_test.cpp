// The policy event thread's state at the process's exit, in a program of its
// own: nothing here makes the state before the test does, and the program's
// own end is what the test checks.
#include <gtest/gtest.h>

#include "change_watcher.h"
#include "test_util.h"

namespace kestrin::policy {
namespace {

using test::TempDir;

// A watch held by a static made before the watcher's state, as a module that
// finalises itself among the exit handlers holds its policies: its end comes
// after the state's.
class HeldToTheEnd final : public FolderWatchTarget {
public:
    ~HeldToTheEnd() { change_watcher::RemoveWatch(handle); }
    void OnFolderChanged() override {}
    uint64_t handle = 0;
};

// The state ends with the library before the holder does: the holder's end
// finds no watch left, and the program exits in order instead of aborting
// after its tests passed.
TEST(ChangeWatcherExit, AWatchEndedAfterTheStateAtExitIsNoFault)
{
    static TempDir dir;
    static HeldToTheEnd holder;
    // S_FALSE where the user has no inotify instance to spare: looked at
    // from the same thread.
    ASSERT_TRUE(SUCCEEDED(change_watcher::AddWatch(dir.Path(), "watched.plist", &holder, &holder.handle)));
    EXPECT_TRUE(change_watcher::ThreadRunning());
}

}  // namespace
}  // namespace kestrin::policy
