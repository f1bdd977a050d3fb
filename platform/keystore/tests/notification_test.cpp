// Change notification inside the process and from other processes.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "blocked_call.h"
#include "pki.h"
#include "test_process.h"

extern char** environ;

// A folder a test has moved by the watch's next walk of the path, just before
// the walk: each walk starts with the watch of "/", and this program's own
// inotify_add_watch, which the store's watch calls, makes the move first.
namespace {
std::mutex s_moveLock;
std::string s_moveFrom;
std::string s_moveTo;
std::atomic<bool> s_moveArmed {false};
std::atomic<bool> s_moved {false};
}  // namespace

extern "C" int inotify_add_watch(int fd, const char* path, uint32_t mask)
{
    static const auto next =
        reinterpret_cast<int (*)(int, const char*, uint32_t)>(dlsym(RTLD_NEXT, "inotify_add_watch"));
    if (path != nullptr && std::strcmp(path, "/") == 0 && s_moveArmed.exchange(false)) {
        std::lock_guard lock(s_moveLock);
        s_moved = rename(s_moveFrom.c_str(), s_moveTo.c_str()) == 0;
    }
    return next(fd, path, mask);
}

// While armed, each wait of a thread of this process in poll ends a moment
// late, as on a busy machine: what another thread does just after it woke the
// waiter comes first.
namespace {
std::atomic<bool> s_slowWakeUps {false};
}  // namespace

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout)
{
    static const auto next = reinterpret_cast<int (*)(struct pollfd*, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
    const int ready = next(fds, count, timeout);
    if (s_slowWakeUps)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ready;
}

namespace kestrin::keystore::test {
namespace {

using namespace std::chrono_literals;
using kestrin::testsupport::WaitUntil;
using Bytes = std::vector<uint8_t>;

// A wait for a call ends with it: long, so that a sanitizer's build on a busy
// machine never fails it.
constexpr std::chrono::seconds kCallLimit = 60s;

// Collects the kinds reported to a callback.
class Recorder {
public:
    ChangeCallback Callback()
    {
        return [this](unsigned kinds) {
            std::lock_guard lock(mutex_);
            calls_.push_back(kinds);
            changed_.notify_all();
        };
    }
    bool WaitFor(unsigned kinds, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (unsigned k : calls_) {
                if (k & kinds)
                    return true;
            }
            return false;
        });
    }
    std::vector<unsigned> Calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<unsigned> calls_;
};

// The threads of this process but the calling one.
std::vector<std::string> OtherThreads()
{
    std::vector<std::string> tasks;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return tasks;
    const std::string self = std::to_string(gettid());
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && self != entry->d_name)
            tasks.emplace_back(entry->d_name);
    }
    closedir(dir);
    return tasks;
}

// Each of those threads' wake-ups so far: the times it gave up the processor
// to wait (one per wait, however long), not the times it was preempted.
std::map<std::string, long> WakeUps()
{
    std::map<std::string, long> counts;
    for (const std::string& task : OtherThreads())
        counts[task] = kestrin::testsupport::WakeUpsOf("/proc/self/task/" + task);
    return counts;
}

// The wake-ups of those threads since `before`.
long WakeUpsSince(const std::map<std::string, long>& before)
{
    long wakeUps = 0;
    for (const auto& [task, count] : WakeUps()) {
        if (const auto was = before.find(task); was != before.end())
            wakeUps += count - was->second;
    }
    return wakeUps;
}

// A file made and removed about 50 times a second in each of `folders` by the
// calling thread for `lasting`, as desktop programs rewrite their lists in
// the data home all day.
void Churn(const std::vector<std::string>& folders, std::chrono::milliseconds lasting)
{
    for (const auto end = std::chrono::steady_clock::now() + lasting; std::chrono::steady_clock::now() < end;) {
        for (const std::string& folder : folders) {
            std::ofstream(folder + "/busy") << 1;
            unlink((folder + "/busy").c_str());
        }
        std::this_thread::sleep_for(20ms);
    }
}

// The wake-ups of the other threads while `folders` churn for `lasting`, and
// the whole seconds that took: once a second at most is a wake-up for each
// second begun.
std::pair<long, long> WakeUpsWhileChurning(const std::vector<std::string>& folders, std::chrono::seconds lasting)
{
    const std::map<std::string, long> before = WakeUps();
    const auto start = std::chrono::steady_clock::now();
    Churn(folders, lasting);
    const long wakeUps = WakeUpsSince(before);
    return {wakeUps, std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()};
}

// Whether this process's watches rest: no inotify instance of the process
// holds an event, and every other thread waits in poll without a time-out.
bool Resting()
{
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return false;
    bool pending = false;
    while (const dirent* entry = readdir(fds)) {
        char target[64] = "";
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        int queued = 0;
        if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == "anon_inode:inotify"
            && ioctl(std::atoi(entry->d_name), FIONREAD, &queued) == 0 && queued > 0)
            pending = true;
    }
    closedir(fds);
    if (pending)
        return false;
    for (const std::string& task : OtherThreads()) {
        if (!kestrin::testsupport::SleepsUntilAnEvent("/proc/self/task/" + task))
            return false;
    }
    return true;
}

bool WaitUntilResting()
{
    const auto deadline = std::chrono::steady_clock::now() + kCallLimit;
    while (!Resting()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class NotificationTest : public StoreTest {
protected:
    // Another process imports an identity into the store: a change that only
    // the folder watcher reports, after whatever it saw of earlier writes.
    // Waits for that report on a subscription of its own, so that every call
    // the watcher makes for what came before has been made.
    void AwaitTheWatcher()
    {
        Recorder marker;
        Subscription sub;
        ASSERT_EQ(store_->Subscribe(kIdentitiesChanged, marker.Callback(), &sub), S_OK);
        std::string program = WriterProgram();
        const std::string path = StorePath();
        char mode[] = "churn";
        char imports[] = "1";
        char tag[] = "marker";
        char* argv[] = {program.data(), const_cast<char*>(path.c_str()), mode, imports, tag, nullptr};
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(marker.WaitFor(kIdentitiesChanged, kCallLimit));
    }

    // An identity `name` in the store, every change of the store recorded,
    // and the watch at rest. Skips where the path is only looked at.
    void ImportAndRest(const std::string& name, Recorder* recorder, Subscription* sub)
    {
        Pki& pki = Pki::Get();
        pki.MakeEndEntity("ee-" + name, "ec", name, "clientAuth");
        pki.ExportPkcs12(name, "ee-" + name, name, false);
        ASSERT_EQ(store_->ImportPkcs12(pki.P12(name), "secret", nullptr), S_OK);
        ASSERT_EQ(store_->Subscribe(kAllChanges, recorder->Callback(), sub), S_OK);
        if (!store_->LookingCause().empty())
            GTEST_SKIP() << "the path is looked at once a second here: " << store_->LookingCause();
        ASSERT_TRUE(WaitUntilResting()) << "the watch never came to rest";
    }

    // A store folder "new" beside the test's, holding one identity named
    // `name`, to be put in place of the store's folder.
    Pkcs12Import MakeAnotherStore(const std::string& name)
    {
        Options options;
        options.path = temp_.path() + "/new/keystore.db";
        std::unique_ptr<KeyStore> elsewhere;
        Pkcs12Import imported;
        EXPECT_EQ(KeyStore::Open(options, &elsewhere), S_OK);
        if (elsewhere == nullptr)
            return imported;
        Pki& pki = Pki::Get();
        pki.MakeEndEntity("ee-" + name, "ec", name, "clientAuth");
        pki.ExportPkcs12(name, "ee-" + name, name, false);
        EXPECT_EQ(elsewhere->ImportPkcs12(pki.P12(name), "secret", &imported), S_OK);
        return imported;
    }
};

TEST_F(NotificationTest, CallbacksOfThisProcessByKind)
{
    Pki& pki = Pki::Get();
    pki.MakeEndEntity("ee-ec", "ec", "user01", "clientAuth");
    pki.ExportPkcs12("ec-default", "ee-ec", "QEV Kestrin (user01)", false);
    Recorder identities;
    Recorder trust;
    Subscription a;
    Subscription b;
    ASSERT_EQ(store_->Subscribe(kIdentitiesChanged, identities.Callback(), &a), S_OK);
    ASSERT_EQ(store_->Subscribe(kTrustChanged, trust.Callback(), &b), S_OK);
    EXPECT_TRUE(a.Active());

    ASSERT_EQ(store_->ImportPkcs12(pki.P12("ec-default"), "secret", nullptr), S_OK);
    ASSERT_EQ(store_->SetPassword("QEV Hearthgate", "hgt", Bytes {1}), S_OK);
    ASSERT_EQ(store_->SetTrustSetting(TrustDomain::User, pki.Der("ca"), TrustSetting::Trusted), S_OK);
    EXPECT_EQ(store_->DeleteIdentitiesByPrintName("nobody", NameMatch::Exact), S_FALSE);
    EXPECT_EQ(identities.Calls(), std::vector<unsigned> {kIdentitiesChanged});
    EXPECT_EQ(trust.Calls(), std::vector<unsigned> {kTrustChanged});

    a.Reset();
    EXPECT_FALSE(a.Active());
    ASSERT_EQ(store_->DeleteIdentitiesByPrintName("QEV Kestrin ", NameMatch::Prefix), S_OK);
    EXPECT_EQ(identities.Calls().size(), 1u);

    // Our own writes are not reported a second time by the folder watcher:
    // not by the time it reports a later change of another process.
    ASSERT_NO_FATAL_FAILURE(AwaitTheWatcher());
    EXPECT_EQ(trust.Calls().size(), 1u);
    EXPECT_EQ(store_->Subscribe(0, identities.Callback(), &a), E_INVALIDARG);
}

TEST_F(NotificationTest, ACallbackMayUnregisterItself)
{
    Subscription sub;
    int calls = 0;
    ASSERT_EQ(store_->Subscribe(
                  kPasswordsChanged,
                  [&](unsigned) {
                      ++calls;
                      sub.Reset();
                  },
                  &sub),
              S_OK);
    ASSERT_EQ(store_->SetPassword("s", "a", Bytes {1}), S_OK);
    ASSERT_EQ(store_->SetPassword("s", "a", Bytes {2}), S_OK);
    EXPECT_EQ(calls, 1);
}

TEST_F(NotificationTest, AnotherProcessChangingTheStoreIsNoticed)
{
    Recorder recorder;
    Subscription sub;
    ASSERT_EQ(store_->Subscribe(kAllChanges, recorder.Callback(), &sub), S_OK);

    // Another process, started afresh: a fork of this one, which has the
    // watch's thread, could inherit a lock that thread held.
    const std::string caFile = Pki::Get().Path("ca.der");
    ASSERT_FALSE(ReadFile(caFile).empty());
    std::string program = WriterProgram();
    const std::string path = StorePath();
    char mode[] = "passwords";
    char* argv[] = {program.data(), const_cast<char*>(path.c_str()), mode, const_cast<char*>(caFile.c_str()), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Both processes write at the same time; neither loses a change.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(store_->SetPassword("parent", std::to_string(i), Bytes {2}), S_OK);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_TRUE(recorder.WaitFor(kTrustChanged, kCallLimit));
    for (unsigned kinds : recorder.Calls())
        EXPECT_EQ(kinds & ~(kPasswordsChanged | kTrustChanged), 0u);
    SecretBytes secret;
    ASSERT_EQ(store_->GetPassword("QEV Hearthgate", "hgt", &secret), S_OK);
    EXPECT_EQ(Bytes(secret.data(), secret.data() + secret.size()), (Bytes {'n', 'e', 'w'}));
    for (const char* service : {"child", "parent"}) {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(store_->GetPassword(service, std::to_string(i), &secret), S_OK) << service << i;
        }
    }
}

TEST_F(NotificationTest, ABurstOfOutsideChangesIsCoalesced)
{
    std::unique_ptr<KeyStore> other = OpenStore();
    ASSERT_NE(other, nullptr);
    Recorder recorder;
    // The first call holds the watcher until the burst below is written, so
    // that the burst waits in the watcher's queue whatever the machine's speed.
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool open = false;
    ChangeCallback record = recorder.Callback();
    Subscription sub;
    ASSERT_EQ(store_->Subscribe(
                  kTrustChanged | kPasswordsChanged,
                  [&](unsigned kinds) {
                      record(kinds);
                      std::unique_lock lock(gateMutex);
                      gateOpened.wait(lock, [&] { return open; });
                  },
                  &sub),
              S_OK);

    ASSERT_EQ(other->SetPassword("svc", "first", Bytes {1}), S_OK);
    ASSERT_TRUE(recorder.WaitFor(kPasswordsChanged, kCallLimit));
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(other->SetPassword("svc", std::to_string(i), Bytes {1}), S_OK);
    }
    ASSERT_EQ(other->SetTrustSetting(TrustDomain::User, Pki::Get().Der("ca"), TrustSetting::Trusted), S_OK);
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateOpened.notify_all();
    ASSERT_TRUE(recorder.WaitFor(kTrustChanged, kCallLimit));
    ASSERT_NO_FATAL_FAILURE(AwaitTheWatcher());
    auto calls = recorder.Calls();
    EXPECT_LE(calls.size(), 3u);
    EXPECT_EQ(calls.back(), kTrustChanged | kPasswordsChanged);
}

// Programs make, remove and write by rename files and folders in the home all
// day. The watch of the store's path follows the folders of the path, not
// their entries: none of that wakes it, each round let to rest before the
// next. A folder of the path removed while the service holds a file in it is
// still seen at once, told by the folder that holds it.
TEST_F(NotificationTest, FilesComingAndGoingInTheHomeWakeNothing)
{
    Recorder recorder;
    Subscription sub;
    ImportAndRest("busy", &recorder, &sub);
    if (HasFatalFailure() || IsSkipped())
        return;

    const std::string home = temp_.path();
    constexpr int kRounds = 50;
    const std::map<std::string, long> before = WakeUps();
    for (int round = 0; round < kRounds; ++round) {
        const std::string file = home + "/busy";
        std::ofstream(file) << round;
        ASSERT_EQ(unlink(file.c_str()), 0);
        std::ofstream(home + "/state.new") << round;
        ASSERT_EQ(rename((home + "/state.new").c_str(), (home + "/state").c_str()), 0);
        ASSERT_EQ(mkdir((home + "/cache").c_str(), 0700), 0);
        ASSERT_EQ(rmdir((home + "/cache").c_str()), 0);
        ASSERT_TRUE(WaitUntilResting()) << "round " << round << ": the watch did not come to rest again";
    }
    const long wakeUps = WakeUpsSince(before);
    EXPECT_LE(wakeUps, 2) << wakeUps << " wake-ups of the watch for " << kRounds << " rounds of files in the home";

    // The store's folder emptied and removed while the store holds its file.
    const std::string folder = StorePath().substr(0, StorePath().rfind('/'));
    ASSERT_EQ(std::system(("rm -r '" + folder + "'").c_str()), 0);
    const auto deadline = std::chrono::steady_clock::now() + kCallLimit;
    std::vector<Identity> identities {Identity {}};
    while (!identities.empty() && std::chrono::steady_clock::now() < deadline) {
        identities.clear();
        if (FAILED(store_->ListIdentities(&identities)))
            break;
        if (!identities.empty())
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(identities.empty()) << "the removed store's identity was still listed after " << kCallLimit.count()
                                    << " s";
}

// A name removed in the folder that holds the store's folder parks the
// watch, which walks the path again at once. A folder of the path moved just
// before that walk is told by the walk: the walk drops the moved folder's
// watch, and with it the event the move queued there.
TEST_F(NotificationTest, AFolderMovedJustBeforeTheWalkOfAParkIsTold)
{
    Recorder recorder;
    Subscription sub;
    ImportAndRest("parked", &recorder, &sub);
    if (HasFatalFailure() || IsSkipped())
        return;
    recorder.Clear();

    const std::string data = temp_.path() + "/data";
    {
        std::lock_guard lock(s_moveLock);
        s_moveFrom = data;
        s_moveTo = data + ".away";
    }
    s_moved = false;
    s_moveArmed = true;
    std::ofstream(data + "/busy") << 1;
    ASSERT_EQ(unlink((data + "/busy").c_str()), 0);
    const bool told = recorder.WaitFor(kIdentitiesChanged, kCallLimit);
    s_moveArmed = false;
    ASSERT_TRUE(s_moved.load()) << "the watch did not walk the path again";
    EXPECT_TRUE(told) << "the move of the folder that holds the store's folder was not told in " << kCallLimit.count()
                      << " s";
    std::vector<Identity> identities;
    EXPECT_TRUE(FAILED(store_->ListIdentities(&identities)) || identities.empty())
        << "the moved store's identity is still listed";
}

// Files churning in the folder that holds a store's folder park its watch,
// which looks again every few seconds instead of waking for each file. Two
// stores in two such folders: the second folder gets busy while the first
// one's watch is parked for longer (it found its folder still busy at the end
// of its first park). The second watch parks as well, and the process wakes
// once a second at most.
TEST_F(NotificationTest, AWatchParksBesideAnotherParkedForLonger)
{
    if (!store_->LookingCause().empty())
        GTEST_SKIP() << "the path is looked at once a second here: " << store_->LookingCause();
    const std::string data = temp_.path() + "/data";
    const std::string other = temp_.path() + "/other";
    Options options;
    options.path = other + "/kestrin/keystore.db";
    options.systemAnchors = temp_.path() + "/no-anchors";
    std::unique_ptr<KeyStore> second;
    ASSERT_EQ(KeyStore::Open(options, &second), S_OK);
    if (!second->LookingCause().empty())
        GTEST_SKIP() << "the second path is looked at once a second here: " << second->LookingCause();
    ASSERT_TRUE(WaitUntilResting()) << "the watches never came to rest";
    // The first park ends within 3 s and finds the folder still busy.
    Churn({data}, 3500ms);
    Churn({data, other}, 2s);
    const auto [wakeUps, seconds] = WakeUpsWhileChurning({data, other}, 6s);
    std::printf("two watches of busy folders: %ld wake-ups in %ld s\n", wakeUps, seconds);
    EXPECT_LE(wakeUps, seconds) << wakeUps << " wake-ups of the watches in " << seconds << " s";
}

// The store's folder moved away from a busy data folder: the watch awaits its
// name there and parks as it does beside the folder, waking once a second at
// most, and still takes the folder in when it is moved back (by its next look
// at the name, or at once where the data folder is quiet).
TEST_F(NotificationTest, AStoreFolderAwaitedInABusyFolderParksAndIsStillSeenComing)
{
    Recorder recorder;
    Subscription sub;
    ImportAndRest("awaited", &recorder, &sub);
    if (HasFatalFailure() || IsSkipped())
        return;
    recorder.Clear();
    const std::string data = temp_.path() + "/data";
    const std::string folder = data + "/kestrin";
    ASSERT_EQ(rename(folder.c_str(), (folder + ".away").c_str()), 0);
    ASSERT_TRUE(recorder.WaitFor(kIdentitiesChanged, kCallLimit)) << "the move away was not told";
    std::vector<Identity> identities;
    ASSERT_TRUE(FAILED(store_->ListIdentities(&identities)) || identities.empty());

    Churn({data}, 3s);
    const auto [wakeUps, seconds] = WakeUpsWhileChurning({data}, 6s);
    std::printf("a store folder awaited in a busy folder: %ld wake-ups in %ld s\n", wakeUps, seconds);
    EXPECT_LE(wakeUps, seconds) << wakeUps << " wake-ups of the watch in " << seconds << " s";

    // Moved back while the folder is still busy.
    recorder.Clear();
    ASSERT_EQ(rename((folder + ".away").c_str(), folder.c_str()), 0);
    std::atomic<bool> told {false};
    std::thread waiter([&] { told = recorder.WaitFor(kIdentitiesChanged, kCallLimit); });
    const auto start = std::chrono::steady_clock::now();
    while (!told && std::chrono::steady_clock::now() - start < kCallLimit)
        Churn({data}, 100ms);
    waiter.join();
    std::printf(
        "the store's folder moved back into the busy folder: taken in after %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
    ASSERT_TRUE(told.load()) << "the folder moved back was not taken in in " << kCallLimit.count() << " s";
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    EXPECT_EQ(identities.size(), 1u);
}

// Whether the watch that `store` uses looks every second for want of an
// inotify instance: judged on that watch, not on a fresh try, since other
// programs of the user take and give back instances meanwhile.
bool LooksForWantOfInotify(KeyStore& store)
{
    return store.LookingCause().find("no inotify instance") != std::string::npos;
}

// Where the user has no inotify instance to spare (run so by
// without_inotify), the store says why it looks instead, and still hears of
// a change of another store object and of its folder replaced, at its next
// look, about a second later.
TEST_F(NotificationTest, WithoutAWatchChangesAreLookedFor)
{
    Recorder recorder;
    Subscription sub;
    ASSERT_EQ(store_->Subscribe(kAllChanges, recorder.Callback(), &sub), S_OK);
    if (!LooksForWantOfInotify(*store_))
        GTEST_SKIP() << "the store's watch has its inotify instance; run by without_inotify";
    std::unique_ptr<KeyStore> other = OpenStore();
    ASSERT_NE(other, nullptr);
    const auto noticed = [&](unsigned kinds, const char* what) {
        const auto start = std::chrono::steady_clock::now();
        const bool heard = recorder.WaitFor(kinds, 60s);
        std::printf("%s: noticed after %lld ms\n", what,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count()));
        recorder.Clear();
        return heard;
    };
    ASSERT_EQ(other->SetPassword("svc", "a", Bytes {1}), S_OK);
    EXPECT_TRUE(noticed(kPasswordsChanged, "a password set by another store"));

    // The folder replaced by one that holds an identity.
    const std::string folder = StorePath().substr(0, StorePath().rfind('/'));
    const Pkcs12Import imported = MakeAnotherStore("looked");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(rename(folder.c_str(), (folder + ".old").c_str()), 0);
    ASSERT_EQ(rename((temp_.path() + "/new").c_str(), folder.c_str()), 0);
    EXPECT_TRUE(noticed(kIdentitiesChanged, "the store's folder replaced"));
    std::vector<Identity> identities;
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0].sha1, imported.identity.sha1);
}

// Two store objects of the process on one path, one of which has just read:
// the store folder exchanged for another, the one asked first takes the new
// folder in, and the other answers from it too from then on, before the
// watch has seen the change (where it looks, up to a second later), never
// from the folder it read last.
TEST_F(NotificationTest, AStoreThatTakesInAReplacedFolderMakesTheOthersLookToo)
{
    std::vector<Identity> identities;
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    std::unique_ptr<KeyStore> other = OpenStore();
    ASSERT_NE(other, nullptr);
    const Pkcs12Import imported = MakeAnotherStore("exchanged");
    ASSERT_FALSE(HasFailure());
    const std::string folder = StorePath().substr(0, StorePath().rfind('/'));
    ASSERT_EQ(renameat2(AT_FDCWD, (temp_.path() + "/new").c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE), 0);
    Identity found;
    ASSERT_EQ(other->FindIdentity(imported.identity.sha1, &found), S_OK);
    EXPECT_EQ(store_->FindIdentity(imported.identity.sha1, &found), S_OK);
}

// Where the watch only looks, once a second, a store that has just heard
// from it (and so looked at the path) still takes in a folder put in place
// after that at its next call, not at the watch's next look: meanwhile it
// would answer from the folder it read last.
TEST_F(NotificationTest, WithoutAWatchAStoreThatHeardFromTheLookTakesInAReplacedFolderAtOnce)
{
    std::unique_ptr<KeyStore> other = OpenStore();
    ASSERT_NE(other, nullptr);
    const Pkcs12Import imported = MakeAnotherStore("exchanged");
    ASSERT_FALSE(HasFailure());
    Recorder recorder;
    Subscription sub;
    ASSERT_EQ(other->Subscribe(kPasswordsChanged, recorder.Callback(), &sub), S_OK);
    if (!LooksForWantOfInotify(*other))
        GTEST_SKIP() << "the store's watch has its inotify instance; run by without_inotify";
    ASSERT_EQ(store_->SetPassword("svc", "a", Bytes {1}), S_OK);
    ASSERT_TRUE(recorder.WaitFor(kPasswordsChanged, kCallLimit));
    const std::string folder = StorePath().substr(0, StorePath().rfind('/'));
    ASSERT_EQ(renameat2(AT_FDCWD, (temp_.path() + "/new").c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE), 0);
    Identity found;
    EXPECT_EQ(other->FindIdentity(imported.identity.sha1, &found), S_OK);
    EXPECT_EQ(store_->FindIdentity(imported.identity.sha1, &found), S_OK);
}

// The process's one watch thread ends with the last watch and starts again
// with the next: the last store closed on one thread while another opens a
// store just after is a close that ends, whether the store opened stays open
// or not.
TEST_F(NotificationTest, TheLastStoreClosedWhileAnotherOpensEnds)
{
    store_.reset();
    Options first;
    first.path = temp_.path() + "/first/keystore.db";
    Options second;
    second.path = temp_.path() + "/second/keystore.db";
    struct SlowWakeUps {
        SlowWakeUps() { s_slowWakeUps = true; }
        ~SlowWakeUps() { s_slowWakeUps = false; }
    } slow;
    for (int round = 0; round < 50 && !HasFailure(); ++round) {
        std::unique_ptr<KeyStore> closing;
        std::unique_ptr<KeyStore> opening;
        ASSERT_EQ(KeyStore::Open(first, &closing), S_OK);
        ASSERT_EQ(KeyStore::Open(second, &opening), S_OK);
        opening.reset();
        std::atomic<bool> closed {false};
        std::thread closer([&] {
            closing.reset();
            closed = true;
        });
        EXPECT_EQ(KeyStore::Open(second, &opening), S_OK);
        EXPECT_TRUE(WaitUntil([&] { return closed.load(); }, kCallLimit))
            << "round " << round << ": the close waits while another store is open";
        // A close that waits for the other store ends with it.
        opening.reset();
        closer.join();
    }
}

}  // namespace
}  // namespace kestrin::keystore::test
