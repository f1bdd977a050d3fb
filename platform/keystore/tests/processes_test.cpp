// Several processes writing to one store at once, and writers killed at
// random points: every identity whose import returned success (and whose
// delete never started) is there afterwards, and SQLite finds the file sound.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "pki.h"

namespace kestrin::keystore::test {
namespace {

// One store_writer process; its output read line by line, its input
// written line by line.
class Writer {
public:
    Writer(const std::string& path, const char* mode, int imports, const std::string& tag)
        : Writer({path, mode, std::to_string(imports), tag})
    {}
    explicit Writer(const std::vector<std::string>& args)
    {
        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        // Made before the fork: the child only makes system calls up to its
        // exec, since the test program may have threads.
        std::string program = WriterProgram();
        std::vector<char*> argv {program.data()};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        out_ = fdopen(out[0], "r");
        in_ = fdopen(in[1], "w");
    }
    ~Writer()
    {
        if (in_ != nullptr)
            fclose(in_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ != nullptr)
            fclose(out_);
    }
    bool Started() const { return pid_ > 0 && out_ != nullptr && in_ != nullptr; }
    // One line of input: a question to a serving writer.
    void Ask()
    {
        std::fputc('\n', in_);
        std::fflush(in_);
    }
    // Ends the input, which ends a serving writer.
    void EndInput()
    {
        fclose(in_);
        in_ = nullptr;
    }
    // False at the end of its output.
    bool ReadLine(std::string* line)
    {
        char buffer[128];
        if (out_ == nullptr || fgets(buffer, sizeof buffer, out_) == nullptr)
            return false;
        *line = buffer;
        if (!line->empty() && line->back() == '\n')
            line->pop_back();
        return true;
    }
    void Kill() { kill(pid_, SIGKILL); }
    // The exit status, or -1 after a signal.
    int Wait()
    {
        int status = 0;
        pid_t got = waitpid(pid_, &status, 0);
        pid_ = -1;
        return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    FILE* in_ = nullptr;
};

// What the writers reported: identities that must be there, and those
// whose delete started (either way is right for them).
struct Tally {
    std::set<std::string> committed;
    std::set<std::string> uncertain;
    size_t imports = 0;

    void Take(const std::string& line)
    {
        if (line.size() < 2)
            return;
        std::string sha1 = line.substr(1);
        if (line[0] == '+') {
            committed.insert(sha1);
            ++imports;
        } else if (line[0] == '?') {
            committed.erase(sha1);
            uncertain.insert(sha1);
        }
    }
    void Drain(Writer& writer)
    {
        std::string line;
        while (writer.ReadLine(&line))
            Take(line);
    }
};

std::string IntegrityCheck(const std::string& path)
{
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        result = "cannot run";
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK
            && sqlite3_step(st) == SQLITE_ROW) {
            result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return result;
}

// Opens the store as a new process would and checks it against the tally;
// answers the number of committed identities found.
size_t CheckStore(const std::string& path, const Tally& tally)
{
    Options options;
    options.path = path;
    std::unique_ptr<KeyStore> store;
    std::string message;
    EXPECT_EQ(KeyStore::Open(options, &store, &message), S_OK) << message;
    EXPECT_EQ(IntegrityCheck(path), "ok");
    std::vector<Identity> identities;
    if (!store || store->ListIdentities(&identities) != S_OK) {
        ADD_FAILURE() << "cannot list the identities";
        return 0;
    }
    std::set<std::string> found;
    for (const Identity& identity : identities)
        found.insert(FingerprintHex(identity.sha1));
    size_t present = 0;
    for (const std::string& sha1 : tally.committed) {
        if (found.count(sha1) != 0)
            ++present;
        else
            ADD_FAILURE() << "lost " << sha1;
    }
    return present;
}

TEST(ProcessesTest, WritersBesideAHeldConnectionLoseNothing)
{
    TempDir temp;
    const std::string path = temp.path() + "/kestrin/keystore.db";
    // The holder keeps a monitor's connection and opens short-lived ones
    // beside it; two others open, import, delete and close, a hundred
    // imports each.
    Writer holder(path, "hold", 100, "held");
    Writer first(path, "churn", 100, "first");
    Writer second(path, "churn", 100, "second");
    ASSERT_TRUE(holder.Started() && first.Started() && second.Started());
    Tally tally;
    for (Writer* writer : {&holder, &first, &second})
        tally.Drain(*writer);
    for (Writer* writer : {&holder, &first, &second})
        EXPECT_EQ(writer->Wait(), 0);
    EXPECT_EQ(tally.imports, 300u);
    size_t found = CheckStore(path, tally);
    std::printf("committed %zu identities, found %zu (of %zu imports)\n", tally.committed.size(), found, tally.imports);
}

TEST(ProcessesTest, AWriterKilledAtAnyPointLosesNothing)
{
    TempDir temp;
    const std::string path = temp.path() + "/keystore.db";
    std::mt19937 random(std::random_device {}());
    Tally tally;
    size_t found = 0;
    for (int trial = 0; trial < 100; ++trial) {
        SCOPED_TRACE(trial);
        Writer writer(path, "churn", 1000000, "killed" + std::to_string(trial));
        ASSERT_TRUE(writer.Started());
        // Killed after a few reported steps and a little more, so that the
        // kill lands anywhere: opening, writing, committing or closing.
        std::string line;
        for (unsigned steps = random() % 4; steps > 0 && writer.ReadLine(&line); --steps)
            tally.Take(line);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        writer.Kill();
        tally.Drain(writer);
        writer.Wait();
        // What a kill breaks stays broken: a look every ten kills finds it.
        if (trial % 10 == 9)
            found = CheckStore(path, tally);
        if (HasFailure())
            break;
    }
    std::printf("committed %zu identities, found %zu (of %zu imports)\n", tally.committed.size(), found, tally.imports);
}

// The tool's output (standard output and error) for `args`, with its store
// in the data folder `data`.
std::string Tool(const std::string& data, const std::string& args)
{
    const std::string command =
        "XDG_DATA_HOME=" + ShellWord(data) + " " + ToolProgram() + " " + args + " 2>&1 </dev/null";
    std::string text;
    ShellOutput(command, &text);
    return text;
}

// A store restored from a backup, moved over the one a signing process
// holds open: from then on that process signs with the new file's
// identities only, and the old file's last commit, still in the -wal when
// the file was moved, is never read over the new file by a later run.
TEST(ProcessesTest, AStoreMovedOverAnOpenOneIsUsedFromThenOn)
{
    TempDir temp;
    const std::string data = temp.path() + "/data";
    const std::string path = data + "/kestrin/keystore.db";
    Pki& pki = Pki::Get();
    pki.MakeEndEntity("replaced-old", "ec", "Replaced Old", "clientAuth");
    pki.ExportPkcs12("replaced-old", "replaced-old", "OldOne", false);
    pki.MakeEndEntity("replaced-new", "ec", "Replaced New", "clientAuth");
    pki.ExportPkcs12("replaced-new", "replaced-new", "NewOne", false);
    const std::string password = temp.path() + "/password";
    WriteFile(password, std::vector<uint8_t> {'s', 'e', 'c', 'r', 'e', 't', '\n'});

    Writer signer({path, "sign"});
    ASSERT_TRUE(signer.Started());
    std::string line;
    ASSERT_TRUE(signer.ReadLine(&line));
    // Imported while the signer holds the store, so that the commit stays
    // in the -wal.
    ASSERT_NE(Tool(data, "import " + pki.Path("replaced-old.p12") + " --password-file " + password).find("OldOne"),
              std::string::npos);
    signer.Ask();
    ASSERT_TRUE(signer.ReadLine(&line));
    ASSERT_EQ(line, "signed OldOne");
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));

    const std::string other = temp.path() + "/other/keystore.db";
    {
        Options options;
        options.path = other;
        std::unique_ptr<KeyStore> store;
        ASSERT_EQ(KeyStore::Open(options, &store), S_OK);
        Pkcs12Import import;
        ASSERT_EQ(store->ImportPkcs12(pki.P12("replaced-new"), "secret", &import), S_OK);
    }
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);

    // Asked until the signer has taken in the new file, as long as it may
    // take on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        signer.Ask();
        ASSERT_TRUE(signer.ReadLine(&line));
        if (line != "signed OldOne")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(line, "signed NewOne");

    // A tool run now, the signer still running, and after it ended.
    std::string listed = Tool(data, "list");
    EXPECT_NE(listed.find("NewOne"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("OldOne"), std::string::npos) << listed;
    signer.EndInput();
    while (signer.ReadLine(&line)) {
    }
    EXPECT_EQ(signer.Wait(), 0);
    listed = Tool(data, "list");
    EXPECT_NE(listed.find("NewOne"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("OldOne"), std::string::npos) << listed;
    EXPECT_EQ(IntegrityCheck(path), "ok");
}

// The process's open descriptors that lead to the folder `dir`.
std::set<int> DescriptorsOf(const std::string& dir)
{
    std::set<int> found;
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(dir, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unread;
        if (std::filesystem::read_symlink(entry.path(), unread) == folder)
            found.insert(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// Two stores of one folder in a process, the first closed first, and a
// store of another folder opened in between on the number the first one's
// folder had: the last close in the first folder reaches none of the second
// folder's files, so an import by the tool in another process is seen by
// the open store and kept, and no "-shm" file stays behind.
TEST(ProcessesTest, ClosingAStoreReachesNoOtherFolderOpenedOnItsNumber)
{
    TempDir temp;
    const std::string first = temp.path() + "/first";
    const std::string data = temp.path() + "/data";
    const std::string second = data + "/kestrin";
    Pki& pki = Pki::Get();
    pki.MakeEndEntity("numbered", "ec", "Numbered", "clientAuth");
    pki.ExportPkcs12("numbered", "numbered", "Numbered", false);
    const std::string password = temp.path() + "/password";
    WriteFile(password, std::vector<uint8_t> {'s', 'e', 'c', 'r', 'e', 't', '\n'});

    Options options;
    options.path = first + "/keystore.db";
    std::unique_ptr<KeyStore> a, b, c;
    ASSERT_EQ(KeyStore::Open(options, &a), S_OK);
    ASSERT_EQ(KeyStore::Open(options, &b), S_OK);
    const std::set<int> before = DescriptorsOf(first);
    a.reset();
    // A number the first folder no longer has is the lowest free one while
    // the second folder is opened, as it would be in a quiet process.
    std::vector<int> fillers;
    const std::set<int> after = DescriptorsOf(first);
    for (int freed : before) {
        if (after.count(freed) != 0)
            continue;
        for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            if (fd >= freed) {
                close(fd);
                break;
            }
            fillers.push_back(fd);
        }
        break;
    }
    options.path = second + "/keystore.db";
    ASSERT_EQ(KeyStore::Open(options, &c), S_OK);
    for (int fd : fillers)
        close(fd);
    b.reset();
    EXPECT_TRUE(std::filesystem::exists(second + "/keystore.db-shm"));

    const std::string imported = Tool(data, "import " + pki.Path("numbered.p12") + " --password-file " + password);
    ASSERT_NE(imported.find("imported"), std::string::npos) << imported;
    std::vector<Identity> identities;
    EXPECT_EQ(c->ListIdentities(&identities), S_OK);
    EXPECT_EQ(identities.size(), 1u);
    c.reset();
    const std::string listed = Tool(data, "list");
    EXPECT_NE(listed.find("Numbered"), std::string::npos) << listed;
    for (const std::string& dir : {first, second})
        EXPECT_FALSE(std::filesystem::exists(dir + "/keystore.db-shm")) << dir;
    EXPECT_EQ(IntegrityCheck(second + "/keystore.db"), "ok");
}

}  // namespace
}  // namespace kestrin::keystore::test
