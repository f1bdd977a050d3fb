// Several processes writing to one store at once, and writers killed at
// random points: every identity whose import returned success (and whose
// delete never started) is there afterwards, and SQLite finds the file sound.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "pki.h"

namespace kestrin::keystore::test {
namespace {

std::string WriterProgram()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    return path.substr(0, path.rfind('/') + 1) + "store_writer";
}

// One store_writer process; its output read line by line.
class Writer {
public:
    Writer(const std::string& path, const char* mode, int imports, const std::string& tag)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::string program = WriterProgram();
            std::string count = std::to_string(imports);
            execl(program.c_str(), program.c_str(), path.c_str(), mode, count.c_str(), tag.c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~Writer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ != nullptr)
            fclose(out_);
    }
    bool Started() const { return pid_ > 0 && out_ != nullptr; }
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

std::string Hex(const Fingerprint& sha1)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : sha1) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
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
        found.insert(Hex(identity.sha1));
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

}  // namespace
}  // namespace kestrin::keystore::test
