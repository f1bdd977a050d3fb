// The change watcher. Each of these waits for the coalescing second, so the
// cases are grouped into few tests.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "plist_root.h"
#include "signal_counter.h"
#include "test_util.h"

using namespace kestrin::policy;
using kestrin::policy::test::RunPython;
using kestrin::policy::test::SignalCounter;
using kestrin::policy::test::TempDir;

namespace {

// Another process rewrites the file in place, the way an editor would, once
// for each value, in quick succession.
void EditElsewhere(const std::string& file, const std::string& key, int value, int times = 1)
{
    int status = -1;
    RunPython("p = '" + file + "'\nfor i in range(" + std::to_string(times) + "):\n"
                  + "  d = plistlib.load(open(p, 'rb'))\n  d['" + key + "'] = {'v': " + std::to_string(value)
                  + " + i}\n  open(p, 'wb').write(plistlib.dumps(d))\n",
              &status);
    ASSERT_EQ(status, 0);
}

// A wait for a signal ends with it: long, so that a busy machine never fails it.
constexpr int kEventMs = 60 * 1000;

// A root of its own, watched after the test's roots. The event thread reads
// events in order and delivers the burst due first, and of bursts due
// together the one watched first: once an outside edit of this root is heard,
// every burst of the roots before it that came before the edit was delivered.
class Probe {
public:
    Probe() : m_root(PlistRoot::Options {m_dir.Path()})
    {
        m_root.SetCallback(&m_owner, {}, &m_signal);
        m_root.Load();
    }
    ~Probe() { m_root.RemoveOwner(&m_owner); }
    // Edits it from outside and waits until that is heard.
    bool Passed()
    {
        EditElsewhere(m_root.FilePath(), "p", ++m_edits);
        return m_signal.WaitFor(m_edits, kEventMs);
    }

private:
    TempDir m_dir;
    PlistRoot m_root;
    SignalCounter m_signal;
    int m_owner = 0;
    int m_edits = 0;
};

}  // namespace

TEST(ChangeWatcher, OwnSavesAreQuietOutsideEditsSignalledOnce)
{
    TempDir user, system;
    PlistRoot userRoot({user.Path()});
    PlistRoot systemRoot({system.Path()});
    SignalCounter onUser, onUserDeep, onSystem;
    int a = 0, b = 0, c = 0;
    userRoot.SetCallback(&a, {"trace"}, &onUser);
    userRoot.SetCallback(&b, {"x", "y"}, &onUserDeep);
    systemRoot.SetCallback(&c, {}, &onSystem);
    userRoot.Load();
    systemRoot.Load();
    // One watch per folder for the root's life, however many listeners.
    EXPECT_EQ(change_watcher::WatchCount(), 2u);
    Probe probe;

    // Our own save: the writer's signal only, nothing from the watcher.
    ASSERT_EQ(userRoot.SetValue({"trace"}, "Level", NewNumber(5)), S_OK);
    EXPECT_EQ(onUser.Count(), 1);
    ASSERT_TRUE(probe.Passed());
    EXPECT_EQ(onUser.Count(), 1);
    EXPECT_EQ(onUserDeep.Count(), 0);

    // Two quick outside edits: one reload, every listener of that root once.
    EditElsewhere(userRoot.FilePath(), "b", 1, 2);
    ASSERT_TRUE(onUserDeep.WaitFor(1, kEventMs));
    ASSERT_TRUE(probe.Passed());
    EXPECT_EQ(onUser.Count(), 2);
    EXPECT_EQ(onUserDeep.Count(), 1);
    EXPECT_EQ(onSystem.Count(), 0);
    uint32_t value = 0;
    ASSERT_EQ(userRoot.GetNumber({"b"}, "v", &value), S_OK);
    EXPECT_EQ(value, 2u);
    ASSERT_EQ(userRoot.GetNumber({"trace"}, "Level", &value), S_OK);
    EXPECT_EQ(value, 5u);

    // The other folder is watched on the same thread.
    EditElsewhere(systemRoot.FilePath(), "s", 3);
    ASSERT_TRUE(onSystem.WaitFor(1, kEventMs));
    ASSERT_EQ(systemRoot.GetNumber({"s"}, "v", &value), S_OK);
    EXPECT_EQ(value, 3u);

    // Removing the file is a change too; the values go.
    ASSERT_EQ(std::remove(systemRoot.FilePath().c_str()), 0);
    ASSERT_TRUE(onSystem.WaitFor(2, kEventMs));
    EXPECT_EQ(systemRoot.GetNumber({"s"}, "v", &value), E_FAIL);
    EXPECT_EQ(onUser.Count(), 2);
}

TEST(ChangeWatcher, ThreadStopsWithTheLastWatchAndRestarts)
{
    TempDir first, second;
    auto a = std::make_unique<PlistRoot>(PlistRoot::Options {first.Path()});
    auto b = std::make_unique<PlistRoot>(PlistRoot::Options {second.Path()});
    a->Load();
    b->Load();
    EXPECT_TRUE(change_watcher::ThreadRunning());
    // The first root going leaves the other one watched.
    a.reset();
    EXPECT_TRUE(change_watcher::ThreadRunning());
    SignalCounter onB;
    int owner = 0;
    b->SetCallback(&owner, {}, &onB);
    EditElsewhere(b->FilePath(), "k", 1);
    ASSERT_TRUE(onB.WaitFor(1, kEventMs));
    b->RemoveOwner(&owner);
    b.reset();
    EXPECT_FALSE(change_watcher::ThreadRunning());
    EXPECT_EQ(change_watcher::WatchCount(), 0u);

    // A new start sees outside changes again.
    PlistRoot again({first.Path()});
    SignalCounter onAgain;
    again.SetCallback(&owner, {}, &onAgain);
    again.Load();
    EXPECT_TRUE(change_watcher::ThreadRunning());
    Probe probe;
    EditElsewhere(again.FilePath(), "k", 2);
    ASSERT_TRUE(onAgain.WaitFor(1, kEventMs));
    ASSERT_TRUE(probe.Passed());
    EXPECT_EQ(onAgain.Count(), 1);
}

TEST(ChangeWatcher, StopWaitsForTheDeliveryInProgress)
{
    TempDir dir;
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false, release = false, finished = false;
    auto root = std::make_unique<PlistRoot>(PlistRoot::Options {dir.Path()}, [&] {
        std::unique_lock<std::mutex> guard(lock);
        inside = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    });
    SignalCounter signals;
    int owner = 0;
    root->SetCallback(&owner, {}, &signals);
    root->Load();
    EditElsewhere(root->FilePath(), "k", 1);
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::milliseconds(kEventMs), [&] { return inside; }));
    }
    std::thread stopper([&] {
        root->RemoveOwner(&owner);
        root.reset();
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_FALSE(finished);
        release = true;
        changed.notify_all();
    }
    stopper.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(change_watcher::WatchCount(), 0u);
}

TEST(ChangeWatcher, RootsStopWhileChangesAreDeliveredInALoop)
{
    change_watcher::SetCoalesceMilliseconds(1);
    TempDir dir;
    std::atomic<bool> stop {false};
    std::atomic<int> delivered {0};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            kestrin::policy::test::WriteFile(dir / kPlistFileName,
                                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                             "<key>n</key><integer>"
                                                 + std::to_string(i) + "</integer></dict></plist>\n");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Forty rounds at least, and more while none has seen a delivery yet: on a
    // loaded machine the first changes may take longer than a few rounds, and
    // where the file is only looked at (no inotify instance to spare) a
    // change is told at the second look, so those later roots live that long.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 40 || (delivered == 0 && std::chrono::steady_clock::now() < giveUp); ++round) {
        auto root = std::make_unique<PlistRoot>(PlistRoot::Options {dir.Path()}, [&] { ++delivered; });
        SignalCounter signals;
        int owner = 0;
        root->SetCallback(&owner, {}, &signals);
        root->Load();
        const int life = round < 40 ? round % 5 : 2 * change_watcher::kLookMilliseconds + round % 5;
        std::this_thread::sleep_for(std::chrono::milliseconds(life));
        root->RemoveOwner(&owner);
        root.reset();
    }
    stop = true;
    writer.join();
    change_watcher::SetCoalesceMilliseconds(change_watcher::kCoalesceMilliseconds);
    EXPECT_GT(delivered.load(), 0);
    EXPECT_EQ(change_watcher::WatchCount(), 0u);
}

namespace {

// A target that ends its own watch from its callback, the last one left.
class SelfRemoving final : public FolderWatchTarget {
public:
    void OnFolderChanged() override
    {
        change_watcher::RemoveWatch(handle);
        {
            std::lock_guard<std::mutex> guard(lock);
            called = true;
            changed.notify_all();
        }
        // Still on its way out when the test makes its next call.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    uint64_t handle = 0;
    std::mutex lock;
    std::condition_variable changed;
    bool called = false;
};

size_t ThreadCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

}  // namespace

// The thread of a run stopped from its own callback is joined by the next
// caller, so it never outlives the library unnoticed.
TEST(ChangeWatcher, ARunStoppedFromItsCallbackIsJoinedByTheNextCaller)
{
    TempDir dir;
    // ThreadSanitizer starts a thread of its own at a process's first thread:
    // one started and joined here leaves only the run's to tell apart.
    std::thread([] {}).join();
    size_t before = ThreadCount();
    SelfRemoving target;
    // S_FALSE where the user has no inotify instance to spare (another
    // program's, or a second run of this suite beside it): the run looks at
    // the file from the same thread instead.
    ASSERT_TRUE(SUCCEEDED(change_watcher::AddWatch(dir.Path(), "watched.plist", &target, &target.handle)));
    {
        std::ofstream(dir.Path() + "/watched.plist") << "x";
    }
    {
        std::unique_lock<std::mutex> guard(target.lock);
        ASSERT_TRUE(target.changed.wait_for(guard, std::chrono::seconds(10), [&] { return target.called; }));
    }
    EXPECT_FALSE(change_watcher::ThreadRunning());
    uint64_t other = 0;
    SelfRemoving next;
    ASSERT_TRUE(SUCCEEDED(change_watcher::AddWatch(dir.Path(), "other.plist", &next, &other)));
    change_watcher::RemoveWatch(other);
    EXPECT_EQ(ThreadCount(), before);
}

// Where the user has no inotify instance to spare (run so by
// without_inotify), a root says once that it looks instead, and an outside
// edit, a second one in quick succession and the file's removal are each
// still signalled, at the next look.
TEST(ChangeWatcher, WithoutInotifyTheFileIsLookedAt)
{
    if (const int fd = inotify_init1(IN_CLOEXEC); fd >= 0) {
        close(fd);
        GTEST_SKIP() << "the user has inotify instances to spare; run by without_inotify";
    }
    TempDir folder;
    std::atomic<int> told {0};
    PlistRoot root({folder.Path()}, {}, [&](const std::string&) { ++told; });
    SignalCounter changed;
    int owner = 0;
    root.SetCallback(&owner, {}, &changed);
    root.Load();
    EXPECT_EQ(change_watcher::WatchCount(), 1u);
    // Until the root reads `value` (none: no value) as "v" of `key`; the
    // time it took is printed.
    const auto noticed = [&](const char* what, const char* key, std::optional<uint32_t> value) {
        const auto start = std::chrono::steady_clock::now();
        bool seen = false;
        for (int waited = 0; !seen && waited < kEventMs; waited += 20) {
            uint32_t read = 0;
            const HRESULT hr = root.GetNumber({key}, "v", &read);
            seen = value ? hr == S_OK && read == *value : hr == E_FAIL;
            if (!seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::printf("%s: noticed after %lld ms\n", what,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count()));
        return seen;
    };
    // Written in place, as an editor may: the root's own saves replace the
    // file whole. (The user's Python may lie where this user cannot reach.)
    const auto edit = [&](const char* key, int value) {
        std::ofstream(root.FilePath(), std::ios::trunc)
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" << key << "</key><dict><key>v</key><integer>"
            << value << "</integer></dict></dict></plist>";
    };
    edit("a", 1);
    EXPECT_TRUE(noticed("an outside edit", "a", 1));
    // Twice in a row: the second edit is seen even in the step of the file's
    // times of the first.
    edit("b", 1);
    edit("b", 2);
    EXPECT_TRUE(noticed("two quick outside edits", "b", 2));
    ASSERT_EQ(std::remove(root.FilePath().c_str()), 0);
    EXPECT_TRUE(noticed("the file removed", "b", std::nullopt));
    // The root takes the file in before it signals its listeners: a read can
    // see the change while the signal is still on its way.
    EXPECT_TRUE(changed.WaitFor(3, kEventMs)) << changed.Count() << " signals";
    EXPECT_EQ(told.load(), 1);
}

namespace {

// Drops, for the calling thread alone, what lets root read any folder: the
// thread is then refused a folder as its user is.
bool DropReadingAnyFolder()
{
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

class Looked final : public FolderWatchTarget {
public:
    void OnLooking(const std::string& why) override
    {
        std::lock_guard<std::mutex> guard(lock);
        looking = why;
    }
    void OnFolderChanged() override
    {
        std::lock_guard<std::mutex> guard(lock);
        ++calls;
        changed.notify_all();
    }
    std::mutex lock;
    std::condition_variable changed;
    std::string looking;
    int calls = 0;
};

}  // namespace

// A folder that inotify may not watch, one its user may enter but not list:
// the file is looked at instead, a change of it is still signalled, and the
// target hears why it is looked at (that no instance is to spare, where
// another program of the user holds them all, as the watch never gets to try).
TEST(ChangeWatcher, AFolderInotifyMayNotWatchIsLookedAt)
{
    std::string why = "no inotify instance";
    if (const int fd = inotify_init1(IN_CLOEXEC); fd >= 0) {
        close(fd);
        why = "may not watch";
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0311), 0);
    Looked target;
    uint64_t handle = 0;
    HRESULT added = E_FAIL;
    std::thread([&] {
        if (DropReadingAnyFolder())
            added = change_watcher::AddWatch(dir.Path(), "watched.plist", &target, &handle);
    }).join();
    EXPECT_EQ(added, S_FALSE);
    if (SUCCEEDED(added)) {
        std::unique_lock<std::mutex> guard(target.lock);
        const auto called = [&](int times) {
            return target.changed.wait_for(guard, std::chrono::milliseconds(kEventMs),
                                           [&] { return target.calls >= times; });
        };
        // The first look tells the target that it looks, and why.
        EXPECT_TRUE(called(1)) << "the first look was not signalled";
        EXPECT_NE(target.looking.find(why), std::string::npos) << target.looking;
        guard.unlock();
        std::ofstream(dir / "watched.plist") << "x";
        guard.lock();
        EXPECT_TRUE(called(2)) << "the file made in the folder was not signalled";
        guard.unlock();
        change_watcher::RemoveWatch(handle);
    }
    ASSERT_EQ(chmod(dir.Path().c_str(), 0700), 0);
}
