// The command-line tool kestrin-keystore, run as a program on a store that
// this process holds open: PKCS#12 files that `openssl pkcs12 -export` made,
// the password from a file or a terminal, trust settings, usage errors.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pki.h"
#include "zelk_escape_controls.h"

namespace kestrin::keystore::test {
namespace {

using kestrin::runtime::TextInQuotes;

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
    // environment's variables in `environment`, in a session of its own, so
    // that it never finds a terminal to ask on; the exit status, standard
    // output and error together in `output`.
    int Tool(const std::string& args, std::string* output = nullptr, const std::string& environment = "")
    {
        std::string command = "cd " + temp_.path() + " && XDG_DATA_HOME=" + temp_.path() + "/data " + environment
                              + " setsid -w " + ToolProgram() + " " + args + " 2>&1 </dev/null";
        std::string text;
        const int status = ShellOutput(command, &text);
        if (output != nullptr)
            *output = text;
        return status;
    }
    std::string P12() const { return Pki::Get().Path("alice-tool.p12"); }
    // Runs the tool with `args` in the store's XDG folders as the job of a
    // pseudo-terminal, where Python's pty module plays the user: at each
    // prompt of `typed` it types that prompt's line (with Enter, unless it
    // ends with Ctrl-D, "\x04"). What the terminal
    // showed, then "status=" and the exit status.
    std::string AtTerminal(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& typed)
    {
        const std::string script = "import os, pty, sys\n"
                                   "command = sys.argv[2:2 + int(sys.argv[1])]\n"
                                   "typed = sys.argv[2 + len(command):]\n"
                                   "pid, fd = pty.fork()\n"
                                   "if pid == 0:\n"
                                   "    os.execv(command[0], command)\n"
                                   "out = b''\n"
                                   "def more():\n"
                                   "    global out\n"
                                   "    try:\n"
                                   "        chunk = os.read(fd, 1024)\n"
                                   "    except OSError:\n"
                                   "        return False\n"
                                   "    out += chunk\n"
                                   "    return len(chunk) > 0\n"
                                   "for prompt, line in zip(typed[::2], typed[1::2]):\n"
                                   "    while prompt.encode() not in out and more():\n"
                                   "        pass\n"
                                   "    if prompt.encode() not in out:\n"
                                   "        break\n"
                                   "    os.write(fd, line.encode() + (b'' if line.endswith('\\x04') else b'\\n'))\n"
                                   "while more():\n"
                                   "    pass\n"
                                   "status = os.waitpid(pid, 0)[1]\n"
                                   "print(out.decode(errors='replace'))\n"
                                   "print('status=%d' % os.waitstatus_to_exitcode(status))\n";
        WriteFile(temp_.path() + "/user.py", {reinterpret_cast<const uint8_t*>(script.data()), script.size()});
        std::string command = "XDG_DATA_HOME=" + temp_.path() + "/data python3 " + temp_.path() + "/user.py "
                              + std::to_string(args.size() + 1) + " " + ShellWord(ToolProgram());
        for (const std::string& arg : args)
            command += " " + ShellWord(arg);
        for (const auto& [prompt, line] : typed)
            command += " " + ShellWord(prompt) + " " + ShellWord(line);
        std::string out;
        ShellOutput(command + " 2>&1", &out);
        return out;
    }
    static Fingerprint Sha1(const std::string& name)
    {
        Fingerprint sha1 {};
        EXPECT_EQ(CertificateSha1(Pki::Get().Der(name), &sha1), S_OK);
        return sha1;
    }
    static std::string Sha1Of(const std::string& name) { return FingerprintHex(Sha1(name)); }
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
    EXPECT_EQ(Tool("trust " + P12(), &out), 1);
    EXPECT_NE(out.find("cannot read a certificate"), std::string::npos) << out;
}

// A name or a SHA-1 that names nothing is refused with one line that speaks
// of what was asked for, the way it was asked.
TEST_F(ToolTest, WhatNamesNothingIsSaidOfAsItWasNamed)
{
    ASSERT_EQ(Tool("import " + P12() + " --password-file password"), 0);
    const std::string ca = Sha1Of("ca");
    const std::string names =
        "; \"kestrin-keystore list\" shows them, \"kestrin-keystore --help\" how a name is written\n";
    const struct {
        std::string args;
        std::string said;
    } refusals[] = {
        {"delete --sha1 " + ca,
         "no identity has the certificate SHA-1 " + ca + "; \"kestrin-keystore list\" shows each identity's SHA-1\n"},
        {"delete Bob", "no identity has the print name \"Bob\", as given or as list shows it" + names},
        {"delete --as-listed 'Bob\\n'", "no identity has the print name \"Bob\\\\n\" as list shows it" + names},
        {"delete " + ca, "no identity has the certificate SHA-1 or the print name \"" + ca
                             + "\", as given or as list shows it" + names},
        {"remove-password --as-given s a", "no password item \"s\" \"a\" as given" + names},
        {"untrust " + ca, "the certificate " + ca
                              + " has no trust setting to clear; \"kestrin-keystore list\" shows the trusted ones\n"},
        {"untrust " + Pki::Get().Path("ca.pem"),
         "the certificate in \"" + Pki::Get().Path("ca.pem") + "\", " + ca
             + " Kestrin Test CA, has no trust setting to clear; \"kestrin-keystore list\" shows the trusted ones\n"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.args);
        std::string out;
        EXPECT_EQ(Tool(refusal.args, &out), 1);
        EXPECT_EQ(out, "kestrin-keystore: " + refusal.said);
    }
}

// What the tool does where a command could change more, or other, than the
// user meant, or would say less than happened: one row each, the tool run
// as a program on the store.
TEST_F(ToolTest, WhatACommandWouldChangeUnseenIsRefusedOrSaid)
{
    Pki& pki = Pki::Get();
    // A renewed certificate: a new key under the same print name.
    pki.MakeEndEntity("alice-renewed", "ec", "Alice Tool", "clientAuth");
    pki.ExportPkcs12("alice-renewed", "alice-renewed", "Alice", false);
    pki.ExportPkcs12("alice-own-name", "alice", "QEV Kestrin alice", false);
    pki.ExportPkcs12("alice-work", "alice", "Alice Work", false);
    const std::string alice = Sha1Of("alice");
    const std::string renewed = Sha1Of("alice-renewed");
    struct Row {
        const char* what;
        std::vector<std::string> before;  // PKCS#12 files in the store first
        std::string args;
        int status;
        std::string said;
        std::vector<std::string> left;  // print names of the identities left
    };
    const std::vector<Row> rows = {
        {"a print name that two identities share deletes neither",
         {"alice-tool", "alice-renewed"},
         "delete Alice",
         1,
         "kestrin-keystore: \"Alice\" names more than one identity, so nothing was deleted:\n"
         "  " + alice
             + " \"Alice\", by its print name as given: kestrin-keystore delete --sha1 " + alice
             + "\n"
               "  "
             + renewed + " \"Alice\", by its print name as given: kestrin-keystore delete --sha1 " + renewed + "\n",
         {"Alice", "Alice"}},
        {"a name of the service's own enrolled identities is not imported",
         {},
         "import " + pki.Path("alice-own-name.p12") + " --password-file password",
         1,
         "kestrin-keystore: \"" + pki.Path("alice-own-name.p12")
             + "\" holds the identity \"QEV Kestrin alice\": a name that begins with \"QEV Kestrin \" is one of "
               "the service's own enrolled identities, which the service deletes when it stops and at a start "
               "after a crash; nothing was imported. Export it again under another name (openssl pkcs12 -export -name "
               "NAME) and import that\n",
         {}},
        {"a key held under another name is renamed, and that is said",
         {"alice-tool"},
         "import " + pki.Path("alice-work.p12") + " --password-file password",
         0,
         "imported " + alice + " \"Alice Work\"; the store held its key under the name \"Alice\", now \"Alice Work\"\n",
         {"Alice Work"}},
        {"a file neither PEM nor DER is said to be neither",
         {},
         "trust password",
         1,
         "kestrin-keystore: cannot read a certificate from \"password\": it is not a certificate in PEM or DER "
         "form\n",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const std::string& p12 : row.before) {
            Pkcs12Import imported;
            ASSERT_EQ(store_->ImportPkcs12(pki.P12(p12), "secret", &imported), S_OK) << p12;
        }
        std::string out;
        EXPECT_EQ(Tool(row.args, &out), row.status) << out;
        EXPECT_EQ(out, row.said);
        std::vector<Identity> identities;
        ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
        std::vector<std::string> left;
        for (const Identity& identity : identities) {
            left.push_back(identity.printName);
            ASSERT_EQ(store_->DeleteIdentity(identity.sha1, DeletePart::Both), S_OK);
        }
        EXPECT_EQ(left, row.left);
    }
}

TEST_F(ToolTest, WithoutAPasswordFileThePasswordIsAskedOnTheTerminalWithoutEcho)
{
    const std::string out = AtTerminal({"import", P12()}, {{"Password of", "secret"}});
    EXPECT_NE(out.find("Password of \"" + P12() + "\": "), std::string::npos) << out;
    EXPECT_NE(out.find("imported " + Sha1Of("alice")), std::string::npos) << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
}

// The command a set-password refusal gives on the line of the new `item`,
// without the program's name; empty when no line names it.
std::string NewItemCommand(const std::string& said, const std::string& item)
{
    const std::string lead = "\n  " + item + ", a new item of the names as given: kestrin-keystore ";
    const size_t line = said.find(lead);
    if (line == std::string::npos)
        return "";
    const size_t start = line + lead.size();
    return said.substr(start, said.find('\n', start) - start);
}

// Names that read alike on a screen, a Latin "alice" and one with a
// Cyrillic "\u0430", a composed "caf\u00E9" and a decomposed one: list shows
// each apart, and each as list shows it names that one alone.
TEST_F(ToolTest, LookAlikeNamesAreListedApartAndNamedAlone)
{
    const uint8_t secret[] = {'s'};
    const std::pair<std::string, std::string> alike[] = {
        {"alice", "\xD0\xB0lice"},
        {"caf\xC3\xA9", "cafe\xCC\x81"},
    };
    for (const auto& [plain, other] : alike) {
        SCOPED_TRACE(plain);
        ASSERT_EQ(store_->SetPassword("VPN", plain, secret), S_OK);
        ASSERT_EQ(store_->SetPassword("VPN", other, secret), S_OK);
        std::string out;
        ASSERT_EQ(Tool("list", &out), 0) << out;
        const size_t at = out.find("Password items:\n");
        ASSERT_NE(at, std::string::npos) << out;
        std::istringstream lines(out.substr(at));
        const std::vector<std::string> words {std::istream_iterator<std::string>(lines), {}};
        ASSERT_EQ(words.size(), 6u) << out;
        EXPECT_NE(words[3], words[5]) << out;
        for (const std::string& name : {plain, other}) {
            EXPECT_EQ(Tool("remove-password --as-listed VPN " + ShellWord(TextInQuotes(name)), &out), 0) << out;
            SecretBytes kept;
            EXPECT_EQ(store_->GetPassword("VPN", name == plain ? other : plain, &kept), name == plain ? S_OK : S_FALSE);
        }
    }
    EXPECT_EQ(TextInQuotes("\xD0\xB0lice"), "\\u0430lice");
    EXPECT_EQ(TextInQuotes("cafe\xCC\x81"), "cafe\\u0301");
    EXPECT_EQ(TextInQuotes("caf\xC3\xA9"), "caf\xC3\xA9");
}

// A new password item beside one that its names name as list shows it is
// refused with a command that sets the new one when pasted into a shell,
// also where a name holds a control character.
TEST_F(ToolTest, TheCommandForANewItemSetsItWhenPasted)
{
    const uint8_t secret[] = {'s'};
    const std::string service = "VPN\t1";
    const std::string listed = "CORP\\alice";
    const std::string given = TextInQuotes(listed);
    ASSERT_EQ(store_->SetPassword(service, listed, secret), S_OK);
    std::string out;
    EXPECT_EQ(Tool("set-password " + ShellWord(service) + " " + ShellWord(given) + " --password-file password", &out),
              1)
        << out;
    const std::string command = NewItemCommand(out, "\"VPN\\t1\" \"" + TextInQuotes(given) + "\"");
    EXPECT_EQ(command, "set-password --as-given $'VPN\\t1' '" + given + "'") << out;
    ASSERT_FALSE(command.empty()) << out;
    EXPECT_EQ(ShellOutput("cd " + temp_.path() + " && XDG_DATA_HOME=" + temp_.path() + "/data setsid -w bash -c "
                              + ShellWord(ToolProgram() + " " + command + " --password-file password")
                              + " 2>&1 </dev/null",
                          &out),
              0)
        << out;
    SecretBytes set;
    ASSERT_EQ(store_->GetPassword(service, given, &set), S_OK);
    EXPECT_EQ(std::string(set.data(), set.data() + set.size()), "secret");
    ASSERT_EQ(store_->GetPassword(service, listed, &set), S_OK);
    EXPECT_EQ(std::string(set.data(), set.data() + set.size()), "s");
}

// A password item set from a file's first line, listed by its names alone,
// replaced and removed; the names escaped as any other text from outside.
TEST_F(ToolTest, SetListAndRemoveAPasswordItem)
{
    const std::string text = "0123456789abcdef\nsecond line\n";
    WriteFile(temp_.path() + "/server.pass", {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    std::string out;
    ASSERT_EQ(Tool("set-password 'QEV Hearthgate' hgt --password-file server.pass", &out), 0) << out;
    EXPECT_EQ(out, "set the password item \"QEV Hearthgate\" \"hgt\"\n");
    SecretBytes secret;
    ASSERT_EQ(store_->GetPassword("QEV Hearthgate", "hgt", &secret), S_OK);
    EXPECT_EQ(std::string(secret.data(), secret.data() + secret.size()), "0123456789abcdef");
    // The password file may come before the names.
    ASSERT_EQ(Tool("set-password --password-file password \"$(printf 'line\\nfeed')\" \"$(printf '\\033[8m')\"", &out),
              0)
        << out;
    ASSERT_EQ(Tool("list", &out), 0) << out;
    EXPECT_NE(out.find("Password items:\n  \"QEV Hearthgate\"  \"hgt\"\n  \"line\\nfeed\"  \"\\x1B[8m\"\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("0123456789abcdef"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;

    // Set again, the item takes the new password.
    ASSERT_EQ(Tool("set-password 'QEV Hearthgate' hgt --password-file password", &out), 0) << out;
    ASSERT_EQ(store_->GetPassword("QEV Hearthgate", "hgt", &secret), S_OK);
    EXPECT_EQ(std::string(secret.data(), secret.data() + secret.size()), "secret");

    // Nothing is stored from an empty first line, a missing file or no terminal.
    WriteFile(temp_.path() + "/empty", {reinterpret_cast<const uint8_t*>("\nx\n"), 3});
    EXPECT_EQ(Tool("set-password s a --password-file empty", &out), 1);
    EXPECT_NE(out.find("the password is empty"), std::string::npos) << out;
    EXPECT_EQ(Tool("set-password s a --password-file missing", &out), 1);
    EXPECT_NE(out.find("cannot read the password file \"missing\""), std::string::npos) << out;
    EXPECT_EQ(Tool("set-password s a", &out), 1);
    EXPECT_NE(out.find("no terminal"), std::string::npos) << out;
    EXPECT_EQ(Tool("set-password " + std::string(kMaxNameSize + 1, 's') + " a --password-file password", &out), 1);
    EXPECT_EQ(store_->GetPassword("s", "a", &secret), S_FALSE);

    EXPECT_EQ(Tool("remove-password 'QEV Hearthgate' hgt", &out), 0) << out;
    EXPECT_EQ(out, "removed the password item \"QEV Hearthgate\" \"hgt\"\n");
    EXPECT_EQ(store_->GetPassword("QEV Hearthgate", "hgt", &secret), S_FALSE);
    EXPECT_EQ(Tool("remove-password 'QEV Hearthgate' hgt", &out), 1);
    EXPECT_NE(out.find("no password item \"QEV Hearthgate\" \"hgt\""), std::string::npos) << out;
    // Only the item named: the other one stays.
    EXPECT_EQ(store_->GetPassword("line\nfeed", "\x1b[8m", &secret), S_OK);
}

// remove-password and delete take a name as it was given or as list shows
// it between quotes; where neither way names one, the refusal says so and
// where to look.
TEST_F(ToolTest, ANameIsTakenAsGivenOrAsListShowsIt)
{
    const std::string how = ", as given or as list shows it; \"kestrin-keystore list\" shows them, "
                            "\"kestrin-keystore --help\" how a name is written\n";
    const uint8_t secret[] = {'s'};
    struct Removal {
        std::vector<std::pair<std::string, std::string>> items;
        std::string args;
        int status;
        std::string said;
        // The item left, if any.
        std::pair<std::string, std::string> left;
    };
    const std::vector<Removal> removals = {
        // As set, and as list shows it.
        {{{"Corp VPN", "CORP\\alice"}},
         "'Corp VPN' 'CORP\\alice'",
         0,
         "removed the password item \"Corp VPN\" \"CORP\\\\alice\"\n",
         {}},
        {{{"Corp VPN", "CORP\\alice"}},
         "'Corp VPN' 'CORP\\\\alice'",
         0,
         "removed the password item \"Corp VPN\" \"CORP\\\\alice\"\n",
         {}},
        {{{"line\nfeed", "\x1b[8m"}},
         "\"$(printf 'line\\nfeed')\" \"$(printf '\\033[8m')\"",
         0,
         "removed the password item \"line\\nfeed\" \"\\x1B[8m\"\n",
         {}},
        {{{"line\nfeed", "\x1b[8m"}},
         "'line\\nfeed' '\\x1B[8m'",
         0,
         "removed the password item \"line\\nfeed\" \"\\x1B[8m\"\n",
         {}},
        // One name as given, the other as shown.
        {{{"back\\slash", "line\nfeed"}},
         "'back\\slash' 'line\\nfeed'",
         0,
         "removed the password item \"back\\\\slash\" \"line\\nfeed\"\n",
         {}},
        // Neither way: the name as list would show it, and how it is written.
        {{{"Corp VPN", "CORP\\alice"}},
         "'Corp VPN' 'CORP\\\\\\\\alice'",
         1,
         "kestrin-keystore: no password item \"Corp VPN\" \"CORP\\\\\\\\\\\\\\\\alice\"" + how,
         {"Corp VPN", "CORP\\alice"}},
    };
    for (const Removal& removal : removals) {
        SCOPED_TRACE(removal.args);
        for (const auto& [service, account] : removal.items)
            ASSERT_EQ(store_->SetPassword(service, account, secret), S_OK);
        std::string out;
        EXPECT_EQ(Tool("remove-password " + removal.args, &out), removal.status) << out;
        EXPECT_EQ(out, removal.said);
        std::vector<PasswordItem> items;
        ASSERT_TRUE(SUCCEEDED(store_->ListPasswords(&items)));
        std::vector<std::pair<std::string, std::string>> left;
        for (const PasswordItem& item : items)
            left.emplace_back(item.service, item.account);
        using Items = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(left, removal.left.first.empty() ? Items {} : Items {removal.left});
        for (const auto& [service, account] : left)
            store_->DeletePassword(service, account);
    }

    // A print name likewise.
    Pkcs12Import first;
    ASSERT_EQ(store_->ImportPkcs12(Pki::Get().P12("alice-tool"), "secret", &first), S_OK);
    ASSERT_EQ(store_->SetPrintName(first.identity.sha1, "CORP\\alice"), S_OK);
    const std::string sha1 = Sha1Of("alice");
    std::string out;
    EXPECT_EQ(Tool("delete 'CORP\\alice'", &out), 0) << out;
    EXPECT_EQ(out, "deleted " + sha1 + " \"CORP\\\\alice\"\n");
    ASSERT_EQ(store_->ImportPkcs12(Pki::Get().P12("alice-tool"), "secret", &first), S_OK);
    ASSERT_EQ(store_->SetPrintName(first.identity.sha1, "CORP\\alice"), S_OK);
    EXPECT_EQ(Tool("delete 'CORP\\\\\\\\alice'", &out), 1) << out;
    EXPECT_EQ(out, "kestrin-keystore: no identity has the print name \"CORP\\\\\\\\\\\\\\\\alice\"" + how);
    EXPECT_EQ(Tool("delete 'CORP\\\\alice'", &out), 0) << out;
    EXPECT_EQ(out, "deleted " + sha1 + " \"CORP\\\\alice\"\n");
}

// The command a refusal gives on the line of `item` to name it alone,
// without the program's name; empty when no line names `item`.
std::string CommandFor(const std::string& said, const std::string& item)
{
    const size_t line = said.find("\n  " + item + ", by ");
    const size_t command = said.find(": kestrin-keystore ", line);
    if (line == std::string::npos || command == std::string::npos)
        return "";
    const size_t start = command + std::strlen(": kestrin-keystore ");
    return said.substr(start, said.find('\n', start) - start);
}

// Names that list shows as another name reads: a backslash, and a tab
// beside the text "\t". A text that names one item as given and another as
// list shows it changes nothing; the refusal names both, each with the
// command that names it alone, and that command does.
TEST_F(ToolTest, ATextThatNamesTwoItemsChangesNothingAndSaysHowToNameEach)
{
    Pki::Get().MakeEndEntity("bob", "ec", "Bob Tool", "clientAuth");
    Pki::Get().ExportPkcs12("bob-tool", "bob", "Bob", false);
    const std::string alice = Sha1Of("alice");
    const std::string bob = Sha1Of("bob");
    // The name list shows as `given` reads, and `given`.
    const std::pair<std::string, std::string> pairs[] = {{"CORP\\alice", "CORP\\\\alice"},
                                                         {"CORP\talice", "CORP\\talice"}};
    auto secretOf = [&](const std::string& account) {
        SecretBytes secret;
        EXPECT_EQ(store_->GetPassword("Corp VPN", account, &secret), S_OK) << account;
        return std::string(secret.data(), secret.data() + secret.size());
    };
    auto set = [&](const std::string& account, const std::string& secret) {
        ASSERT_EQ(
            store_->SetPassword("Corp VPN", account, {reinterpret_cast<const uint8_t*>(secret.data()), secret.size()}),
            S_OK);
    };
    for (const auto& [listed, given] : pairs) {
        SCOPED_TRACE(given);
        ASSERT_EQ(TextInQuotes(listed), given);
        const std::string item = "\"Corp VPN\" \"" + TextInQuotes(listed) + "\"";
        const std::string other = "\"Corp VPN\" \"" + TextInQuotes(given) + "\"";
        const std::string args = "'Corp VPN' " + ShellWord(given);
        set(listed, "listed");
        set(given, "given");
        std::string out;
        EXPECT_EQ(Tool("remove-password " + args, &out), 1) << out;
        EXPECT_EQ(out.substr(0, out.find('\n')),
                  "kestrin-keystore: " + other + " names more than one password item, so nothing was removed:");
        EXPECT_NE(out.find("\n  " + item
                           + ", by the service as given, the account as list shows it: kestrin-keystore "
                             "remove-password --as-listed 'Corp VPN' '"
                           + TextInQuotes(listed) + "'\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("\n  " + other
                           + ", by the names as given: kestrin-keystore remove-password --as-listed "
                             "'Corp VPN' '"
                           + TextInQuotes(given) + "'\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(secretOf(listed), "listed");
        EXPECT_EQ(secretOf(given), "given");
        // Setting either would change one the user may not have meant.
        EXPECT_EQ(Tool("set-password " + args + " --password-file password", &out), 1) << out;
        EXPECT_NE(out.find(" names more than one password item, so nothing was stored:\n"), std::string::npos) << out;
        EXPECT_EQ(secretOf(listed), "listed");
        EXPECT_EQ(secretOf(given), "given");
        EXPECT_EQ(Tool("set-password --as-listed " + args + " --password-file password", &out), 0) << out;
        EXPECT_EQ(out, "set the password item " + item + "\n");
        EXPECT_EQ(secretOf(listed), "secret");
        EXPECT_EQ(secretOf(given), "given");

        ASSERT_EQ(Tool("remove-password " + args, &out), 1) << out;
        ASSERT_EQ(Tool(CommandFor(out, item), &out), 0) << out;
        EXPECT_EQ(out, "removed the password item " + item + "\n");
        EXPECT_EQ(secretOf(given), "given");
        // Where one item is left, either way names it; a new item beside it takes --as-given.
        EXPECT_EQ(Tool("set-password " + args + " --password-file password", &out), 0) << out;
        EXPECT_EQ(secretOf(given), "secret");
        set(listed, "listed");
        EXPECT_EQ(Tool("remove-password --as-given " + args, &out), 0) << out;
        EXPECT_EQ(out, "removed the password item " + other + "\n");
        EXPECT_EQ(Tool("set-password " + args + " --password-file password", &out), 1) << out;
        EXPECT_EQ(NewItemCommand(out, other), "set-password --as-given 'Corp VPN' '" + given + "'") << out;
        EXPECT_EQ(secretOf(listed), "listed");
        EXPECT_EQ(Tool(NewItemCommand(out, other) + " --password-file password", &out), 0) << out;
        EXPECT_EQ(out, "set the password item " + other + "\n");
        EXPECT_EQ(secretOf(given), "secret");
        EXPECT_EQ(Tool("remove-password --as-listed 'Corp VPN' " + ShellWord(TextInQuotes(listed)), &out), 0) << out;
        EXPECT_EQ(Tool("remove-password " + args, &out), 0) << out;
        std::vector<PasswordItem> items;
        ASSERT_TRUE(SUCCEEDED(store_->ListPasswords(&items)));
        EXPECT_TRUE(items.empty());

        // Identities: Alice's print name as list shows it, Bob's as given.
        Pkcs12Import imported;
        ASSERT_EQ(store_->ImportPkcs12(Pki::Get().P12("alice-tool"), "secret", &imported), S_OK);
        ASSERT_EQ(store_->SetPrintName(imported.identity.sha1, listed), S_OK);
        ASSERT_EQ(store_->ImportPkcs12(Pki::Get().P12("bob-tool"), "secret", &imported), S_OK);
        ASSERT_EQ(store_->SetPrintName(imported.identity.sha1, given), S_OK);
        const std::string aliceLine = alice + " \"" + TextInQuotes(listed) + "\"";
        const std::string bobLine = bob + " \"" + TextInQuotes(given) + "\"";
        EXPECT_EQ(Tool("delete " + ShellWord(given), &out), 1) << out;
        EXPECT_EQ(out.substr(0, out.find('\n')), "kestrin-keystore: \"" + TextInQuotes(given)
                                                     + "\" names more than one identity, so nothing was "
                                                       "deleted:");
        EXPECT_NE(out.find("\n  " + aliceLine + ", by its print name as list shows it: kestrin-keystore delete --sha1 "
                           + alice + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(
            out.find("\n  " + bobLine + ", by its print name as given: kestrin-keystore delete --sha1 " + bob + "\n"),
            std::string::npos)
            << out;
        std::vector<Identity> identities;
        ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
        EXPECT_EQ(identities.size(), 2u);
        EXPECT_EQ(Tool(CommandFor(out, aliceLine), &out), 0) << out;
        EXPECT_EQ(out, "deleted " + aliceLine + "\n");
        EXPECT_EQ(Tool("delete " + ShellWord(given), &out), 0) << out;
        EXPECT_EQ(out, "deleted " + bobLine + "\n");
        ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
        EXPECT_TRUE(identities.empty());
    }

    // A print name that is another identity's SHA-1.
    Pkcs12Import imported;
    ASSERT_EQ(store_->ImportPkcs12(Pki::Get().P12("alice-tool"), "secret", &imported), S_OK);
    ASSERT_EQ(store_->ImportPkcs12(Pki::Get().P12("bob-tool"), "secret", &imported), S_OK);
    ASSERT_EQ(store_->SetPrintName(imported.identity.sha1, alice), S_OK);
    std::string out;
    EXPECT_EQ(Tool("delete " + alice, &out), 1) << out;
    EXPECT_NE(out.find("\n  " + alice + " \"Alice\", by its SHA-1: kestrin-keystore delete --sha1 " + alice + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n  " + bob + " \"" + alice + "\", by its print name as given: kestrin-keystore delete --sha1 "
                       + bob + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Tool("delete --sha1 " + alice, &out), 0) << out;
    EXPECT_EQ(out, "deleted " + alice + " \"Alice\"\n");
    std::vector<Identity> identities;
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(FingerprintHex(identities[0].sha1), bob);
    ASSERT_EQ(store_->ImportPkcs12(Pki::Get().P12("alice-tool"), "secret", &imported), S_OK);
    EXPECT_EQ(Tool("delete --as-given " + alice, &out), 0) << out;
    EXPECT_EQ(out, "deleted " + bob + " \"" + alice + "\"\n");

    // A SHA-1 that is also the name of a file of another certificate.
    const std::string ca = Sha1Of("ca");
    ASSERT_EQ(Tool("trust " + Pki::Get().Path("ca.pem")), 0);
    WriteFile(temp_.path() + "/" + ca, ReadFile(Pki::Get().Path("bob.pem")));
    EXPECT_EQ(Tool("untrust " + ca, &out), 1) << out;
    EXPECT_NE(out.find("\n  " + ca + ", by its SHA-1: kestrin-keystore untrust --sha1 " + ca + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\n  " + bob + " Bob Tool, in the file \"" + ca + "\": kestrin-keystore untrust ./" + ca + "\n"),
              std::string::npos)
        << out;
    TrustSetting setting = TrustSetting::Unspecified;
    EXPECT_EQ(store_->GetTrustSetting(TrustDomain::User, Sha1("ca"), &setting), S_OK);
    EXPECT_EQ(Tool("untrust --sha1 " + ca, &out), 0) << out;
    EXPECT_EQ(store_->GetTrustSetting(TrustDomain::User, Sha1("ca"), &setting), S_FALSE);
}

// Without a password file the password is typed twice at a terminal without
// echo, and stored only when both match.
TEST_F(ToolTest, SetPasswordAsksTwiceOnTheTerminalWithoutEcho)
{
    auto type = [&](const std::string& first, const std::string& second) {
        return AtTerminal({"set-password", "QEV Hearthgate", "hgt"}, {{"Password for", first}, {"again: ", second}});
    };
    SecretBytes secret;
    std::string out = type("typed-first", "typed-other");
    EXPECT_NE(out.find("the two passwords differ"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
    EXPECT_EQ(out.find("typed-"), std::string::npos) << out;
    EXPECT_EQ(store_->GetPassword("QEV Hearthgate", "hgt", &secret), S_FALSE);

    out = type("typed-twice", "typed-twice");
    EXPECT_NE(out.find("Password for the password item \"QEV Hearthgate\" \"hgt\": "), std::string::npos) << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    EXPECT_EQ(out.find("typed-"), std::string::npos) << out;
    ASSERT_EQ(store_->GetPassword("QEV Hearthgate", "hgt", &secret), S_OK);
    EXPECT_EQ(std::string(secret.data(), secret.data() + secret.size()), "typed-twice");
}

// Ctrl-D at a password prompt ends the command there: nothing is asked
// again, stored or imported, also after part of a password was typed.
TEST_F(ToolTest, CtrlDAtAPasswordPromptEndsTheCommandWithNothingStored)
{
    for (const char* typed : {"\x04", "half\x04\x04"}) {
        SCOPED_TRACE(typed);
        std::string out = AtTerminal({"set-password", "s", "ended"}, {{"Password for", typed}, {"again: ", "x"}});
        EXPECT_NE(out.find("status=1"), std::string::npos) << out;
        EXPECT_NE(out.find("the password prompt was ended; nothing was stored"), std::string::npos) << out;
        EXPECT_EQ(out.find("again: "), std::string::npos) << out;
        SecretBytes secret;
        EXPECT_EQ(store_->GetPassword("s", "ended", &secret), S_FALSE);

        out = AtTerminal({"import", P12()}, {{"Password of", typed}});
        EXPECT_NE(out.find("status=1"), std::string::npos) << out;
        EXPECT_NE(out.find("the password prompt was ended; nothing was imported"), std::string::npos) << out;
        std::vector<Identity> identities;
        ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
        EXPECT_TRUE(identities.empty());
    }
}

// A terminal passes a line of at most 4,095 bytes whole and drops what is
// typed beyond it: a password that long is refused with the way out, never
// stored cut, whether set or imported; one byte shorter is stored as typed.
TEST_F(ToolTest, APasswordTooLongForTheTerminalIsRefusedNeverStoredCut)
{
    const std::string longest(4094, 'p');
    std::string out = AtTerminal({"set-password", "s", "longest"}, {{"Password for", longest}, {"again: ", longest}});
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    SecretBytes secret;
    ASSERT_EQ(store_->GetPassword("s", "longest", &secret), S_OK);
    EXPECT_EQ(std::string(secret.data(), secret.data() + secret.size()), longest);

    for (size_t size : {4095, 5000}) {
        SCOPED_TRACE(size);
        const std::string typed(size, 'q');
        out = AtTerminal({"set-password", "s", "cut"}, {{"Password for", typed}, {"again: ", typed}});
        EXPECT_NE(out.find("status=1"), std::string::npos) << out;
        EXPECT_NE(out.find("4095 bytes or longer, and a terminal cuts a line that long; nothing was stored; give the "
                           "password with --password-file"),
                  std::string::npos)
            << out;
        // Refused at the first prompt: nobody types it twice for nothing.
        EXPECT_EQ(out.find("again: "), std::string::npos) << out;
        EXPECT_EQ(store_->GetPassword("s", "cut", &secret), S_FALSE);
    }
    out = AtTerminal({"import", P12()}, {{"Password of", std::string(5000, 'q')}});
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
    EXPECT_NE(out.find("nothing was imported; give the password with --password-file"), std::string::npos) << out;
    std::vector<Identity> identities;
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    EXPECT_TRUE(identities.empty());
}

// A password file's first line is the password: the limit of 64 KiB counts
// it, not its line end.
TEST_F(ToolTest, APasswordFileLimitCountsThePasswordNotItsLineEnd)
{
    const size_t max = 64 << 10;
    struct {
        size_t size;
        const char* end;
        bool stored;
    } cases[] = {{max, "\n", true}, {max, "\r\n", true}, {max, "", true}, {max + 1, "\n", false}, {max + 1, "", false}};
    for (const auto& c : cases) {
        const std::string text = std::string(c.size, 'x') + c.end;
        SCOPED_TRACE(std::to_string(text.size()) + " bytes");
        WriteFile(temp_.path() + "/long.pass", {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        std::string out;
        EXPECT_EQ(Tool("set-password s a --password-file long.pass", &out), c.stored ? 0 : 1) << out;
        SecretBytes secret;
        EXPECT_EQ(store_->GetPassword("s", "a", &secret), c.stored ? S_OK : S_FALSE);
        EXPECT_EQ(secret.size(), c.stored ? c.size : 0u);
        if (!c.stored) {
            EXPECT_EQ(out,
                      "kestrin-keystore: cannot read the password file \"long.pass\": the password is over 64 KiB\n");
        }
        store_->DeletePassword("s", "a");
    }
}

// One identity a line, whatever its print name holds; `delete` takes the
// label as `list` shows it.
TEST_F(ToolTest, EveryPrintNameIsShownEscapedOnOneLineAndDeletedAsShown)
{
    struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"Alice", "\"Alice\""},
        {"line\nfeed\r", "\"line\\nfeed\\r\""},
        {"tab\tbell\a", "\"tab\\tbell\\x07\""},
        {"esc\x1b[8m del\x7f", "\"esc\\x1B[8m del\\x7F\""},
        {"c1 csi \xc2\x9b"
         "8m",
         "\"c1 csi \\u009B8m\""},
        {"stray \xff\xc3 end", "\"stray \\xFF\\xC3 end\""},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80", "\"overlong \\xC0\\xAF surrogate \\xED\\xA0\\x80\""},
        {"back\\slash", "\"back\\\\slash\""},
        // Format characters and separators: what follows a right-to-left
        // override reads backwards, the others hide; a quote would close the
        // label's quotes. The escape's own text shows apart from the character.
        {"Ann\xe2\x80\xaetxt.exe", "\"Ann\\u202Etxt.exe\""},
        {"zero\xe2\x80\x8bwidth\xe2\x80\xa8line\xef\xbb\xbf", "\"zero\\u200Bwidth\\u2028line\\uFEFF\""},
        {"tag \xf3\xa0\x80\x81", "\"tag \\U000E0001\""},
        {"\\u202E", "\"\\\\u202E\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x94\x91", "\"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x94\x91\""},
    };
    const std::string sha1 = Sha1Of("alice");
    for (const auto& c : cases) {
        Pkcs12Import imported;
        ASSERT_EQ(store_->ImportPkcs12(Pki::Get().P12("alice-tool"), "secret", &imported), S_OK);
        ASSERT_EQ(store_->SetPrintName(imported.identity.sha1, c.name), S_OK);
        std::string out;
        ASSERT_EQ(Tool("list", &out), 0) << out;
        EXPECT_NE(out.find("\n  " + sha1 + "  " + c.shown + "  Alice Tool\nTrust settings:\n"), std::string::npos)
            << c.shown << " in:\n"
            << out;
        const std::string label = std::string(c.shown).substr(1, std::strlen(c.shown) - 2);
        EXPECT_EQ(Tool("delete " + ShellWord(label), &out), 0) << c.shown << ": " << out;
        EXPECT_EQ(out, "deleted " + sha1 + " " + c.shown + "\n") << c.shown;
        std::vector<Identity> identities;
        ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
        EXPECT_TRUE(identities.empty()) << c.shown;
    }
}

// No byte of `text` is a control character but the line ends, nor outside ASCII.
bool SafeForATerminal(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f || c >= 0x80)
            return false;
    }
    return true;
}

TEST_F(ToolTest, NamesFromFilesAndCertificatesCannotForgeLinesOrControlTheTerminal)
{
    // A friendly name that forges a second identity line; a common name
    // that retitles the terminal and hides what follows; one whose T61
    // byte 0x9B reads back as the C1 control CSI.
    const std::string forged = "Mallory\n  " + std::string(40, 'F') + "  \"Alice\"  Alice Tool";
    Pki::Get().MakeEndEntity("mallory", "ec", "Mallory", "clientAuth");
    Pki::Get().ExportPkcs12("mallory-forged", "mallory", forged, false);
    Pki::Get().MakeEndEntity("retitle", "ec", "CA \x1b]0;owned\a\x1b[8m", "clientAuth");
    Pki::Get().MakeEndEntity("csi", "ec",
                             "csi \x9b"
                             "8m",
                             "clientAuth");
    Pki::Get().ExportPkcs12("csi-tool", "csi", "csi", false);
    const std::string p12 = Pki::Get().Path("mallory-forged.p12");

    std::string out;
    ASSERT_EQ(Tool("import " + p12 + " --password-file password", &out), 0) << out;
    EXPECT_EQ(out, "imported " + Sha1Of("mallory") + " \"Mallory\\n  " + std::string(40, 'F')
                       + "  \\\"Alice\\\"  Alice Tool\"\n");
    ASSERT_EQ(Tool("import " + Pki::Get().Path("csi-tool.p12") + " --password-file password", &out), 0) << out;
    // A friendly name and a common name (UTF-8) whose right-to-left override
    // makes "Ann<U+202E>txt.exe" read "Annexe.txt", with characters that
    // hide. (OpenSSL reads back no friendly name that ends in a character
    // past U+07FF.)
    const std::string rlo = "Ann\xe2\x80\xaetxt.exe";
    ASSERT_TRUE(Shell("cd " + Pki::Get().dir()
                      + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -utf8 -subj "
                      + ShellWord("/CN=" + rlo + "\xe2\x80\xa8\xc2\xad")
                      + " -keyout rlo.key -out rlo.pem && openssl x509 -in rlo.pem -outform DER -out rlo.der"
                        " && openssl pkcs12 -export -inkey rlo.key -in rlo.pem -name "
                      + ShellWord("\xe2\x80\x8b" + rlo) + " -passout pass:secret -out rlo.p12"));
    ASSERT_EQ(Tool("import " + Pki::Get().Path("rlo.p12") + " --password-file password", &out), 0) << out;
    EXPECT_EQ(out, "imported " + Sha1Of("rlo") + " \"\\u200BAnn\\u202Etxt.exe\"\n");
    ASSERT_EQ(Tool("trust " + Pki::Get().Path("retitle.pem"), &out), 0) << out;
    EXPECT_EQ(out, "trusted " + Sha1Of("retitle") + " CA \\x1B]0;owned\\x07\\x1B[8m\n");

    ASSERT_EQ(Tool("list", &out), 0) << out;
    EXPECT_TRUE(SafeForATerminal(out)) << out;
    EXPECT_EQ(out, "Identities:\n  " + Sha1Of("mallory") + "  \"Mallory\\n  " + std::string(40, 'F')
                       + "  \\\"Alice\\\"  Alice Tool\"  Mallory\n  " + Sha1Of("csi") + "  \"csi\"  csi \\u009B8m\n  "
                       + Sha1Of("rlo") + "  \"\\u200BAnn\\u202Etxt.exe\"  Ann\\u202Etxt.exe\\u2028\\u00AD\n"
                       + "Trust settings:\n  " + Sha1Of("retitle")
                       + "  trusted  CA \\x1B]0;owned\\x07\\x1B[8m\nPassword items:\n");
    // File names and arguments too.
    EXPECT_EQ(Tool(ShellWord("frob\x1b]0;x\a"), &out), 2);
    EXPECT_NE(out.find("unknown command \"frob\\x1B]0;x\\x07\""), std::string::npos) << out;
    EXPECT_EQ(Tool("trust " + ShellWord("no\nsuch.pem"), &out), 1);
    EXPECT_NE(out.find("\"no\\nsuch.pem\""), std::string::npos) << out;
    EXPECT_TRUE(SafeForATerminal(out)) << out;
}

TEST_F(ToolTest, AnEmptyLabelIsAUsageErrorAndANamelessIdentityGoesBySha1)
{
    // As `openssl pkcs12 -export` makes them without -name.
    for (const char* name : {"nameless1", "nameless2"}) {
        Pki::Get().MakeEndEntity(name, "ec", name, "clientAuth");
        Pki::Get().ExportPkcs12(std::string(name) + "-tool", name, "", false);
        ASSERT_EQ(Tool("import " + Pki::Get().Path(std::string(name) + "-tool.p12") + " --password-file password"), 0);
    }
    ASSERT_EQ(Tool("import " + P12() + " --password-file password"), 0);
    std::vector<Identity> identities;
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    ASSERT_EQ(identities.size(), 3u);
    EXPECT_EQ(identities[0].printName, "");

    std::string out;
    EXPECT_EQ(Tool("delete ''", &out), 2);
    EXPECT_NE(out.find("delete takes a LABEL that is not empty"), std::string::npos) << out;
    EXPECT_EQ(("\n" + out).find("\ndeleted "), std::string::npos) << out;
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    EXPECT_EQ(identities.size(), 3u);

    ASSERT_EQ(Tool("list", &out), 0);
    const std::string nameless = "  (no print name: delete it by its SHA-1)  ";
    EXPECT_NE(out.find("  " + Sha1Of("nameless1") + nameless + "nameless1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  " + Sha1Of("nameless2") + nameless + "nameless2\n"), std::string::npos) << out;
    EXPECT_EQ(Tool("delete " + Sha1Of("nameless1"), &out), 0) << out;
    EXPECT_EQ(out, "deleted " + Sha1Of("nameless1") + "\n");
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    ASSERT_EQ(identities.size(), 2u);
    EXPECT_EQ(identities[0].sha1, Sha1("nameless2"));
}

TEST_F(ToolTest, AnUnreadableInputFileIsNamedWithItsCause)
{
    const std::string big = temp_.path() + "/big.pem";
    ASSERT_TRUE(Shell("truncate -s 50M " + big));
    const std::string missing = temp_.path() + "/missing.pem";
    struct {
        std::string file;
        const char* cause;
        const char* importCause;
    } cases[] = {
        {missing, "the file cannot be opened (No such file or directory)", nullptr},
        {temp_.path(), "it is a folder, not a file", nullptr},
        {"/dev/zero", "the file is over 2 MiB", "the file is over 16 MiB"},
        {big, "the file is over 2 MiB", "the file is over 16 MiB"},
    };
    for (const auto& c : cases) {
        for (const char* command : {"trust", "untrust"}) {
            std::string out;
            EXPECT_EQ(Tool(std::string(command) + " " + c.file, &out), 1) << command << " " << c.file;
            EXPECT_EQ(out, "kestrin-keystore: cannot read a certificate from \"" + c.file + "\": " + c.cause + "\n")
                << command;
        }
        std::string out;
        EXPECT_EQ(Tool("import " + c.file + " --password-file password", &out), 1) << c.file;
        EXPECT_EQ(out, "kestrin-keystore: cannot read \"" + c.file
                           + "\": " + (c.importCause != nullptr ? c.importCause : c.cause) + "\n");
        EXPECT_EQ(Tool("import " + P12() + " --password-file " + c.file, &out), 1) << c.file;
        EXPECT_NE(out.find("cannot read the password file \"" + c.file + "\": "), std::string::npos) << out;
    }
    // A FIFO without a writer reads as empty instead of hanging the tool.
    const std::string fifo = temp_.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string out;
    EXPECT_EQ(Tool("trust " + fifo, &out), 1);
    EXPECT_NE(out.find("cannot read a certificate from \"" + fifo + "\": the file is empty"), std::string::npos) << out;
}

// The store is opened before the password is asked: here the tool has no
// terminal, so a prompt first would end on that instead.
TEST_F(ToolTest, ImportChecksTheStoreBeforeAskingThePassword)
{
    store_.reset();
    const std::string junk = "not a key store";
    WriteFile(StorePath(), {reinterpret_cast<const uint8_t*>(junk.data()), junk.size()});
    std::string out;
    EXPECT_EQ(Tool("import " + P12(), &out), 1);
    EXPECT_NE(out.find("(0xA0C00001)"), std::string::npos) << out;
    EXPECT_EQ(out.find("terminal"), std::string::npos) << out;
}

TEST_F(ToolTest, AKeyTheServiceCannotUseIsRefusedWithNothingStored)
{
    Pki::Get().MakeEndEntity("edward", "ed25519", "Edward", "clientAuth");
    Pki::Get().ExportPkcs12("edward-tool", "edward", "Edward", false);
    std::string out;
    EXPECT_EQ(Tool("import " + Pki::Get().Path("edward-tool.p12") + " --password-file password", &out), 1);
    EXPECT_EQ(out, "kestrin-keystore: import of \"" + Pki::Get().Path("edward-tool.p12")
                       + "\": the key is neither RSA nor EC, the only key types the service uses; nothing was stored"
                         " (0xA0C00018)\n");
    // The store's own import, which the keychain's import (enrolment, PSE) uses.
    Pkcs12Import imported;
    EXPECT_EQ(store_->ImportPkcs12(Pki::Get().P12("edward-tool"), "secret", &imported), KEYSTORE_E_KEY_TYPE);
    std::vector<Identity> identities;
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    EXPECT_TRUE(identities.empty());
    std::vector<Certificate> certificates;
    ASSERT_EQ(store_->ListCertificates(&certificates), S_OK);
    EXPECT_TRUE(certificates.empty());
}

// The lines of `said` as name=value; the value of `name`, or "(none)".
std::string Said(const std::string& said, const std::string& name)
{
    const std::string text = "\n" + said;
    size_t at = text.find("\n" + name + "=");
    if (at == std::string::npos)
        return "(none)";
    at += name.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

// A user at a terminal (a pseudo-terminal led by Python's script, as by a
// shell) interrupts the password prompt of `import` with `action`.
std::string AtTheTerminal(const std::string& data, const std::string& p12, const std::string& action)
{
    std::string out;
    ShellOutput("XDG_DATA_HOME=" + data + " python3 " + KESTRIN_TERMINAL_USER + " " + ToolProgram() + " " + p12 + " "
                    + action + " 2>&1",
                &out);
    return out;
}

TEST_F(ToolTest, ASignalAtThePasswordPromptGivesTheTerminalItsEchoBack)
{
    struct {
        const char* action;  // typed as Ctrl-C and Ctrl-\, or sent
        const char* status;  // as a shell shows it: 128 + the signal
    } cases[] = {{"INT", "130"}, {"QUIT", "131"}, {"TERM", "143"}, {"HUP", "129"}};
    for (const auto& c : cases) {
        const std::string said = AtTheTerminal(temp_.path() + "/data", P12(), c.action);
        EXPECT_EQ(Said(said, "prompt-echo"), "off") << c.action << ":\n" << said;
        EXPECT_EQ(Said(said, "status"), c.status) << c.action << ":\n" << said;
        EXPECT_EQ(Said(said, "echo"), "on") << c.action << ":\n" << said;
        EXPECT_EQ(Said(said, "line-ended"), "yes") << c.action << ":\n" << said;
    }
    std::vector<Identity> identities;
    ASSERT_EQ(store_->ListIdentities(&identities), S_OK);
    EXPECT_TRUE(identities.empty());
}

TEST_F(ToolTest, AStoppedPromptGivesTheTerminalItsEchoBackUntilContinued)
{
    const std::string said = AtTheTerminal(temp_.path() + "/data", P12(), "TSTP");
    EXPECT_EQ(Said(said, "stopped"), "yes") << said;
    EXPECT_EQ(Said(said, "stopped-echo"), "on") << said;
    EXPECT_EQ(Said(said, "continued-echo"), "off") << said;
    EXPECT_EQ(Said(said, "status"), "0") << said;
    EXPECT_EQ(Said(said, "echo"), "on") << said;
    EXPECT_NE(said.find("imported " + Sha1Of("alice")), std::string::npos) << said;
    EXPECT_EQ(said.find("secret"), std::string::npos) << said;
}

// Runs a bash script in a mount namespace of its own (as the user), where it
// may mount a small or read-only file system; false when the system allows none.
bool RunIsolated(const std::string& script, std::string* output)
{
    if (!Shell("unshare -Urm true"))
        return false;
    ShellOutput("unshare -Urm bash -c '" + script + "' 2>&1", output);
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
    // Root's folders show as nobody's in a namespace that another user
    // makes, and the store rightly refuses a path through them.
    if (geteuid() != 0)
        GTEST_SKIP() << "a small file system of the test's own, under folders the store accepts, needs root";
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
    // Without a password file: refused before a password is asked.
    script += "run \"read-only import asks nothing\" setsid -w " + tool + "import " + bob + " </dev/null\n";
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
        {"read-only import asks nothing", {"cannot import into \"" + db + "\": ", refused, "status=1"}},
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
    EXPECT_EQ(Labelled(out, "read-only import asks nothing").find("terminal"), std::string::npos) << out;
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

// What stands where the store should be is said as what it is, with what
// the user does about it; nothing of it is changed.
TEST_F(ToolTest, WhatStandsInTheStoresPlaceIsSaidWithWhatToDo)
{
    struct Case {
        const char* name;
        const char* entry;  // below the case's data folder, or the data folder itself when empty
        bool folder;        // a folder stands there, else a file of the user's notes
        const char* says;
    };
    const std::string aside =
        "and was left unchanged; move it aside, so that a new key store is made, or restore it from a backup";
    const Case cases[] = {
        {"a file for the data folder", "", false,
         "\" above it is a file where a folder should be; move it elsewhere, or set XDG_DATA_HOME to a folder of "
         "this user's own ("},
        {"a file for the folder", "kestrin", false,
         "kestrin\" is a file where the folder should be; move it elsewhere"},
        {"not a database", "kestrin/keystore.db", false, "the file is not a database "},
        {"a folder for the store", "kestrin/keystore.db", true, "keystore.db\" is a folder "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = temp_.path() + "/" + c.name;
        const std::string entry = *c.entry ? data + "/" + c.entry : data;
        std::filesystem::create_directories(std::filesystem::path(entry).parent_path());
        const std::string junk = "the user's own notes\n";
        if (c.folder)
            ASSERT_EQ(mkdir(entry.c_str(), 0700), 0);
        else
            WriteFile(entry, {reinterpret_cast<const uint8_t*>(junk.data()), junk.size()});
        std::string out;
        EXPECT_EQ(Tool("list", &out, "XDG_DATA_HOME=" + ShellWord(data)), 1);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        // Said on one line, with what to do.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        if (!*c.entry) {
            EXPECT_NE(out.find("\"" + data + c.says), std::string::npos) << out;
        }
        if (std::string_view(c.entry).ends_with(".db")) {
            EXPECT_NE(out.find(aside + " (0x"), std::string::npos) << out;
        }
        struct stat left {};
        ASSERT_EQ(lstat(entry.c_str(), &left), 0);
        if (c.folder) {
            EXPECT_TRUE(S_ISDIR(left.st_mode));
        } else {
            const std::vector<uint8_t> kept = ReadFile(entry);
            EXPECT_EQ(std::string(kept.begin(), kept.end()), junk);
        }
    }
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
        {"delete --sha1 Alice", 2, "delete --sha1 takes the 40 hexadecimal digits"},
        {"untrust --sha1 ca.pem", 2, "untrust --sha1 takes the 40 hexadecimal digits"},
        {"trust a.pem b.pem", 2, "trust takes one"},
        {"set-password hgt", 2, "set-password takes SERVICE ACCOUNT"},
        {"set-password s a b", 2, "set-password takes SERVICE ACCOUNT"},
        {"set-password s a --password-file", 2, "set-password takes SERVICE ACCOUNT"},
        {"set-password s a --password secret", 2, "set-password takes SERVICE ACCOUNT"},
        {"remove-password s", 2, "remove-password takes SERVICE ACCOUNT"},
        {"--help", 0, "Usage: kestrin-keystore"},
        {"--help", 0, "or\n~/.local/share/kestrin/keystore.db when XDG_DATA_HOME is unset"},
        {"--version", 0, "kestrin-keystore version 3.0.2, patch level 0\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Tool(c.args, &out), c.status) << c.args;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
        // A usage error is its one line, which says where the usage is.
        if (c.status == 2) {
            EXPECT_TRUE(out.starts_with("kestrin-keystore: ") && out.ends_with("; see \"kestrin-keystore --help\"\n")
                        && std::count(out.begin(), out.end(), '\n') == 1)
                << c.args << ": " << out;
        }
    }
}

}  // namespace
}  // namespace kestrin::keystore::test
