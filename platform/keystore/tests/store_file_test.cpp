// The database file: where it lives, its modes, and files that are not a key store.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "db.h"
#include "pki.h"

namespace kestrin::keystore::test {
namespace {

// Builds a state on disk in a temporary folder, opens a key store on it, and judges the outcome
// from outside through file modes, existence checks, raw bytes and direct SQLite connections.
// Tests with a table of cases take a new temporary folder for each, so leftovers can't carry over.
// One test calls the database open step itself; another keeps a store open while its folder is
// renamed. The default path is checked through environment variables alone. Those and the umask
// belong to the whole process, so a test that changes them has to put them back.
mode_t ModeOf(const std::string& path)
{
    // Zeroed so that a failed stat, already recorded as a test failure, yields mode 0 instead of
    // leftover stack contents.
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Drops the file type but keeps the setuid, setgid and sticky bits: a regular file's 0100600
    // becomes 0600, while a stray sticky bit would still break the comparison.
    return st.st_mode & 07777;
}

// Restores the umask from its destructor, so that a failed ASSERT, which returns from the test
// early, can't leave the changed mask to later tests.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous_(umask(mask)) {}
    ~UmaskGuard() { umask(previous_); }

private:
    mode_t previous_;
};

TEST(StoreFileTest, CreatesPrivateFoldersAndFilesWhateverTheUmask)
{
    TempDir temp;
    // Mask 0 takes nothing away from the modes requested at creation, so narrow modes seen below
    // are the store's own doing. Declared before the store, it still holds while the store closes.
    UmaskGuard open(0);
    Options options;
    options.path = temp.path() + "/share/kestrin/keystore.db";
    std::unique_ptr<KeyStore> store;
    ASSERT_EQ(KeyStore::Open(options, &store), S_OK);
    const uint8_t secret[] = {1, 2, 3};
    ASSERT_EQ(store->SetPassword("QEV Hearthgate", "hgt", secret), S_OK);

    EXPECT_EQ(ModeOf(temp.path() + "/share"), 0700u);
    EXPECT_EQ(ModeOf(temp.path() + "/share/kestrin"), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::string file = options.path + suffix;
        // The side files may or may not exist at this moment, so they are checked if present. The
        // main file must exist, which is why it is checked again after the loop without this
        // condition.
        if (std::filesystem::exists(file)) {
            EXPECT_EQ(ModeOf(file), 0600u) << file;
        }
    }
    EXPECT_EQ(ModeOf(options.path), 0600u);
}

TEST(StoreFileTest, ReopenKeepsDataAndNarrowsAWidenedFile)
{
    TempDir temp;
    Options options;
    options.path = temp.path() + "/keystore.db";
    const uint8_t secret[] = {'p', 'w'};
    {
        // The scope closes this store before the modes are widened, so the narrowing is checked on
        // a fresh open.
        std::unique_ptr<KeyStore> store;
        ASSERT_EQ(KeyStore::Open(options, &store), S_OK);
        ASSERT_EQ(store->SetPassword("svc", "acct", secret), S_OK);
    }
    // The folder and the change marker too, as an older version left them.
    ASSERT_EQ(chmod(options.path.c_str(), 0644), 0);
    // chmod fails on a missing file, so this also requires that the first SetPassword left a
    // change marker behind.
    ASSERT_EQ(chmod((options.path + "-changed").c_str(), 0666), 0);
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    std::unique_ptr<KeyStore> store;
    ASSERT_EQ(KeyStore::Open(options, &store), S_OK);
    EXPECT_EQ(ModeOf(options.path), 0600u);
    EXPECT_EQ(ModeOf(temp.path()), 0700u);
    // The marker's mode is checked after another write, whereas the file and folder must be narrow
    // as soon as the store is open.
    ASSERT_EQ(store->SetPassword("svc", "other", secret), S_OK);
    EXPECT_EQ(ModeOf(options.path + "-changed"), 0600u);
    SecretBytes read;
    ASSERT_EQ(store->GetPassword("svc", "acct", &read), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(read.data(), read.data() + read.size()), std::vector<uint8_t>({'p', 'w'}));
}

TEST(StoreFileTest, DefaultPathFollowsXdgDataHome)
{
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards `saved` serves just
    // as a null test, telling a variable that was unset from one that was empty.
    std::string keep = saved ? saved : "";
    std::string path;
    setenv("XDG_DATA_HOME", "/data/home", 1);
    // EXPECT rather than ASSERT here: an early return would skip the lines that restore the
    // environment.
    EXPECT_EQ(KeyStore::DefaultPath(&path), S_OK);
    EXPECT_EQ(path, "/data/home/kestrin/keystore.db");
    // A relative value is ignored.
    setenv("XDG_DATA_HOME", "relative", 1);
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(KeyStore::DefaultPath(&path), S_OK);
    EXPECT_EQ(path, "/home/someone/.local/share/kestrin/keystore.db");
    setenv("HOME", home.c_str(), 1);
    if (saved) {
        setenv("XDG_DATA_HOME", keep.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

// Makes a valid SQLite file with an unrelated table, so the refusal has to come from what the
// database holds, not from its header.
void MakeForeignDatabase(const std::string& path)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(text); INSERT INTO notes VALUES('mine')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    chmod(path.c_str(), 0600);
}

// Turns a real store into a newer one by raising its version row to 2. The store is closed first,
// so the raw connection works on the file alone.
void MakeNewerKeyStore(const std::string& path)
{
    Options options;
    options.path = path;
    std::unique_ptr<KeyStore> store;
    ASSERT_EQ(KeyStore::Open(options, &store), S_OK);
    store.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE meta SET value = 2 WHERE key = 'version'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closing the last connection folds a -wal back into the database and removes it, so the bytes
    // compared later are complete and the test starts with no -wal.
    sqlite3_close(db);
}

struct NotAStoreCase {
    const char* name;
    // A plain function pointer: the lambdas in the table convert to it because they capture
    // nothing.
    void (*make)(const std::string& path);
    HRESULT expected;
    const char* messagePart;
};

const NotAStoreCase kNotAStore[] = {
    {"text",
     [](const std::string& p) {
         const std::string text = "This is the user's own file, not a database.\n";
         WriteFile(p, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
     },
     KEYSTORE_E_NOT_DATABASE, "not a database"},
    {"short",
     [](const std::string& p) {
         // Three bytes, fewer than the 16-byte string that opens an SQLite file, so there is no
         // whole header to compare.
         WriteFile(p, std::vector<uint8_t> {'S', 'Q', 'L'});
     },
     KEYSTORE_E_NOT_DATABASE, "not a database"},
    {"foreign database", MakeForeignDatabase, KEYSTORE_E_FOREIGN_DATABASE, "not a key store"},
    {"newer key store", MakeNewerKeyStore, KEYSTORE_E_NEWER_FORMAT, "newer version"},
};

TEST(StoreFileTest, AFileThatIsNotAKeyStoreIsReportedAndLeftUnchanged)
{
    for (const auto& c : kNotAStore) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        std::string path = temp.path() + "/keystore.db";
        c.make(path);
        // Taken after the file is made and before the open, so a difference later can only come
        // from the attempt to open it.
        auto before = ReadFile(path);
        mode_t modeBefore = ModeOf(path);

        Options options;
        options.path = path;
        std::unique_ptr<KeyStore> store;
        std::string message;
        EXPECT_EQ(KeyStore::Open(options, &store, &message), c.expected);
        EXPECT_EQ(store, nullptr);
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
        // The code needs a text of its own, not the general "failure".
        EXPECT_STRNE(ResultText(c.expected), "failure");

        EXPECT_EQ(ReadFile(path), before);
        EXPECT_EQ(ModeOf(path), modeBefore);
        EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
        EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    }
}

TEST(StoreFileTest, ASymbolicLinkOrFolderIsRefused)
{
    TempDir temp;
    std::string target = temp.path() + "/elsewhere.db";
    std::string link = temp.path() + "/keystore.db";
    // The link dangles, so besides the refusal the test can see whether the open created a file
    // through it: the target must still be absent.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Options options;
    options.path = link;
    std::unique_ptr<KeyStore> store;
    EXPECT_EQ(KeyStore::Open(options, &store), KEYSTORE_E_UNSAFE_PATH);
    EXPECT_FALSE(std::filesystem::exists(target));

    options.path = temp.path() + "/folder.db";
    ASSERT_EQ(mkdir(options.path.c_str(), 0700), 0);
    EXPECT_EQ(KeyStore::Open(options, &store), KEYSTORE_E_UNSAFE_PATH);
}

// The step a store takes to open its folder again after the folder at its
// path was found there, but is gone when the step runs (moved away to put
// another in its place): a read makes nothing, and answers that the folder
// is not there; only a store that is to write makes the folders again.
TEST(StoreFileTest, TheOpenStepOfAReadMakesNoFolderThatWentAfterTheLook)
{
    struct Case {
        const char* name;
        const char* removed;  // below the test's folder
        bool make;
    };
    const Case cases[] = {
        {"the store's folder, on a read", "/data/kestrin", false},
        {"the folder above it too, on a read", "/data", false},
        {"the folder above it too, to write", "/data", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const std::string path = temp.path() + "/data/kestrin/keystore.db";
        Options options;
        options.path = path;
        std::unique_ptr<KeyStore> store;
        ASSERT_EQ(KeyStore::Open(options, &store), S_OK);
        store.reset();
        // Renamed rather than deleted, so the path is empty while the old contents live on under
        // "aside".
        ASSERT_EQ(rename((temp.path() + c.removed).c_str(), (temp.path() + "/aside").c_str()), 0);

        sqlite3* db = nullptr;
        detail::StoreFolder folder;
        std::string message;
        // Called directly with the folder already gone, which stands for the moment between a
        // store's look at the path and its open step.
        const HRESULT hr = detail::OpenDatabase(path, c.make, &db, &folder, &message);
        // Runs after a failed open too; sqlite3_close accepts a null pointer and does nothing.
        sqlite3_close(db);
        folder.Close();
        if (c.make) {
            EXPECT_EQ(hr, S_OK) << message;
            EXPECT_EQ(ModeOf(temp.path() + "/data/kestrin"), 0700u);
            continue;
        }
        EXPECT_EQ(hr, KEYSTORE_E_NOT_FOUND);
        // The message names the store's own folder even in the case where "/data" above it was
        // what went.
        EXPECT_EQ(message, "Key store \"" + path + "\": its folder \"" + temp.path() + "/data/kestrin\" is not there");
        EXPECT_FALSE(std::filesystem::exists(temp.path() + c.removed));
    }
}

// A store that is open follows its path: a write after its own folder went
// makes that folder again, but the folders above it are the user's, who may
// have moved the data home away to move it back: none of them is made.
TEST(StoreFileTest, AWriteMakesAgainTheStoresOwnFolderAloneNeverTheDataHome)
{
    struct Case {
        const char* name;
        const char* moved;  // below the test's folder
        bool madeAgain;
    };
    const Case cases[] = {
        {"the store's own folder moved away", "/data/kestrin", true},
        {"the data home moved away", "/data", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        Options options;
        options.path = temp.path() + "/data/kestrin/keystore.db";
        std::unique_ptr<KeyStore> store;
        ASSERT_EQ(KeyStore::Open(options, &store), S_OK);
        const uint8_t first[] = {1};
        ASSERT_EQ(store->SetPassword("QEV Hearthgate", "first", first), S_OK);
        const std::string moved = temp.path() + c.moved;
        // Renamed with the store still open: the descriptors it holds keep leading to the moved
        // folder, so reads can go on succeeding for a while.
        ASSERT_EQ(rename(moved.c_str(), (temp.path() + "/aside").c_str()), 0);
        // The store answers from the folder it holds until its watch tells it
        // that the path names none: a read fails from then on.
        std::vector<PasswordItem> items;
        // A generous limit for a busy machine; the loop ends as soon as a read fails.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (SUCCEEDED(store->ListPasswords(&items)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Asked once more after the loop, to tell a store that noticed the move from one that ran
        // out of time.
        ASSERT_TRUE(FAILED(store->ListPasswords(&items))) << "the store did not follow its path";

        const uint8_t second[] = {2};
        const HRESULT hr = store->SetPassword("QEV Hearthgate", "second", second);
        // With "/data" moved, existence of that path is the test: making the store's folder again
        // would have needed "/data" first.
        EXPECT_EQ(std::filesystem::exists(moved), c.madeAgain);
        if (c.madeAgain) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(ModeOf(moved), 0700u);
            continue;
        }
        EXPECT_TRUE(FAILED(hr));
        // Moved back, it is the store again, with what it held.
        ASSERT_EQ(rename((temp.path() + "/aside").c_str(), moved.c_str()), 0);
        // The same store object is used without reopening, so it must find its way back to the
        // returned folder by itself.
        EXPECT_EQ(store->SetPassword("QEV Hearthgate", "second", second), S_OK);
        SecretBytes read;
        // "first" was written before the move, so reading it shows that this is the original
        // database and not a new, empty one.
        EXPECT_EQ(store->GetPassword("QEV Hearthgate", "first", &read), S_OK);
        EXPECT_EQ(std::vector<uint8_t>(read.span().begin(), read.span().end()),
                  std::vector<uint8_t>(std::begin(first), std::end(first)));
    }
}

}  // namespace
}  // namespace kestrin::keystore::test
