// The README's steps to the local HTTPS API, run as written: its shell
// blocks in one bash, from a folder shaped like the repository, for a new
// user (HOME and the XDG folders of the test's own, once unset and once set
// elsewhere), with real openssl, the key-store tool, KestrinClient headless
// and curl. Only the example port is replaced by a free one, so that runs can
// go side by side, and the step that asks [::1] is left out where the system
// has no IPv6 loopback, as the README says.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_process.h"

namespace kestrin::app::test {
namespace {

using kestrin::testsupport::FreeLoopbackPort;
using kestrin::testsupport::ReadText;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;

constexpr const char* kBegin = "<!-- local-api-steps -->";
constexpr const char* kEnd = "<!-- /local-api-steps -->";
constexpr const char* kExamplePort = "port=8443\n";
constexpr const char* kIpv6Url = "\"https://[::1]:$port/";

// Whether the system has an IPv6 loopback to listen on.
bool HasIpv6Loopback()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// The shell blocks between the markers, one after the other.
std::string ShellSteps(const std::string& readme)
{
    const size_t begin = readme.find(kBegin);
    const size_t end = readme.find(kEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return {};
    const std::string section = readme.substr(begin, end - begin);
    std::string steps;
    for (size_t at = section.find("```sh\n"); at != std::string::npos; at = section.find("```sh\n", at)) {
        at += 6;
        const size_t close = section.find("```\n", at);
        if (close == std::string::npos)
            return {};
        steps += section.substr(at, close - at);
        at = close + 4;
    }
    return steps;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// After the steps, the service started with another key store (another
// session's XDG_DATA_HOME), which lacks the password item; then with the
// user's own again; then with one whose item holds another password. Each
// start's standard error is kept in a file of its own.
constexpr const char* kOtherStores = R"(
wait
settings="${XDG_CONFIG_HOME:-$HOME/.config}/kestrin/settings.plist"
wc -c < "$settings" > before.size
mkdir -m 700 "$HOME/other-data"
AwaitLine() {
    for i in $(seq 1200); do grep -q "$1" "$2" && return 0; sleep 0.1; done
    return 1
}
XDG_DATA_HOME="$HOME/other-data" KestrinClient --headless 2> missing.err &
other=$!
AwaitLine 'has no password item' missing.err || true
curl -sS --cacert ca.pem --data '{}' -o /dev/null -w 'other store: HTTP %{http_code}
'     "https://localhost:$port/kvc/getprofiles" 2>/dev/null || true
kill $other && wait $other || true
XDG_DATA_HOME="$HOME/other-data" kestrin-keystore list > other.list
wc -c < "$settings" > after.size
KestrinClient --headless &
own=$!
curl -s -o /dev/null --retry 60 --retry-delay 1 --retry-connrefused --cacert ca.pem "https://localhost:$port/"
curl -sS --cacert ca.pem -H 'Origin: https://portal.example.com' --data '{}' -o /dev/null     -w 'own store again: HTTP %{http_code}
' "https://localhost:$port/kvc/getprofiles"
kill $own && wait $own || true
openssl rand -hex 16 > wrong.pass
XDG_DATA_HOME="$HOME/other-data" kestrin-keystore set-password "QEV Hearthgate" hgt --password-file wrong.pass >/dev/null
XDG_DATA_HOME="$HOME/other-data" KestrinClient --headless 2> wrong.err &
other=$!
AwaitLine 'does not open' wrong.err || true
kill $other && wait $other || true
XDG_DATA_HOME="$HOME/other-data" kestrin-keystore list > wrong.list
wc -c < "$settings" > wiped.size
)";

// The steps in a fresh folder, as a new user runs them: with the XDG base
// folders unset (the defaults under HOME), or each set to a folder outside
// HOME's defaults, which the steps must write to and the service read from.
// With `existing`, the user's settings.plist is there already, a link to a
// file kept with the user's dotfiles, holding a profile of the user's and
// the trace level Preferences saved: the steps keep both, and the link.
// With `otherStores`, kOtherStores follows them.
void RunSteps(bool xdgFolders, bool existing, bool otherStores)
{
    std::string steps = ShellSteps(ReadText(KESTRIN_README));
    ASSERT_EQ(Count(steps, kExamplePort), 1u) << steps;
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    steps.replace(steps.find(kExamplePort), std::string(kExamplePort).size(), "port=" + std::to_string(port) + "\n");
    // The one curl command that asks [::1], from its "curl" to its line's end.
    ASSERT_EQ(Count(steps, kIpv6Url), 1u) << steps;
    const bool ipv6 = HasIpv6Loopback();
    if (!ipv6) {
        const size_t url = steps.find(kIpv6Url);
        const size_t curl = steps.rfind("curl ", url);
        steps.erase(curl, steps.find('\n', url) + 1 - curl);
    }

    // The repository as the steps expect it: its build tree's stage is this test's own.
    TempFolder folder("kestrin-readme");
    const std::string home = folder.path() + "/home";
    const std::string repo = folder.path() + "/repo";
    const std::string xdg = folder.path() + "/xdg";
    for (const std::string& path :
         {home, home + "/run", home + "/system", repo, repo + "/build", repo + "/build/normal", xdg})
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    const std::filesystem::path stage = std::filesystem::path(KESTRIN_CLIENT_PROGRAM).parent_path().parent_path();
    std::filesystem::create_directory_symlink(stage, repo + "/build/normal/stage");
    const std::string settings = xdgFolders ? xdg + "/config" : home + "/.config";
    const std::string dotfile = home + "/dotfiles/kestrin.plist";
    if (existing) {
        const std::string write = "import plistlib, sys\n"
                                  "plistlib.dump({'profiles': {'Fieldwork': {'enrollURL0': 'https://ca.example.com/'}},"
                                  " 'trace': {'Level': 3}}, open(sys.argv[1], 'wb'))\n";
        std::filesystem::create_directories(settings + "/kestrin");
        std::filesystem::create_directories(home + "/dotfiles");
        ASSERT_EQ(RunProgram({"python3", "-c", write, dotfile}, {}), 0);
        std::filesystem::create_symlink(dotfile, settings + "/kestrin/settings.plist");
    }

    // Whatever the steps leave running ends with the script; it waits for the
    // service it stopped.
    std::ofstream(folder.path() + "/steps.sh")
        << "set -e\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\ncd '" << repo << "'\n"
        << steps << (otherStores ? kOtherStores : "") << "wait\n";
    // env takes its -u options before the variables it sets.
    std::string folders = "-u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME";
    if (xdgFolders)
        folders = "XDG_CONFIG_HOME='" + xdg + "/config' XDG_DATA_HOME='" + xdg + "/data' XDG_STATE_HOME='" + xdg
                  + "/state' XDG_CACHE_HOME='" + xdg + "/cache'";
    const std::string command = "exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + folders + " HOME='"
                                + home + "' XDG_RUNTIME_DIR='" + home + "/run' XDG_CONFIG_DIRS='" + home
                                + "/system' bash '" + folder.path() + "/steps.sh' 2>&1 </dev/null";
    std::string out;
    EXPECT_EQ(RunProgram({"sh", "-c", command}, {}, &out), 0) << out;

    EXPECT_EQ(Count(out, "set the password item \"QEV Hearthgate\" \"hgt\"\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Password items:\n  \"QEV Hearthgate\"  \"hgt\"\n"), 1u) << out;
    const std::string password = ReadText(home + "/kestrin-api/server.pass");
    ASSERT_EQ(password.size(), 33u);
    EXPECT_EQ(Count(out, password.substr(0, 32)), 0u) << out;
    // The accepted origin gets the profile list, another origin the refusal.
    EXPECT_EQ(Count(out, "\"profiles\" : ["), 1u) << out;
    EXPECT_EQ(Count(out, " (HTTP 200)\n"), 1u) << out;
    EXPECT_EQ(Count(out, "API CALL FROM ORIGIN NOT ALLOWED (HTTP 403)\n"), 1u) << out;
    // Asked by address, the certificate names each address it answers on.
    EXPECT_EQ(Count(out, "127.0.0.1: HTTP 200\n"), 1u) << out;
    EXPECT_EQ(Count(out, "[::1]: HTTP 200\n"), ipv6 ? 1u : 0u) << out;
    // Waiting for the server to start says nothing: no connect error of curl.
    EXPECT_EQ(Count(out, "curl: "), 0u) << out;
    // The settings went where the service reads them, and nowhere else.
    EXPECT_TRUE(std::filesystem::exists(settings + "/kestrin/settings.plist")) << settings;
    if (xdgFolders) {
        EXPECT_FALSE(std::filesystem::exists(home + "/.config")) << out;
    }
    if (existing) {
        EXPECT_TRUE(std::filesystem::is_symlink(settings + "/kestrin/settings.plist"));
        const std::string read = "import plistlib, sys\n"
                                 "s = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                 "print(sorted(s['profiles']), s['trace'], sorted(s['PSECache']))\n";
        std::string kept;
        EXPECT_EQ(RunProgram({"python3", "-c", read, dotfile}, {}, &kept), 0);
        EXPECT_EQ(kept, "['Fieldwork', 'hub', 'portal'] {'Level': 3} ['profiles_hub']\n");
    }
    if (!otherStores)
        return;
    // A key store without the item: the stored identity is kept as it is,
    // no item is made, the API is not served, and the start says which item
    // is missing, once; the user's own store serves it again afterwards.
    const std::string api = home + "/kestrin-api/";
    const std::string missing = ReadText(api + "missing.err");
    EXPECT_EQ(Count(missing, "the key store \"" + home
                                 + "/other-data/kestrin/keystore.db\" has no password item "
                                   "\"QEV Hearthgate\" \"hgt\""),
              1u)
        << missing;
    EXPECT_EQ(Count(out, "other store: HTTP 000\n"), 1u) << out;
    EXPECT_EQ(ReadText(api + "after.size"), ReadText(api + "before.size")) << "settings.plist's bytes";
    EXPECT_EQ(Count(ReadText(api + "other.list"), "QEV Hearthgate"), 0u) << ReadText(api + "other.list");
    EXPECT_EQ(Count(out, "own store again: HTTP 200\n"), 1u) << out;
    // One whose item does not open it: the value and the item are deleted,
    // as for damaged data, and that is said.
    const std::string wrong = ReadText(api + "wrong.err");
    EXPECT_EQ(Count(wrong, "does not open with the password item \"QEV Hearthgate\" \"hgt\""), 1u) << wrong;
    EXPECT_EQ(Count(ReadText(api + "wrong.list"), "QEV Hearthgate"), 0u) << ReadText(api + "wrong.list");
    EXPECT_LT(std::atol(ReadText(api + "wiped.size").c_str()), std::atol(ReadText(api + "before.size").c_str()));
}

TEST(ReadmeLocalApi, TheStepsAsWrittenAnswerTheAcceptedOriginAndRefuseAnother)
{
    const struct {
        const char* name;
        bool xdgFolders;
        bool existing;
        bool otherStores;
    } cases[] = {
        {"XDG folders unset, no settings yet, then other key stores", false, false, true},
        {"XDG folders set, the settings a first start wrote, through a link", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunSteps(c.xdgFolders, c.existing, c.otherStores);
    }
}

}  // namespace
}  // namespace kestrin::app::test
