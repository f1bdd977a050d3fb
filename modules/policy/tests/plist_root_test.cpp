#include "plist_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

#include "signal_counter.h"
#include "test_util.h"
#include "zelk_policy_files.h"

using namespace kestrin::policy;
using kestrin::policy::test::ReadFile;
using kestrin::policy::test::SignalCounter;
using kestrin::policy::test::TempDir;
using kestrin::policy::test::WriteFile;

namespace {

std::string XmlOf(const char* body)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n") + body
           + "</dict>\n</plist>\n";
}

// The value the file on disk holds, read the way a fresh process reads it.
uint32_t NumberOnDisk(const std::string& folder, const KeyPath& path, const char* name)
{
    PlistRoot fresh({folder});
    uint32_t value = 0xDEAD;
    EXPECT_EQ(fresh.GetNumber(path, name, &value), S_OK);
    return value;
}

}  // namespace

TEST(PlistRoot, MissingFileIsCreatedEmptyAndWritesReachDisk)
{
    TempDir home;
    std::string folder = home / "config/kestrin";
    PlistRoot root({folder});
    uint32_t level = 7;
    EXPECT_EQ(root.GetNumber({"trace"}, "Level", &level), E_FAIL);
    EXPECT_EQ(kestrin::policy::test::ModeOf(folder), 0700u);
    EXPECT_EQ(kestrin::policy::test::ModeOf(root.FilePath()), 0600u);
    PlistPtr tree;
    ASSERT_EQ(ParsePlist(ReadFile(root.FilePath()), &tree), S_OK);
    EXPECT_EQ(plist_dict_get_size(tree.get()), 0u);

    ASSERT_EQ(root.SetValue({"trace"}, "Level", NewNumber(5)), S_OK);
    EXPECT_EQ(NumberOnDisk(folder, {"trace"}, "Level"), 5u);
    EXPECT_EQ(kestrin::policy::test::ModeOf(root.FilePath()), 0600u);

    // The system file is never created by reading.
    PlistRoot system({home / "xdg/kestrin", 0755, 0644, false});
    EXPECT_FALSE(system.IsConfigured({}, "x"));
    EXPECT_FALSE(kestrin::policy::test::Exists(home / "xdg/kestrin"));
}

// An older version's folder, file and lock file, open to all, are the
// user's alone after the next write.
TEST(PlistRoot, WiderFolderFileAndLockFileAreNarrowedAtTheNextWrite)
{
    TempDir home;
    std::string folder = home / "kestrin";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    WriteFile(folder + "/" + kPlistFileName, XmlOf(""));
    WriteFile(folder + "/" + kPlistLockName, "");
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod((folder + "/" + kPlistFileName).c_str(), 0666), 0);
    ASSERT_EQ(chmod((folder + "/" + kPlistLockName).c_str(), 0666), 0);
    PlistRoot root({folder});
    ASSERT_EQ(root.SetValue({"trace"}, "Level", NewNumber(5)), S_OK);
    EXPECT_EQ(kestrin::policy::test::ModeOf(folder), 0700u);
    EXPECT_EQ(kestrin::policy::test::ModeOf(root.FilePath()), 0600u);
    EXPECT_EQ(kestrin::policy::test::ModeOf(folder + "/" + kPlistLockName), 0600u);
}

TEST(PlistRoot, NamesKeepTheirSpellingAndCompareWithoutCase)
{
    TempDir dir;
    WriteFile(dir / kPlistFileName, XmlOf("<key>trace</key><dict><key>Level</key><integer>1</integer>"
                                          "<key>sub</key><dict/></dict>"));
    PlistRoot root({dir.Path()});
    ASSERT_EQ(root.SetValue({"TRACE"}, "level", NewNumber(3)), S_OK);
    uint32_t value = 0;
    ASSERT_EQ(root.GetNumber({"Trace"}, "LEVEL", &value), S_OK);
    EXPECT_EQ(value, 3u);
    std::string file = ReadFile(root.FilePath());
    EXPECT_NE(file.find("<key>Level</key>"), std::string::npos);
    EXPECT_EQ(file.find("<key>level</key>"), std::string::npos);
    EXPECT_EQ(file.find("TRACE"), std::string::npos);
    // A sub-key is not a value.
    EXPECT_FALSE(root.IsConfigured({"trace"}, "sub"));
    EXPECT_TRUE(root.IsConfigured({"trace"}, "level"));
    std::string name;
    ASSERT_TRUE(root.SubKeyAt({"trace"}, 0, &name));
    EXPECT_EQ(name, "sub");
    EXPECT_FALSE(root.SubKeyAt({"trace"}, 1, &name));
}

// The walk by index serves every index in file order from one look at the
// dictionary, and follows the tree when a save replaces it.
TEST(PlistRoot, SubKeysByIndexFollowEverySave)
{
    TempDir dir;
    std::string body = "<key>apps</key><dict>";
    for (int i = 0; i < 50; ++i)
        body += "<key>app" + std::to_string(i) + "</key><dict/><key>value" + std::to_string(i)
                + "</key><integer>1</integer>";
    WriteFile(dir / kPlistFileName, XmlOf((body + "</dict>").c_str()));
    PlistRoot root({dir.Path()});
    std::string name;
    for (long i = 49; i >= 0; --i) {
        ASSERT_TRUE(root.SubKeyAt({"apps"}, i, &name));
        EXPECT_EQ(name, "app" + std::to_string(i));
    }
    EXPECT_FALSE(root.SubKeyAt({"apps"}, 50, &name));
    EXPECT_FALSE(root.SubKeyAt({"apps"}, -1, &name));
    EXPECT_FALSE(root.SubKeyAt({"none"}, 0, &name));

    ASSERT_EQ(root.SetValue({"apps", "added"}, "x", NewNumber(1)), S_OK);
    ASSERT_EQ(root.DeleteSubkey({"apps"}, "app0"), S_OK);
    ASSERT_TRUE(root.SubKeyAt({"apps"}, 0, &name));
    EXPECT_EQ(name, "app1");
    ASSERT_TRUE(root.SubKeyAt({"apps"}, 49, &name));
    EXPECT_EQ(name, "added");
    EXPECT_FALSE(root.SubKeyAt({"apps"}, 50, &name));
}

TEST(PlistRoot, WritesThatCannotBeStoredFailAndChangeNothing)
{
    TempDir dir;
    WriteFile(dir / kPlistFileName, XmlOf("<key>trace</key><integer>1</integer>"));
    PlistRoot root({dir.Path()});
    std::string before = ReadFile(root.FilePath());
    // "trace" is a value, not a key: nothing can be stored below it.
    EXPECT_EQ(root.SetValue({"trace", "deeper"}, "Level", NewNumber(5)), E_FAIL);
    EXPECT_EQ(ReadFile(root.FilePath()), before);
    // Removing what is not there is no change and no failure.
    EXPECT_EQ(root.SetValue({"nothing"}, "Level", nullptr), S_OK);
    EXPECT_EQ(root.DeleteSubkey({"nothing"}, "x"), S_OK);
    EXPECT_EQ(ReadFile(root.FilePath()), before);
}

// A file that does not parse is said with the line where it goes wrong, as
// far as its tags show it, and never written over until it is mended.
TEST(PlistRoot, CorruptFileIsNeverOverwritten)
{
    const struct {
        std::string text;
        size_t line;
        unsigned fault = ZELK_POLICY_FILE_SYNTAX;
    } cases[] = {
        {"", 0, ZELK_POLICY_FILE_EMPTY},
        {"not a plist at all", 0},
        {"<?xml version=\"1.0\"?><plist><array/></plist>", 0},
        {"<?xml version=\"1.0\"?><plist><dict><key>a</key>", 1},
        // The header takes three lines, the typo is on the seventh.
        {XmlOf("<key>trace</key>\n<dict>\n<key>Level</key>\n<integer>1</intger>\n</dict>\n"), 7},
        {XmlOf("<key>Level</key>\n<intger>1</intger>\n"), 5},
        // Markup in a comment, a CDATA section and a DOCTYPE is not a tag.
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ <!ENTITY x \"<y>\"> ]>\n<plist>\n<!-- <dict> -->\n"
         "<dict><key><![CDATA[<a>]]></key>\n<string>b</strin>\n</dict>\n</plist>\n",
         6},
        {XmlOf("<key>a</key>\n<dict>\n<key>b</key>\n<string>c</string>\n"), 9},
        {XmlOf("<key>a</key><string>b</string>\n<string unclosed"), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        WriteFile(dir / kPlistFileName, c.text);
        PlistRoot root({dir.Path()});
        uint32_t value;
        EXPECT_EQ(root.GetNumber({}, "a", &value), E_FAIL);
        size_t line = 99;
        unsigned fault = 99;
        EXPECT_TRUE(root.Unreadable(&fault, &line));
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(line, c.line);
        EXPECT_LT(root.SetValue({"trace"}, "Level", NewNumber(5)), 0);
        EXPECT_LT(root.DeleteSubkey({}, "a"), 0);
        EXPECT_EQ(ReadFile(dir / kPlistFileName), c.text);
        EXPECT_TRUE(root.Unreadable(&fault, &line));
        // Once repaired, writes work again.
        WriteFile(dir / kPlistFileName, XmlOf(""));
        EXPECT_EQ(root.SetValue({"trace"}, "Level", NewNumber(5)), S_OK);
        EXPECT_EQ(NumberOnDisk(dir.Path(), {"trace"}, "Level"), 5u);
        EXPECT_FALSE(root.Unreadable(&fault, &line));
    }
}

TEST(PlistRoot, FailedSaveKeepsMemoryAndDiskTheSame)
{
    TempDir dir;
    PlistRoot root({dir.Path()});
    ASSERT_EQ(root.SetValue({"k"}, "small", NewNumber(1)), S_OK);
    std::string before = ReadFile(root.FilePath());

    // A file-size limit makes the save of a large value fail (even for root).
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string big(64 * 1024, 'x');
    HRESULT hr = root.SetValue({"k"}, "big", PlistPtr(plist_new_string(big.c_str())));
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);

    EXPECT_LT(hr, 0);
    std::string text;
    EXPECT_EQ(root.GetString({"k"}, "big", &text), E_FAIL);
    EXPECT_EQ(ReadFile(root.FilePath()), before);
    // No temporary file is left in the folder: only the file and its lock file.
    auto entries = std::filesystem::directory_iterator(dir.Path());
    EXPECT_EQ(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)), 2);
}

TEST(PlistRoot, ListenersBySpellingPathAndOwner)
{
    TempDir dir;
    PlistRoot root({dir.Path()});
    ASSERT_EQ(root.SetValue({"profiles", "old"}, "x", NewNumber(1)), S_OK);
    SignalCounter onProfiles, onNew, ownerCallback, replacement, hook;
    int owner1 = 0, owner2 = 0;
    root.SetCallback(&owner1, {"profiles"}, &onProfiles);
    root.SetCallback(&owner2, {"profiles", "new"}, &onNew);

    // A new sub-key tells the listener of the key above it; an existing one does not.
    ASSERT_EQ(root.SetValue({"profiles", "new"}, "x", NewNumber(1)), S_OK);
    EXPECT_EQ(onProfiles.Count(), 1);
    EXPECT_EQ(onNew.Count(), 1);
    ASSERT_EQ(root.SetValue({"profiles", "new"}, "x", NewNumber(2)), S_OK);
    EXPECT_EQ(onProfiles.Count(), 1);
    EXPECT_EQ(onNew.Count(), 2);
    // Deleting a sub-key tells the parent's and the deleted key's listeners.
    ASSERT_EQ(root.DeleteSubkey({"profiles"}, "NEW"), S_OK);
    EXPECT_EQ(onProfiles.Count(), 2);
    EXPECT_EQ(onNew.Count(), 3);

    // An owner's own callback is replaced by its next one and removed by NULL;
    // signals added by others stay, and each is removed alone.
    root.SetCallback(&owner1, {"profiles"}, &ownerCallback);
    root.AddSignal(&owner1, {"profiles"}, &hook);
    root.AddSignal(&owner1, {"profiles"}, &hook);
    root.SetCallback(&owner1, {"profiles"}, &replacement);
    root.SignalAll();
    EXPECT_EQ(onProfiles.Count(), 2);
    EXPECT_EQ(ownerCallback.Count(), 0);
    EXPECT_EQ(replacement.Count(), 1);
    EXPECT_EQ(hook.Count(), 1);
    root.SetCallback(&owner1, {"profiles"}, nullptr);
    root.SignalAll();
    EXPECT_EQ(replacement.Count(), 1);
    EXPECT_EQ(hook.Count(), 2);
    root.RemoveSignal(&owner1, &hook);
    root.RemoveOwner(&owner2);
    root.SignalAll();
    EXPECT_EQ(hook.Count(), 2);
    EXPECT_EQ(onNew.Count(), 5);
}

namespace {
// A signal that removes its own and another listener while being called.
class SelfRemoving : public ZELK::ISignal {
public:
    SelfRemoving(PlistRoot* root, const void* other) : m_root(root), m_other(other) {}
    virtual ~SelfRemoving() = default;
    void Signal() override
    {
        ++calls;
        m_root->RemoveOwner(this);
        m_root->RemoveOwner(m_other);
    }
    int calls = 0;

private:
    PlistRoot* m_root;
    const void* m_other;
};
}  // namespace

TEST(PlistRoot, SignalsMayRemoveListenersWhileBeingCalled)
{
    TempDir dir;
    PlistRoot root({dir.Path()});
    int other = 0;
    SignalCounter later;
    SelfRemoving first(&root, &other);
    root.SetCallback(&first, {}, &first);
    root.SetCallback(&other, {}, &later);
    root.SignalAll();
    root.SignalAll();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(later.Count(), 0);
}

namespace {

// Rewrites the file in place, as another process's plistlib does.
void WriteAsAnotherProcess(const std::string& file, const std::string& key, int value)
{
    int status = -1;
    kestrin::policy::test::RunPython("p = '" + file
                                         + "'\n"
                                           "d = plistlib.load(open(p, 'rb'))\n"
                                           "d['"
                                         + key + "'] = {'b': " + std::to_string(value)
                                         + "}\n"
                                           "open(p, 'wb').write(plistlib.dumps(d))\n",
                                     &status);
    ASSERT_EQ(status, 0);
}

// A listener that keeps the thread calling it, the policy event thread, until
// released: the notices of other folders wait meanwhile, in the order they came.
class HoldingSignal : public ZELK::ISignal {
public:
    virtual ~HoldingSignal() { Release(); }
    void Signal() override
    {
        std::unique_lock<std::mutex> guard(m_lock);
        ++m_calls;
        m_changed.notify_all();
        m_changed.wait(guard, [this] { return m_released; });
    }
    bool WaitForCalls(int calls)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::minutes(1), [&] { return m_calls >= calls; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_calls = 0;
    bool m_released = false;
};

}  // namespace

// Another process's change is told to every listener once, whichever comes
// first: its notice, or a write of ours that merges it. The order is made
// here, not left to the machine's load.
TEST(PlistRoot, AnotherProcessesChangeIsKeptAndSignalledOnce)
{
    TempDir dir, elsewhereDir;
    std::atomic<int> outside {0};
    PlistRoot root({dir.Path()}, [&] { ++outside; });
    // Watched before the other root: of two notices due at once, this root's
    // is delivered first.
    ASSERT_EQ(root.Load(), S_OK);
    PlistRoot holder({elsewhereDir.Path()});
    HoldingSignal hold;
    holder.SetCallback(&hold, {}, &hold);
    ASSERT_EQ(holder.Load(), S_OK);
    SignalCounter listener, elsewhere;
    int owner = 0, owner2 = 0;
    root.SetCallback(&owner, {"mine"}, &listener);
    root.SetCallback(&owner2, {"unrelated"}, &elsewhere);
    ASSERT_EQ(root.SetValue({"mine"}, "a", NewNumber(1)), S_OK);
    EXPECT_EQ(listener.Count(), 1);

    // Its notice late: the event thread is held on the other root while
    // another process changes the file and a write of ours merges it.
    ASSERT_NO_FATAL_FAILURE(WriteAsAnotherProcess(holder.FilePath(), "held", 1));
    ASSERT_TRUE(hold.WaitForCalls(1));
    ASSERT_NO_FATAL_FAILURE(WriteAsAnotherProcess(root.FilePath(), "theirs", 2));
    ASSERT_EQ(root.SetValue({"mine"}, "c", NewNumber(3)), S_OK);
    // Everybody hears of the merged outside change once; the write adds nothing.
    EXPECT_EQ(listener.Count(), 2);
    EXPECT_EQ(elsewhere.Count(), 1);
    EXPECT_EQ(outside.load(), 1);
    // The late notice, delivered before the other root's next one, adds
    // nothing either.
    hold.Release();
    ASSERT_NO_FATAL_FAILURE(WriteAsAnotherProcess(holder.FilePath(), "held", 2));
    ASSERT_TRUE(hold.WaitForCalls(2));
    EXPECT_EQ(listener.Count(), 2);
    EXPECT_EQ(elsewhere.Count(), 1);
    EXPECT_EQ(outside.load(), 1);

    // Its notice first: everybody hears of it then, and the write that
    // follows is told to its own key alone.
    ASSERT_NO_FATAL_FAILURE(WriteAsAnotherProcess(root.FilePath(), "theirs", 4));
    ASSERT_TRUE(elsewhere.WaitFor(2, 60000));
    EXPECT_EQ(listener.Count(), 3);
    EXPECT_EQ(outside.load(), 2);
    ASSERT_EQ(root.SetValue({"mine"}, "d", NewNumber(5)), S_OK);
    EXPECT_EQ(listener.Count(), 4);
    EXPECT_EQ(elsewhere.Count(), 2);
    EXPECT_EQ(outside.load(), 2);

    std::string out = kestrin::policy::test::RunPython("print(json.dumps(plistlib.load(open('" + root.FilePath()
                                                       + "', 'rb')), sort_keys=True))");
    EXPECT_EQ(out, "{\"mine\": {\"a\": 1, \"c\": 3, \"d\": 5}, \"theirs\": {\"b\": 4}}\n");
    uint32_t value = 0;
    ASSERT_EQ(root.GetNumber({"theirs"}, "b", &value), S_OK);
    EXPECT_EQ(value, 4u);
}

// Reads find dictionaries by path once per tree: a dictionary found, or found
// missing, before a write or another process's change is looked up again.
TEST(PlistRoot, ReadsAfterAChangeSeeTheNewTree)
{
    TempDir dir;
    WriteFile(dir / kPlistFileName, XmlOf("<key>profiles</key><dict><key>a</key><dict><key>n</key><integer>1</integer>"
                                          "</dict></dict>"));
    PlistRoot root({dir.Path()});
    uint32_t value = 0;
    ASSERT_EQ(root.GetNumber({"profiles", "a"}, "n", &value), S_OK);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(root.GetNumber({"profiles", "b"}, "n", &value), E_FAIL);

    ASSERT_EQ(root.SetValue({"profiles", "b"}, "n", NewNumber(2)), S_OK);
    ASSERT_EQ(root.GetNumber({"profiles", "b"}, "n", &value), S_OK);
    EXPECT_EQ(value, 2u);

    int status = -1;
    kestrin::policy::test::RunPython("p = '" + root.FilePath()
                                         + "'\n"
                                           "d = plistlib.load(open(p, 'rb'))\n"
                                           "d['profiles'] = {'a': {'n': 3}}\n"
                                           "open(p, 'wb').write(plistlib.dumps(d))\n",
                                     &status);
    ASSERT_EQ(status, 0);
    // A write elsewhere takes the other process's file in first.
    ASSERT_EQ(root.SetValue({"other"}, "x", NewNumber(1)), S_OK);
    ASSERT_EQ(root.GetNumber({"profiles", "a"}, "n", &value), S_OK);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(root.GetNumber({"profiles", "b"}, "n", &value), E_FAIL);
    ASSERT_EQ(root.GetNumber({"PROFILES", "A"}, "N", &value), S_OK);
    EXPECT_EQ(value, 3u);
}

TEST(PlistRoot, SaveRemovesTemporaryFilesLeftByEarlierProcesses)
{
    TempDir dir;
    PlistRoot root({dir.Path()});
    root.Load();
    // A minute and more: left by a process that stopped mid-save. Younger ones
    // may belong to a writer still at work, and other names are not ours.
    struct Case {
        const char* name;
        int ageSeconds;
        bool removed;
    } cases[] = {{".settings.plist.Ab3xY9", 3600, true},  {".settings.plist.000000", 61, true},
                 {".settings.plist.Fresh1", 5, false},    {".settings.plist.lock", 3600, false},
                 {".settings.plist.Ab3xY", 3600, false},  {".settings.plist.Ab3xY90", 3600, false},
                 {".settings.plist.Ab-xY9", 3600, false}, {"settings.plist.Ab3xY9", 3600, false},
                 {".other.plist.Ab3xY9", 3600, false}};
    for (const Case& c : cases) {
        WriteFile(dir / c.name, "partial");
        struct timespec times[2] = {{time(nullptr) - c.ageSeconds, 0}, {time(nullptr) - c.ageSeconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / c.name).c_str(), times, 0), 0);
    }
    ASSERT_EQ(mkdir((dir / ".settings.plist.Folder").c_str(), 0700), 0);

    ASSERT_EQ(root.SetValue({"trace"}, "Level", NewNumber(1)), S_OK);
    for (const Case& c : cases)
        EXPECT_EQ(kestrin::policy::test::Exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(kestrin::policy::test::Exists(dir / ".settings.plist.Folder"));
    // The save's own temporary file is gone too.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 1 + std::size(cases) - 2 + 1);
}

// A file made unreadable by its mode is served as empty and said to be
// unreadable; mended by its mode alone, with nothing written, it is read and
// its listeners hear of it. Root reads every file: its run drops the
// capability (the test below, by setpriv).
TEST(PlistRoot, AFileMendedByItsModeIsTakenUp)
{
    TempDir dir;
    const std::string file = dir / kPlistFileName;
    WriteFile(file, XmlOf("<key>trace</key><dict><key>Level</key><integer>3</integer></dict>"));
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    const int probe = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "this process reads a file of mode 000; run without the capability to";
    }
    PlistRoot root({dir.Path()});
    SignalCounter listener;
    int owner = 0;
    root.SetCallback(&owner, {"trace"}, &listener);
    uint32_t level = 0;
    EXPECT_EQ(root.GetNumber({"trace"}, "Level", &level), E_FAIL);
    size_t line = 99;
    unsigned fault = 99;
    EXPECT_TRUE(root.Unreadable(&fault, &line));
    EXPECT_EQ(fault, ZELK_POLICY_FILE_DENIED);
    EXPECT_EQ(line, 0u);

    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(listener.WaitFor(1, 30000));
    EXPECT_EQ(root.GetNumber({"trace"}, "Level", &level), S_OK);
    EXPECT_EQ(level, 3u);
    EXPECT_FALSE(root.Unreadable(&fault, &line));
    EXPECT_EQ(listener.Count(), 1);
}

// The settings file a link to a file kept elsewhere, as dotfiles are: a save
// writes the file the link leads to, beside it, and keeps the link. A link
// that leads to no file, to what is no regular file or not the user's, or
// through a folder others can change, is kept too, and nothing is written
// through it: the save fails, the file it leads to stays as it was.
TEST(PlistRoot, ASaveWhereTheFileIsALinkWritesTheFileItLeadsToOrNothing)
{
    TempDir dir;
    struct Case {
        const char* name;
        const char* folderOfTarget;  // made 0700, or 01777 / 0777 below
        mode_t folderMode;
        const char* link;  // to the target, from the settings folder
        bool mine;         // the target is the user's own
        bool written;
    };
    const bool root = geteuid() == 0;
    const Case cases[] = {
        {"to a file in a folder of the user's", "dots", 0700, "../dots/settings.plist", true, true},
        {"to a file in a sticky folder", "sticky", 01777, "../sticky/settings.plist", true, true},
        {"to a file in a folder open to all", "open", 0777, "../open/settings.plist", true, false},
        {"that leads to no file", "none", 0700, "../none/missing.plist", true, false},
        {"to a folder", "folder", 0700, "../folder", true, false},
        {"to a file of another user", "theirs", 0700, "../theirs/settings.plist", false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.mine && !root)
            continue;
        const std::string base = dir / std::to_string(n++);
        const std::string settings = base + "/kestrin";
        const std::string target = base + "/" + c.folderOfTarget + "/settings.plist";
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((base + "/" + c.folderOfTarget).c_str(), 0700), 0);
        const std::string before = XmlOf("<key>trace</key><dict><key>Level</key><integer>3</integer></dict>");
        const bool file = std::string(c.link).ends_with("settings.plist");
        if (file) {
            WriteFile(target, before);
            ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        }
        if (!c.mine) {
            ASSERT_EQ(chown(target.c_str(), 54322, 54322), 0);
        }
        ASSERT_EQ(chmod((base + "/" + c.folderOfTarget).c_str(), c.folderMode), 0);
        const std::string link = settings + "/" + kPlistFileName;
        ASSERT_EQ(symlink(c.link, link.c_str()), 0);

        PlistRoot saving({settings});
        const HRESULT hr = saving.SetValue({"trace"}, "Level", NewNumber(5));
        struct stat entry {};
        ASSERT_EQ(lstat(link.c_str(), &entry), 0);
        EXPECT_TRUE(S_ISLNK(entry.st_mode));
        if (c.written) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(NumberOnDisk(settings, {"trace"}, "Level"), 5u);
            EXPECT_EQ(kestrin::policy::test::ModeOf(target), 0600u);
            // The temporary file was renamed: only the file is in its folder.
            size_t entries = 0;
            for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(base + "/" + c.folderOfTarget))
                ++entries;
            EXPECT_EQ(entries, 1u);
        } else {
            EXPECT_LT(hr, 0);
            if (file) {
                EXPECT_EQ(ReadFile(target), before);
            }
            uint32_t level = 0;
            EXPECT_FALSE(saving.GetNumber({"trace"}, "Level", &level) == S_OK && level == 5);
        }
    }
}

// Threads save and signal all the time, holding the tree's lock through each
// file write and the listeners' lock through each call of a slow listener,
// while the process forks: every child reads its settings and closes its key
// (forgets its listeners) at once, however the fork fell, and none waits for
// a lock that only a thread it did not inherit could give back.
TEST(PlistRoot, AChildForkedWhileOtherThreadsSaveAndSignalReadsItsSettings)
{
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's sanitizer runtime takes no lock of its allocator at a fork:
    // a child forked while the saving thread refills a size class waits for
    // that lock for good. The normal build runs this test.
    GTEST_SKIP() << "the sanitizer's runtime takes no locks of its own at a fork";
#endif
    TempDir dir;
    PlistRoot root({dir.Path()});
    ASSERT_EQ(root.SetValue({"trace"}, "Level", NewNumber(1)), S_OK);
    struct SlowSignal : ZELK::ISignal {
        virtual ~SlowSignal() = default;
        void Signal() override { usleep(500); }
    } slow;
    int owner = 0;
    root.SetCallback(&owner, {"trace"}, &slow);
    std::atomic<bool> stop {false};
    std::atomic<int> saves {0};
    std::atomic<int> signals {0};
    std::thread saver([&] {
        for (uint32_t level = 2; !stop; ++level) {
            root.SetValue({"trace"}, "Level", NewNumber(level));
            ++saves;
        }
    });
    std::thread signaller([&] {
        while (!stop) {
            root.SignalAll();
            ++signals;
        }
    });
    struct Stopped {
        std::atomic<bool>& stop;
        std::thread& saver;
        std::thread& signaller;
        ~Stopped()
        {
            stop = true;
            saver.join();
            signaller.join();
        }
    } stopped {stop, saver, signaller};

    constexpr int kForks = 40;
    constexpr int kChildMs = 30000;
    for (int i = 0; i < kForks; ++i) {
        // Forked in the middle of the saves and the signals.
        const int saved = saves;
        const int signalled = signals;
        for (int waited = 0; (saves == saved || signals == signalled) && waited < kChildMs; ++waited)
            usleep(1000);
        ASSERT_NE(saved, saves.load()) << "the saving thread made no save in " << kChildMs << " ms";
        ASSERT_NE(signalled, signals.load()) << "the signalling thread signalled nothing in " << kChildMs << " ms";
        fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            uint32_t level = 0;
            const bool read = root.GetNumber({"trace"}, "Level", &level) == S_OK && level >= 1;
            root.RemoveOwner(&owner);
            _exit(read ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = -1;
        pid_t ended = 0;
        for (int waited = 0; (ended = waitpid(child, &status, WNOHANG)) == 0 && waited < kChildMs; ++waited)
            usleep(1000);
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        ASSERT_EQ(child, ended) << "fork " << i << ": the child was not done in " << kChildMs
                                << " ms: it waits for a lock of the root that another thread held at the fork";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i << ": status " << status;
    }
}
