// The command-line tool kestrin-keystore, run as a program on a store that
// this process holds open: PKCS#12 files that `openssl pkcs12 -export` made,
// the password from a file or a terminal, trust settings, usage errors.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "pki.h"

namespace kestrin::keystore::test {
namespace {

std::string ToolProgram()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/') + 1) + "bin/kestrin-keystore";
}

class ToolTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        Pki::Get().MakeEndEntity("alice", "ec", "Alice Tool", "clientAuth");
        Pki::Get().ExportPkcs12("alice-tool", "alice", "Alice", false);
        const std::string password = "secret\n";
        WriteFile(temp_.path() + "/password", {reinterpret_cast<const uint8_t*>(password.data()), password.size()});
    }

    // Runs the tool in the store's XDG folders, with more of the
    // environment's variables in `environment`; the exit status, standard
    // output and error together in `output`.
    int Tool(const std::string& args, std::string* output = nullptr, const std::string& environment = "")
    {
        std::string command = "cd " + temp_.path() + " && XDG_DATA_HOME=" + temp_.path() + "/data " + environment + " "
                              + ToolProgram() + " " + args + " 2>&1 </dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return -1;
        std::string text;
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, n);
        int status = pclose(pipe);
        if (output != nullptr)
            *output = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string P12() const { return Pki::Get().Path("alice-tool.p12"); }
    static Fingerprint Sha1(const std::string& name)
    {
        Fingerprint sha1 {};
        EXPECT_EQ(CertificateSha1(Pki::Get().Der(name), &sha1), S_OK);
        return sha1;
    }
    static std::string Sha1Of(const std::string& name)
    {
        Fingerprint sha1 = Sha1(name);
        static const char kDigits[] = "0123456789ABCDEF";
        std::string hex;
        for (uint8_t b : sha1) {
            hex += kDigits[b >> 4];
            hex += kDigits[b & 15];
        }
        return hex;
    }
};

TEST_F(ToolTest, ImportListAndDeleteAnIdentity)
{
    std::string out;
    EXPECT_EQ(Tool("import " + P12() + " --password-file wrong-name", &out), 1) << out;
    const std::string wrong = "nope\n";
    WriteFile(temp_.path() + "/wrong", {reinterpret_cast<const uint8_t*>(wrong.data()), wrong.size()});
    EXPECT_EQ(Tool("import " + P12() + " --password-file wrong", &out), 1);
    EXPECT_NE(out.find("wrong PKCS#12 password"), std::string::npos) << out;
    // Without a password file the password is asked on the terminal, never taken from elsewhere.
    EXPECT_EQ(Tool("import " + P12(), &out), 1);
    EXPECT_NE(out.find("no terminal"), std::string::npos) << out;

    ASSERT_EQ(Tool("import " + P12() + " --password-file password", &out), 0) << out;
    const std::string sha1 = Sha1Of("alice");
    EXPECT_NE(out.find(sha1), std::string::npos) << out;
    std::vector<Identity> identities;
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0].printName, "Alice");

    ASSERT_EQ(Tool("list", &out), 0);
    EXPECT_NE(out.find(sha1 + "  \"Alice\"  Alice Tool"), std::string::npos) << out;
    EXPECT_EQ(Tool("delete Bob", &out), 1);
    EXPECT_NE(out.find("no identity \"Bob\""), std::string::npos) << out;
    EXPECT_EQ(Tool("delete Alice"), 0);
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    EXPECT_TRUE(identities.empty());
    // By its certificate's SHA-1, in either case.
    ASSERT_EQ(Tool("import " + P12() + " --password-file password"), 0);
    std::string lower = sha1;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Tool("delete " + lower), 0);
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    EXPECT_TRUE(identities.empty());
}

// A PKCS#12 import loads OpenSSL's legacy provider into the key store's own
// library context: the tool's end releases both before OpenSSL's clean-up at
// exit, never after it (the preloaded probe ends the tool with 70 then).
TEST_F(ToolTest, TheToolReleasesItsOpenSslStateBeforeOpenSslsCleanUp)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string environment = std::string("LD_PRELOAD=") + KESTRIN_OPENSSL_EXIT_PROBE + " ASAN_OPTIONS='"
                                    + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0'";
    std::string out;
    EXPECT_EQ(Tool("import " + P12() + " --password-file password", &out, environment), 0) << out;
    EXPECT_EQ(out.find("openssl-exit-probe"), std::string::npos) << out;
}

TEST_F(ToolTest, TrustAndUntrustACertificate)
{
    const std::string ca = Sha1Of("ca");
    std::string out;
    ASSERT_EQ(Tool("trust " + Pki::Get().Path("ca.pem"), &out), 0) << out;
    TrustSetting setting = TrustSetting::Unspecified;
    ASSERT_EQ(store_->GetTrustSetting(TrustDomain::User, Sha1("ca"), &setting), S_OK);
    EXPECT_EQ(setting, TrustSetting::Trusted);
    ASSERT_EQ(Tool("list", &out), 0);
    EXPECT_NE(out.find(ca + "  trusted  Kestrin Test CA"), std::string::npos) << out;

    EXPECT_EQ(Tool("untrust " + ca, &out), 0) << out;
    EXPECT_EQ(store_->GetTrustSetting(TrustDomain::User, Sha1("ca"), &setting), S_FALSE);
    EXPECT_EQ(Tool("untrust " + Pki::Get().Path("ca.pem"), &out), 1);
    EXPECT_NE(out.find("no trust setting"), std::string::npos) << out;
    EXPECT_EQ(Tool("trust " + P12(), &out), 1);
    EXPECT_NE(out.find("cannot read a certificate"), std::string::npos) << out;
}

TEST_F(ToolTest, WithoutAPasswordFileThePasswordIsAskedOnTheTerminalWithoutEcho)
{
    // Python's pty module plays the user at a terminal.
    const std::string script = "import os, pty, sys\n"
                               "pid, fd = pty.fork()\n"
                               "if pid == 0:\n"
                               "    os.execv(sys.argv[1], [sys.argv[1], 'import', sys.argv[2]])\n"
                               "out = b''\n"
                               "def more():\n"
                               "    global out\n"
                               "    try:\n"
                               "        chunk = os.read(fd, 1024)\n"
                               "    except OSError:\n"
                               "        return False\n"
                               "    out += chunk\n"
                               "    return len(chunk) > 0\n"
                               "while b'Password of' not in out and more():\n"
                               "    pass\n"
                               "os.write(fd, b'secret\\n')\n"
                               "while more():\n"
                               "    pass\n"
                               "status = os.waitpid(pid, 0)[1]\n"
                               "print(out.decode(errors='replace'))\n"
                               "print('status=%d' % os.waitstatus_to_exitcode(status))\n";
    WriteFile(temp_.path() + "/user.py", {reinterpret_cast<const uint8_t*>(script.data()), script.size()});
    FILE* pipe = popen(("XDG_DATA_HOME=" + temp_.path() + "/data python3 " + temp_.path() + "/user.py " + ToolProgram()
                        + " " + P12() + " 2>&1")
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    pclose(pipe);
    EXPECT_NE(out.find("Password of \"" + P12() + "\": "), std::string::npos) << out;
    EXPECT_NE(out.find("imported " + Sha1Of("alice")), std::string::npos) << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
}

// Runs a bash script in a mount namespace of its own (as the user), where it
// may mount a small or read-only file system; false when the system allows none.
bool RunIsolated(const std::string& script, std::string* output)
{
    if (!Shell("unshare -Urm true"))
        return false;
    std::string command = "unshare -Urm bash -c '" + script + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output->append(buffer, n);
    pclose(pipe);
    return true;
}

// The line of `output` that begins with `label` and a colon, without them.
std::string Labelled(const std::string& output, const std::string& label)
{
    const std::string text = "\n" + output;
    size_t at = text.find("\n" + label + ": ");
    if (at == std::string::npos)
        return "(no line)";
    at += label.size() + 3;
    return text.substr(at, text.find('\n', at) - at);
}

TEST_F(ToolTest, AFullDiskOrAReadOnlyFolderChangesNothing)
{
    Pki::Get().MakeEndEntity("bob", "ec", "Bob Tool", "clientAuth");
    Pki::Get().ExportPkcs12("bob-tool", "bob", "Bob", false);
    store_.reset();
    const std::string data = temp_.path() + "/data";
    const std::string db = data + "/kestrin/keystore.db";
    const std::string tool = ToolProgram() + " ";
    const std::string holder = ToolProgram().substr(0, ToolProgram().rfind("/bin/")) + "/tests/store_writer " + db;
    const std::string pw = " --password-file " + temp_.path() + "/password";
    const std::string bob = Pki::Get().Path("bob-tool.p12");
    const std::string readOnly = "mount --bind " + data + " " + data + " && mount -o remount,bind,ro " + data + "\n";
    // A store held open by the key store itself, as the service holds one,
    // keeps the journal files; the disk then fills up, and later the folder
    // turns read-only. `run LABEL COMMAND…` prints the command's output on
    // one line after the label, with its exit status; `held LABEL` has the
    // held store list its identities.
    std::string script = "cd " + temp_.path() + " && mount -t tmpfs -o size=400k tmpfs " + data + " || exit 1\n";
    script += "export XDG_DATA_HOME=" + data + "\n";
    script += "run() { label=$1; shift; echo \"$label:\" $(\"$@\" 2>&1) \"status=$?\"; }\n";
    script += "held() { echo >&${H[1]}; read -r -u ${H[0]} line; echo \"$1: $line\"; }\n";
    script += "run first " + tool + "import " + P12() + pw + "\n";
    script += "coproc H { " + holder + " serve; }\n";
    script += "read -r -u ${H[0]} line; echo \"held: $line\"\n";
    script += "dd if=/dev/zero of=" + data + "/filler bs=4k 2>/dev/null\n";
    script += "run \"full import\" " + tool + "import " + bob + pw + "\n";
    script += "run \"full list\" " + tool + "list\n";
    script += "held \"full held\"\n";
    script += "rm " + data + "/filler\n";
    script += "run integrity python3 -c \"import sqlite3, sys; print(sqlite3.connect(sys.argv[1])"
              ".execute(\\\"PRAGMA integrity_check\\\").fetchone()[0])\" "
              + db + "\n";
    script += readOnly;
    script += "run \"read-only import\" " + tool + "import " + bob + pw + "\n";
    script += "run \"read-only list\" " + tool + "list\n";
    script += "held \"read-only held\"\n";
    // A fresh start: once the last connection has ended in a writable
    // folder, no journal file is left beside the store.
    script += "exec {H[1]}>&-; wait\n";
    script += "umount " + data + " && " + tool + "list >/dev/null\n";
    script += readOnly;
    script += "run \"journal files\" find " + data + "/kestrin -name \"*-shm\" -o -name \"*-wal\"\n";
    script += "run \"fresh list\" " + tool + "list\n";
    std::string out;
    if (!RunIsolated(script, &out))
        GTEST_SKIP() << "no mount namespace for a small file system";
    const std::string full = "the disk of the key store is full; nothing was changed";
    const std::string refused = "cannot be written; nothing was changed";
    const std::string alice = "\"Alice\" Alice Tool";
    const std::string folder = "its folder \"" + data + "/kestrin\" is read-only (Read-only file system)";
    struct {
        const char* label;
        std::vector<std::string> says;
    } rows[] = {
        {"first", {"status=0"}},
        {"held", {"listed Alice"}},
        {"full import", {full, "status=1"}},
        {"full list", {alice, "status=0"}},
        {"full held", {"listed Alice"}},
        {"integrity", {"ok status=0"}},
        {"read-only import", {refused, "status=1"}},
        // What the store has is still served: to a new process while another
        // one holds the store open, and to the store held open.
        {"read-only list", {alice, "status=0"}},
        {"read-only held", {"listed Alice"}},
        // With nothing open, the store cannot be read: the folder is named.
        {"fresh list", {"Key store \"" + db + "\": cannot be read: " + folder, "(0xA0C00009) status=1"}},
    };
    for (const auto& row : rows) {
        const std::string line = Labelled(out, row.label);
        for (const std::string& expected : row.says)
            EXPECT_NE(line.find(expected), std::string::npos) << row.label << ": " << expected << " in:\n" << out;
    }
    EXPECT_EQ(Labelled(out, "journal files"), "status=0") << out;
    // Bob's import never took effect, for any reader.
    EXPECT_EQ(out.find("Bob"), std::string::npos) << out;
}

TEST_F(ToolTest, AStoreLockedByAnotherProcessIsReadButNotChanged)
{
    // Python's sqlite3 holds the write lock until its input ends.
    const std::string script = "import sqlite3, sys\n"
                               "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                               "c.execute('BEGIN IMMEDIATE')\n"
                               "print('locked', flush=True)\n"
                               "sys.stdin.read()\n";
    int toHolder[2];
    int fromHolder[2];
    ASSERT_EQ(pipe(toHolder), 0);
    ASSERT_EQ(pipe(fromHolder), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        dup2(toHolder[0], 0);
        dup2(fromHolder[1], 1);
        close(toHolder[1]);
        close(fromHolder[0]);
        execlp("python3", "python3", "-c", script.c_str(), StorePath().c_str(), nullptr);
        _exit(127);
    }
    close(toHolder[0]);
    close(fromHolder[1]);
    std::string said;
    char c = 0;
    while (read(fromHolder[0], &c, 1) == 1 && c != '\n')
        said += c;
    ASSERT_EQ(said, "locked");

    std::string out;
    EXPECT_EQ(Tool("list", &out), 0) << out;
    EXPECT_EQ(Tool("import " + P12() + " --password-file password", &out), 1);
    EXPECT_NE(out.find("locked by another process for too long; nothing was changed"), std::string::npos) << out;
    close(toHolder[1]);
    close(fromHolder[0]);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    std::vector<Identity> identities;
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    EXPECT_TRUE(identities.empty());
    EXPECT_EQ(Tool("import " + P12() + " --password-file password"), 0);
}

TEST_F(ToolTest, UsageErrorsAndHelp)
{
    struct {
        const char* args;
        int status;
        const char* says;
    } cases[] = {
        {"", 2, "no command"},
        {"frob", 2, "unknown command \"frob\""},
        {"import", 2, "import takes FILE.p12"},
        {"import a.p12 --password secret", 2, "import takes FILE.p12"},
        {"list everything", 2, "list takes no arguments"},
        {"delete", 2, "delete takes one"},
        {"trust a.pem b.pem", 2, "trust takes one"},
        {"--help", 0, "Usage: kestrin-keystore"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Tool(c.args, &out), c.status) << c.args;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    }
}

}  // namespace
}  // namespace kestrin::keystore::test
