// KestrinClient on an X server with the openbox window manager, as a user
// runs it: a profile at the test enrolment server, its CA trusted with the key
// store's tool, Log In from the profile row. The prompt floats, so openbox
// keeps it in its upper layer, while the profile window, Preferences and
// About are ordinary windows that another application (xclock) covers; what
// this checks is that they come to the front with the focus when shown, that
// a refused second start's box comes up on top, that an alert of the prompt (the server's disclaimer, the mismatch of a
// new PIN), and one raised while no prompt is up (the server's welcome, a server that is not trusted), which belongs to
// the profile window, stacks above its window, transient for it, with the focus, and that the prompt takes the keys
// again after its OK, that the certificate viewer is modal without being kept above other applications, that it,
// Preferences and an alert of Preferences leave the focus to a window the user chose before the program read their
// map, and that
// a client program's question raised while the viewer is open takes the keys. Keys reach
// the program through XTEST; probes preloaded into it report its rows, its focus widget and its first alert.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "enrol_server.h"
#include "test_process.h"
#include "wm_display.h"

namespace kestrin::app::test {
namespace {

using testsupport::ChildProcess;
using testsupport::Deadline;
using testsupport::EnrolServer;
using testsupport::ProcessesOf;
using testsupport::ReadText;
using testsupport::RunProgram;
using testsupport::TempFolder;

EnrolServer* s_server = nullptr;

constexpr char kProfilesTitle[] = "Kestrin Profiles";

class KestrinClientUnderWm : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = new EnrolServer();
        std::string error;
        if (!s_server->Start(error))
            ADD_FAILURE() << error;
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(s_server, nullptr);
        ASSERT_TRUE(s_server->Reset());
        std::string error;
        // CI installs Xvfb and openbox: their absence is a failure.
        ASSERT_TRUE(m_wm.Start(error, Screen())) << error;
        const std::string home = m_home.path();
        m_env = {{"HOME", home},
                 {"XDG_RUNTIME_DIR", home + "/run"},
                 {"XDG_DATA_HOME", home + "/data"},
                 {"XDG_CONFIG_HOME", home + "/config"},
                 {"XDG_CONFIG_DIRS", home + "/system"},
                 {"XDG_STATE_HOME", home + "/state"},
                 {"DISPLAY", m_wm.Name()},
                 {"DBUS_SESSION_BUS_ADDRESS", testsupport::kNoSessionBus},
                 {"WAYLAND_DISPLAY", ""},
                 {"QT_QPA_PLATFORM", "xcb"}};
        for (const char* sub : {"/run", "/data", "/config", "/config/kestrin", "/system", "/state"})
            ASSERT_EQ(mkdir((home + sub).c_str(), 0700), 0);
    }

    void TearDown() override { m_client.Stop(); }

    // The X server's screen, as Xvfb takes it.
    virtual std::string Screen() const { return "1280x1024x24"; }

    std::string Path(const std::string& name) const { return m_home.path() + "/" + name; }

    // A key and a certificate named `cn` of the client's own, at `own`.key
    // and `own`.pem.
    static bool MakeOwnIdentity(const std::string& own, const std::string& cn)
    {
        return RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-days", "2", "-subj", "/CN=" + cn, "-keyout", own + ".key", "-out", own + ".pem"},
                          {})
               == 0;
    }

    // The environment of this user's cron job: no display, and a runtime
    // folder of its own, made here.
    std::map<std::string, std::string> CronSession(const std::string& runtime) const
    {
        std::map<std::string, std::string> cron = m_env;
        if (mkdir(runtime.c_str(), 0700) != 0)
            return {};
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            cron[name] = "";
        cron["XDG_RUNTIME_DIR"] = runtime;
        return cron;
    }

    // Whatever KestrinClient of the test's home is left at the end of a test
    // gets `signal` and is waited for.
    struct Leftovers {
        std::function<std::vector<pid_t>()> services;
        int signal;
        ~Leftovers()
        {
            for (pid_t pid : services())
                kill(pid, signal);
            WaitUntil([&] { return services().empty(); }, std::chrono::seconds(10));
        }
    };

    // The program's environment with the box probe preloaded: the box's text
    // goes to the file `box` and a file at `dismiss` closes it. The
    // sanitizer's runtime need not come first when the probe is preloaded;
    // the X client library's own leaks are not the program's.
    std::map<std::string, std::string> BoxProbeEnv(const std::string& dismiss, const std::string& box = "box") const
    {
        std::map<std::string, std::string> env = m_env;
        env["LD_PRELOAD"] = KESTRIN_BOX_PROBE;
        env["KESTRIN_BOX_FILE"] = Path(box);
        env["KESTRIN_BOX_DISMISS"] = dismiss;
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        env["LSAN_OPTIONS"] = "suppressions=" KESTRIN_XCB_LEAKS ":print_suppressions=0";
        return env;
    }

    // The profile "Fieldwork" at `url`, the test CA's root trusted as a user
    // trusts it; then KestrinClient, until its profile window is active with
    // the profile row in its table and the table has the focus.
    void StartClient(const std::string& url)
    {
        const std::string script = "import plistlib, sys\n"
                                   "plistlib.dump({'profiles': {'Fieldwork': {'enrollURL0': sys.argv[2]}}},"
                                   " open(sys.argv[1], 'wb'))\n";
        ASSERT_EQ(RunProgram({"python3", "-c", script, Path("config/kestrin/settings.plist"), url}, {}), 0);
        std::string out;
        ASSERT_EQ(RunProgram({KESTRIN_KEYSTORE_PROGRAM, "trust", s_server->File("root")}, m_env, &out), 0) << out;

        // The box probe reads each alert as it shows; nothing dismisses it but the keys.
        std::map<std::string, std::string> env = BoxProbeEnv(Path("never"), "alert");
        env["KESTRIN_BOX_FOLLOW"] = "1";
        env["LD_PRELOAD"] = KESTRIN_ROWS_PROBE ":" KESTRIN_BOX_PROBE;
        env["KESTRIN_ROWS_FILE"] = Path("rows");
        env["KESTRIN_FOCUS_FILE"] = Path("focus");
        ASSERT_TRUE(m_client.Start({KESTRIN_CLIENT_PROGRAM}, env));
        ASSERT_TRUE(WaitUntil([this] {
            m_profiles = Find([this](XWindow w) { return m_wm.Title(w) == kProfilesTitle; });
            return m_profiles != 0 && m_wm.Active() == m_profiles && FocusIs("mainWindow/tableView")
                   && ReadText(Path("rows")).find("Fieldwork") != std::string::npos;
        })) << m_wm.Describe()
            << "\nrows: " << ReadText(Path("rows")) << "focus: " << ReadText(Path("focus"));
    }

    // Log In from the profile row's menu: the row is the table's last. The
    // table may have no current row yet (End alone then selects nothing and
    // the menu key opens nothing): Down makes one current, ctrl+End the last.
    // The entry is chosen once the menu is open.
    void LogIn()
    {
        ASSERT_TRUE(m_wm.Input({"key", "Down", "ctrl+End", "Menu"}));
        ASSERT_TRUE(WaitUntil([&] { return FocusIs("popup/rowMenu"); }))
            << "focus: " << ReadText(Path("focus")) << m_wm.Describe();
        ASSERT_TRUE(m_wm.Input({"key", "Down", "Down", "Return"}));
    }

    XWindow Find(const std::function<bool(XWindow)>& match)
    {
        for (XWindow window : m_wm.Stacking())
            if (match(window))
                return window;
        return 0;
    }

    // The position of `window` in the stack, from the bottom; -1 when absent.
    int Level(XWindow window)
    {
        const std::vector<XWindow> stack = m_wm.Stacking();
        const auto at = std::find(stack.begin(), stack.end(), window);
        return at == stack.end() ? -1 : static_cast<int>(at - stack.begin());
    }

    bool FocusIs(const std::string& widget) { return ReadText(Path("focus")) == widget + "\n"; }

    // The prompt: the credential window, not transient, not the profile window.
    XWindow Prompt()
    {
        return Find([this](XWindow w) { return w != m_profiles && m_wm.TransientFor(w) == 0; });
    }

    // `window` stands on top of the stack with the window manager's and the
    // X server's focus.
    bool OnTop(XWindow window)
    {
        const std::vector<XWindow> stack = m_wm.Stacking();
        return window != 0 && !stack.empty() && stack.back() == window && m_wm.Active() == window
               && m_wm.Focus() == window;
    }

    // Waits until the window titled `title` stands on top with the focus and
    // Qt's focus begins with `focus`, and names it in `window`.
    void WaitOnTop(const std::string& title, const std::string& focus, XWindow& window)
    {
        ASSERT_TRUE(WaitUntil([&] {
            window = Find([&](XWindow w) { return m_wm.Title(w) == title; });
            return OnTop(window) && ReadText(Path("focus")).starts_with(focus);
        })) << title
            << ":" << m_wm.Describe() << "\nfocus: " << ReadText(Path("focus"));
    }

    bool KeptAbove(XWindow window)
    {
        const std::vector<std::string> states = m_wm.States(window);
        return std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE") != states.end();
    }

    // Opens the profile window's menu `menu` (0 File, 1 Help) with a click on
    // its menu bar and chooses its first entry: File's Preferences, Help's About.
    void ChooseFromMenu(int menu)
    {
        ASSERT_TRUE(m_wm.Input({"windowactivate", "--sync", std::to_string(m_profiles)}));
        ASSERT_TRUE(WaitUntil([&] { return m_wm.Active() == m_profiles; })) << m_wm.Describe();
        ASSERT_NO_FATAL_FAILURE(OpenMenu(menu));
        ASSERT_TRUE(m_wm.Input({"key", "Down", "Return"}));
    }

    // Opens the menu in the profile window, which is active: a click, which
    // the window manager takes first, then keys.
    void OpenMenu(int menu)
    {
        ASSERT_TRUE(m_wm.Input({"mousemove", "--window", std::to_string(m_profiles), "12", "10", "click", "1"}));
        ASSERT_TRUE(WaitUntil([&] { return FocusIs("popup/fileMenu"); })) << ReadText(Path("focus"));
        if (menu == 1) {
            ASSERT_TRUE(m_wm.Input({"key", "Right"}));
            ASSERT_TRUE(WaitUntil([&] { return FocusIs("popup/helpMenu"); })) << ReadText(Path("focus"));
        }
        ASSERT_TRUE(m_wm.Input({"key", "Down", "Return"}));
    }

    // An alert transient for `parent` that stands on top of the whole stack
    // with the window manager's and the X server's focus and Qt's; 0 until then.
    XWindow AlertOnTop(XWindow parent)
    {
        const std::vector<XWindow> stack = m_wm.Stacking();
        if (stack.empty() || m_wm.TransientFor(stack.back()) != parent)
            return 0;
        const XWindow alert = stack.back();
        const bool focused = m_wm.Active() == alert && m_wm.Focus() == alert && FocusIs("alert/");
        return focused ? alert : 0;
    }

    // The window manager keeps an alert above its floating parent and hands
    // it the focus only while it knows the alert as modal and above; the
    // alert of an ordinary window is modal at that window's level.
    void ExpectModal(XWindow alert, bool above)
    {
        const std::vector<std::string> states = m_wm.States(alert);
        EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_MODAL"), states.end()) << m_wm.Describe();
        EXPECT_EQ(KeptAbove(alert), above) << m_wm.Describe();
    }

    // Types into the prompt once the field has Qt's focus, the prompt has
    // the X server's and the window manager is done with what came before
    // (an alert's OK): keys sent while the window manager still hands the
    // focus back from a closed alert are lost, though Qt names the field.
    void Type(const std::string& field, const std::string& text)
    {
        const auto ready = [&] { return FocusIs("controllerView/" + field) && OnTop(Prompt()); };
        ASSERT_TRUE(WaitUntil(ready) && m_wm.Settle() && WaitUntil(ready))
            << field << ": " << ReadText(Path("focus")) << m_wm.Describe()
            << "\nlast alert: " << ReadText(Path("alert"));
        ASSERT_TRUE(m_wm.Input({"type", "--delay", "20", text}));
    }

    // Fills two fields of the prompt, Tab between them, and sends it with Return.
    void Submit(const std::string& field, const std::string& text, const std::string& next, const std::string& nextText)
    {
        ASSERT_NO_FATAL_FAILURE(Type(field, text));
        ASSERT_TRUE(m_wm.Input({"key", "Tab"}));
        ASSERT_NO_FATAL_FAILURE(Type(next, nextText));
        ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    }

    // An identity "CN=Viewed" imported into the key store with its tool, as
    // a user imports one; then KestrinClient, until the identity has its row.
    void StartClientWithIdentity()
    {
        const std::string own = Path("own");
        ASSERT_EQ(
            RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=Viewed", "-keyout", own + ".key", "-out", own + ".pem"},
                       {}),
            0);
        ASSERT_EQ(RunProgram({"openssl", "pkcs12", "-export", "-inkey", own + ".key", "-in", own + ".pem", "-passout",
                              "pass:secret", "-out", own + ".p12"},
                             {}),
                  0);
        std::ofstream(own + ".pass") << "secret\n";
        std::string out;
        ASSERT_EQ(RunProgram({KESTRIN_KEYSTORE_PROGRAM, "import", own + ".p12", "--password-file", own + ".pass"},
                             m_env, &out),
                  0)
            << out;
        ASSERT_NO_FATAL_FAILURE(StartClient(s_server->Url("good", "/KestrinServer/kvc1/enrol")));
        ASSERT_TRUE(WaitUntil([&] { return ReadText(Path("rows")).find("CN=Viewed") != std::string::npos; }))
            << ReadText(Path("rows"));
    }

    // Return on the identity's row, which stands just above the profile's,
    // the last: the certificate viewer, on top with the focus, once Qt took
    // it as active. The window manager focuses the viewer as it maps it, but
    // Qt asks for the activation of a modal window it shows only once it saw
    // the map, and the window manager then raises it again: until Qt took the
    // focus that came after the map, that request may still be on its way and
    // would undo whatever the test does meanwhile.
    void OpenViewer(XWindow& viewer)
    {
        ASSERT_TRUE(m_wm.Input({"windowactivate", "--sync", std::to_string(m_profiles)}));
        ASSERT_TRUE(WaitUntil([&] { return m_wm.Active() == m_profiles; })) << m_wm.Describe();
        ASSERT_TRUE(m_wm.Input({"key", "Down", "ctrl+End", "Up", "Return"}));
        ASSERT_TRUE(WaitUntil([&] {
            viewer = Find([&](XWindow w) { return m_wm.Title(w) == "Certificate"; });
            return OnTop(viewer) && FocusIs("certificateViewer/closeButton");
        })) << m_wm.Describe()
            << "\nrows: " << ReadText(Path("rows")) << "focus: " << ReadText(Path("focus"));
    }

    // The identity's name as the service lists it to a client, and a request
    // to sign with it, with `description`, at sign.json. The client program
    // reads a certificate it uses only to sign directly, which it does not
    // do here.
    void WriteSignRequest(const std::string& description)
    {
        std::ofstream(Path("all.json")) << "{}";
        std::string out;
        ASSERT_EQ(RunProgram({KESTRIN_SIGN_PROGRAM, Path("own.pem"), "control", "app:wm", "kvc/getprofiles",
                              Path("all.json"), Path("all.out")},
                             m_env, &out),
                  0)
            << out;
        const std::string request =
            "import base64, json, sys\n"
            "a = json.load(open(sys.argv[1]))\n"
            "names = [p['name'] for p in a['profiles'] if 'CN=Viewed' in p.get('subject', '')]\n"
            "json.dump({'id': 'wm', 'profile': names[0], 'description': sys.argv[3],"
            " 'input': base64.b64encode(b'Signed over the viewer').decode()},"
            " open(sys.argv[2], 'w'))\n";
        ASSERT_EQ(RunProgram({"python3", "-c", request, Path("all.out"), Path("sign.json"), description}, {}), 0)
            << ReadText(Path("all.out"));
    }

    // A busy machine holds the window manager back while the user opens a
    // window titled `title` with `open` in the active window `from` (where
    // `ready`, if given, was done before), then KestrinClient while the
    // window manager maps that window and gives it the focus; the user then
    // chooses another application's window. Once
    // KestrinClient runs again, it leaves that window on top with the focus:
    // the window shown before the user chose does not take it back. Qt asks
    // for the map in the same flush as it sets the property `asked` (of the
    // window, or in its states); `focus` begins Qt's focus in the window
    // when the user comes back to it, which `shown` then names.
    void ExpectAWindowChosenMeanwhileToKeepTheFocus(XWindow from, const std::function<void()>& ready,
                                                    const std::function<void()>& open, const std::string& title,
                                                    const std::string& asked, const std::string& focus, XWindow& shown,
                                                    const std::function<void()>& comeBack = nullptr)
    {
        ChildProcess message;
        ASSERT_TRUE(message.Start({"xmessage", "Chosen"}, {{"DISPLAY", m_wm.Name()}}));
        XWindow other = 0;
        ASSERT_TRUE(WaitUntil([&] {
            return (other = Find([&](XWindow w) { return m_wm.Title(w) == "xmessage"; })) != 0;
        })) << m_wm.Describe();
        ASSERT_TRUE(m_wm.Input({"windowactivate", "--sync", std::to_string(from)}));
        ASSERT_TRUE(WaitUntil([&] { return m_wm.Active() == from; })) << m_wm.Describe();
        if (ready) {
            ASSERT_NO_FATAL_FAILURE(ready());
        }

        // Both are let go whatever happens.
        struct Held {
            WmDisplay& wm;
            pid_t client;
            ~Held()
            {
                kill(client, SIGCONT);
                wm.HoldManager(false);
            }
        } held {m_wm, m_client.pid()};
        ASSERT_TRUE(m_wm.HoldManager(true));
        ASSERT_NO_FATAL_FAILURE(open());
        shown = 0;
        ASSERT_TRUE(WaitUntil([&] {
            for (XWindow w : m_wm.Titled(title)) {
                const std::vector<std::string> states = m_wm.States(w);
                if (m_wm.Has(w, asked) || std::find(states.begin(), states.end(), asked) != states.end())
                    shown = w;
            }
            return shown != 0;
        })) << m_wm.Describe();
        ASSERT_EQ(kill(m_client.pid(), SIGSTOP), 0);
        ASSERT_TRUE(m_wm.HoldManager(false));
        ASSERT_TRUE(WaitUntil([&] { return OnTop(shown); })) << m_wm.Describe();
        ASSERT_TRUE(m_wm.Input({"windowactivate", "--sync", std::to_string(other)}));
        ASSERT_TRUE(WaitUntil([&] { return OnTop(other); })) << m_wm.Describe();
        ASSERT_EQ(kill(m_client.pid(), SIGCONT), 0);

        // Qt takes no window as active once it has read the focus leaving the
        // window; whatever it asked of the window manager before is handled
        // once the window manager has settled.
        EXPECT_TRUE(WaitUntil([&] {
            const std::string now = ReadText(Path("focus"));
            return now.empty() || now.starts_with(focus);
        })) << ReadText(Path("focus"));
        ASSERT_TRUE(m_wm.Settle());
        EXPECT_TRUE(OnTop(other)) << "the window took the focus back:" << m_wm.Describe()
                                  << "\nfocus: " << ReadText(Path("focus"));
        EXPECT_LT(Level(shown), Level(other));

        // The user comes back to the window (by `comeBack` where given): it
        // takes the keys.
        if (comeBack) {
            ASSERT_NO_FATAL_FAILURE(comeBack());
        } else {
            ASSERT_TRUE(m_wm.Input({"windowactivate", std::to_string(shown)}));
        }
        ASSERT_TRUE(WaitUntil([&] { return OnTop(shown) && ReadText(Path("focus")).starts_with(focus); }))
            << m_wm.Describe() << "\nfocus: " << ReadText(Path("focus"));
    }

    // The bodies of the requests the server received, in order.
    std::string Bodies()
    {
        std::string bodies;
        for (const auto& request : s_server->Requests())
            bodies += EnrolServer::Body(request);
        return bodies;
    }

    WmDisplay m_wm;
    TempFolder m_home {"kestrin-wm-home"};
    std::map<std::string, std::string> m_env;
    ChildProcess m_client;
    XWindow m_profiles = 0;
};

TEST_F(KestrinClientUnderWm, TheDisclaimerStaysAboveThePromptWithTheFocusAndTheLoginCompletesAfterItsOK)
{
    ASSERT_NO_FATAL_FAILURE(StartClient(s_server->Url("good", "/KestrinServer/kvc1/enrol")));
    ASSERT_NO_FATAL_FAILURE(LogIn());

    // The prompt comes up and the disclaimer is put up as its alert.
    XWindow prompt = 0;
    XWindow alert = 0;
    ASSERT_TRUE(WaitUntil([&] {
        prompt = Prompt();
        alert = prompt ? AlertOnTop(prompt) : 0;
        return alert != 0;
    })) << m_wm.Describe()
        << "\nfocus: " << ReadText(Path("focus"));
    EXPECT_GT(Level(prompt), Level(m_profiles));
    ExpectModal(alert, true);

    // Its OK gives the keys back to the prompt, whose user field takes them.
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    ASSERT_TRUE(WaitUntil([&] { return Level(alert) < 0 && m_wm.Active() == prompt; })) << m_wm.Describe();
    ASSERT_NO_FATAL_FAILURE(Submit("input1", "alice", "password2", "secret"));

    // The login completes: the server's welcome, left when the prompt went,
    // stands above the profile window, and the row shows the issued
    // certificate.
    XWindow welcome = 0;
    ASSERT_TRUE(WaitUntil([&] { return (welcome = AlertOnTop(m_profiles)) != 0; })) << m_wm.Describe();
    ExpectModal(welcome, false);
    EXPECT_NE(Bodies().find("<Username>alice</Username>"), std::string::npos) << Bodies();
    EXPECT_TRUE(WaitUntil([&] { return ReadText(Path("rows")).find("CN=dummy") != std::string::npos; }))
        << ReadText(Path("rows"));
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    EXPECT_TRUE(WaitUntil([&] { return Level(welcome) < 0 && m_wm.Active() == m_profiles; })) << m_wm.Describe();
}

// A busy machine holds the window manager back while the disclaimer comes up
// and moves onto the prompt; once the window manager catches up, the alert
// is the prompt's own, with the focus.
TEST_F(KestrinClientUnderWm, TheDisclaimerTakesTheFocusFromItsPromptAfterTheWindowManagerWasHeldBack)
{
    ASSERT_NO_FATAL_FAILURE(StartClient(s_server->Url("good", "/KestrinServer/kvc1/enrol")));
    ASSERT_TRUE(m_wm.HoldManager(true));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    // The alert has moved onto the prompt, whose map still waits.
    ASSERT_TRUE(WaitUntil([&] {
        const auto transients = m_wm.Transients();
        return std::any_of(transients.begin(), transients.end(),
                           [&](const auto& alert) { return alert.second != m_profiles; });
    })) << m_wm.Describe();
    ASSERT_TRUE(m_wm.HoldManager(false));

    XWindow prompt = 0;
    XWindow alert = 0;
    ASSERT_TRUE(WaitUntil([&] { return (prompt = Prompt()) != 0 && (alert = AlertOnTop(prompt)) != 0; }))
        << m_wm.Describe() << "\nfocus: " << ReadText(Path("focus"));
    ExpectModal(alert, true);
}

TEST_F(KestrinClientUnderWm, TheNewPinMismatchAlertStaysAboveThePromptAndThePromptTakesTheNewPinAfterItsOK)
{
    ASSERT_NO_FATAL_FAILURE(StartClient(s_server->Url("good", "/KestrinServer/kvc1/enrol")));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    XWindow prompt = 0;
    ASSERT_TRUE(WaitUntil([&] { return (prompt = Prompt()) != 0 && AlertOnTop(prompt) != 0; })) << m_wm.Describe();
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    ASSERT_NO_FATAL_FAILURE(Submit("input1", "pin-must", "password2", "1234"));

    // The new PIN and its confirmation differ.
    ASSERT_NO_FATAL_FAILURE(Submit("password1", "4321", "password2", "9999"));
    XWindow alert = 0;
    ASSERT_TRUE(WaitUntil([&] { return (alert = AlertOnTop(prompt)) != 0; }))
        << m_wm.Describe() << "\nlast alert: " << ReadText(Path("alert"));
    EXPECT_TRUE(WaitUntil([&] { return ReadText(Path("alert")).find("do not match") != std::string::npos; }))
        << ReadText(Path("alert"));
    ExpectModal(alert, true);

    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    ASSERT_TRUE(WaitUntil([&] { return Level(alert) < 0 && m_wm.Active() == prompt; })) << m_wm.Describe();
    ASSERT_NO_FATAL_FAILURE(Submit("password1", "4321", "password2", "4321"));
    EXPECT_TRUE(WaitUntil([&] { return Bodies().find("<PIN>4321</PIN>") != std::string::npos; })) << Bodies();
}

// A key whose press and release come a second apart, as a sender on a busy
// machine may send them, is typed once.
TEST_F(KestrinClientUnderWm, AKeyHeldLongerThanTheRepeatDelayIsTypedOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartClient(s_server->Url("good", "/KestrinServer/kvc1/enrol")));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    XWindow prompt = 0;
    ASSERT_TRUE(WaitUntil([&] { return (prompt = Prompt()) != 0 && AlertOnTop(prompt) != 0; })) << m_wm.Describe();
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    ASSERT_NO_FATAL_FAILURE(Type("input1", "alic"));
    ASSERT_TRUE(m_wm.Input({"keydown", "e", "sleep", "1", "keyup", "e"}));
    ASSERT_TRUE(m_wm.Input({"key", "Tab"}));
    ASSERT_NO_FATAL_FAILURE(Type("password2", "secret"));
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    EXPECT_TRUE(WaitUntil([&] { return Bodies().find("<Username>") != std::string::npos; })) << m_wm.Describe();
    EXPECT_NE(Bodies().find("<Username>alice</Username>"), std::string::npos) << Bodies();
}

// The alert names the server and the command that trusts its CA; its lines
// read whole, and the command, which the user types, on a line of its own.
TEST_F(KestrinClientUnderWm, TheAlertOfAServerNotTrustedStandsAboveTheProfileWindowWithTheFocus)
{
    ASSERT_NO_FATAL_FAILURE(StartClient(s_server->Url("unknownca", "/KestrinServer/kvc1/enrol")));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    XWindow alert = 0;
    ASSERT_TRUE(WaitUntil([&] { return (alert = AlertOnTop(m_profiles)) != 0; }))
        << m_wm.Describe() << "\nfocus: " << ReadText(Path("focus")) << "rows: " << ReadText(Path("rows"))
        << "requests to the server: " << s_server->Requests().size();
    // Once the alert is laid out at its width: each line whole.
    const std::string said = "Kestrin\n\nThe enrolment server's certificate is not trusted.\nServer: localhost\n"
                             "If you trust this server, trust the certificate of its CA:\n"
                             "kestrin-keystore trust CA.pem\n";
    EXPECT_TRUE(WaitUntil([&] { return ReadText(Path("alert")) == said; })) << ReadText(Path("alert"));
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    EXPECT_TRUE(WaitUntil([&] { return Level(alert) < 0 && m_wm.Active() == m_profiles; })) << m_wm.Describe();
}

// A profile whose server's host name is not known (as the README's example
// ca.example.com is not): the alert of its login says so on one line, and
// not that no server is configured.
TEST_F(KestrinClientUnderWm, TheAlertOfAnUnknownHostSaysItsNameIsNotKnown)
{
    ASSERT_NO_FATAL_FAILURE(StartClient("https://no-such-host.invalid/KestrinServer/kvc1/enrol"));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    XWindow alert = 0;
    ASSERT_TRUE(WaitUntil([&] { return (alert = AlertOnTop(m_profiles)) != 0; }))
        << m_wm.Describe() << "\nfocus: " << ReadText(Path("focus")) << "rows: " << ReadText(Path("rows"));
    const std::string said = "Kestrin\n\nThe enrolment server's host name is not known.\n";
    EXPECT_TRUE(WaitUntil([&] { return ReadText(Path("alert")) == said; })) << ReadText(Path("alert"));
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    EXPECT_TRUE(WaitUntil([&] { return Level(alert) < 0 && m_wm.Active() == m_profiles; })) << m_wm.Describe();
}

// An identity in the key store: Return on its row shows its certificate. The
// viewer comes up with the focus, modal for the program but not kept above
// other applications, whose window can cover it.
TEST_F(KestrinClientUnderWm, TheCertificateViewerIsModalAndCanBeCovered)
{
    ASSERT_NO_FATAL_FAILURE(StartClientWithIdentity());
    ChildProcess clock;
    ASSERT_TRUE(clock.Start({"xclock"}, {{"DISPLAY", m_wm.Name()}}));
    XWindow other = 0;
    ASSERT_TRUE(WaitUntil([&] { return (other = Find([&](XWindow w) { return m_wm.Title(w) == "xclock"; })) != 0; }))
        << m_wm.Describe();
    XWindow viewer = 0;
    ASSERT_NO_FATAL_FAILURE(OpenViewer(viewer));
    const std::vector<std::string> states = m_wm.States(viewer);
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_MODAL"), states.end()) << m_wm.Describe();
    EXPECT_FALSE(KeptAbove(viewer)) << m_wm.Describe();

    ASSERT_TRUE(m_wm.Input({"windowactivate", std::to_string(other)}));
    EXPECT_TRUE(WaitUntil([&] { return m_wm.Stacking().back() == other; })) << "not covered:" << m_wm.Describe();
    EXPECT_LT(Level(viewer), Level(other));
}

// The viewer, opened from the profile window, does not take the focus back
// from a window the user chose while the program was slow to read its map;
// the user's Return closes it.
TEST_F(KestrinClientUnderWm, TheCertificateViewerLeavesTheFocusToAWindowTheUserChoseMeanwhile)
{
    ASSERT_NO_FATAL_FAILURE(StartClientWithIdentity());
    const auto open = [&] { ASSERT_TRUE(m_wm.Input({"key", "Down", "ctrl+End", "Up", "Return"})); };
    XWindow viewer = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectAWindowChosenMeanwhileToKeepTheFocus(
        m_profiles, nullptr, open, "Certificate", "_NET_WM_STATE_MODAL", "certificateViewer/closeButton", viewer));
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    EXPECT_TRUE(WaitUntil([&] { return Level(viewer) < 0; })) << m_wm.Describe();
}

// Nor does Preferences, chosen from the profile window's menu; chosen there
// again, it comes forward with the focus. Qt sets the time of the user's
// last input on a new window just before it asks for its map.
TEST_F(KestrinClientUnderWm, PreferencesLeavesTheFocusToAWindowTheUserChoseMeanwhile)
{
    ASSERT_NO_FATAL_FAILURE(StartClient(s_server->Url("good", "/KestrinServer/kvc1/enrol")));
    const auto menu = [&] { OpenMenu(0); };
    const auto open = [&] { ASSERT_TRUE(m_wm.Input({"key", "Down", "Return"})); };
    XWindow settings = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectAWindowChosenMeanwhileToKeepTheFocus(m_profiles, menu, open, "Preferences",
                                                                       "_NET_WM_USER_TIME", "settingsWindow/", settings,
                                                                       [&] { ChooseFromMenu(0); }));
}

// Nor does the alert of a setting that cannot be saved, which a change in
// Preferences brings up: nothing is written over a settings file with a typo.
TEST_F(KestrinClientUnderWm, ASettingsAlertLeavesTheFocusToAWindowTheUserChoseMeanwhile)
{
    ASSERT_NO_FATAL_FAILURE(StartClient(s_server->Url("good", "/KestrinServer/kvc1/enrol")));
    ASSERT_NO_FATAL_FAILURE(ChooseFromMenu(0));
    XWindow settings = 0;
    ASSERT_NO_FATAL_FAILURE(WaitOnTop("Preferences", "settingsWindow/", settings));
    std::ofstream(Path("config/kestrin/settings.plist"), std::ios::trunc)
        << "<?xml version=\"1.0\"?>\n<plist "
           "version=\"1.0\">\n<dict>\n<key>a</key><integer>1</intger>\n</dict>\n</plist>\n";
    // The program's watch sees the file turn unreadable and says so in a box
    // of the profile window, unless the change below reads the file first:
    // the box is answered before the change, or it would come up at any
    // moment of what follows and take the focus as it is meant to.
    XWindow box = 0;
    ASSERT_TRUE(WaitUntil([&] {
        box = Find([&](XWindow w) { return m_wm.Title(w) == "KestrinClient" && m_wm.TransientFor(w) == m_profiles; });
        return box != 0;
    })) << "the box of the unreadable settings file:"
        << m_wm.Describe();
    ASSERT_TRUE(m_wm.Input({"windowactivate", "--sync", std::to_string(box)}));
    ASSERT_TRUE(WaitUntil([&] { return ReadText(Path("focus")).starts_with("settingsFileBox/"); }))
        << "the box's focus: " << ReadText(Path("focus")) << m_wm.Describe();
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    ASSERT_TRUE(WaitUntil([&] { return Level(box) < 0; })) << "the box closed:" << m_wm.Describe();
    ASSERT_TRUE(m_wm.Input({"windowactivate", "--sync", std::to_string(settings)}));
    ASSERT_NO_FATAL_FAILURE(WaitOnTop("Preferences", "settingsWindow/", settings));
    // Tab leads from the tabs to the chosen mode; Down then chooses the next one.
    for (int tabs = 0; tabs < 4 && !FocusIs("settingsWindow/buttonGVXLegacyMode"); ++tabs) {
        const std::string before = ReadText(Path("focus"));
        ASSERT_TRUE(m_wm.Input({"key", "Tab"}));
        ASSERT_TRUE(WaitUntil([&] { return ReadText(Path("focus")) != before; })) << before;
    }
    ASSERT_TRUE(FocusIs("settingsWindow/buttonGVXLegacyMode")) << ReadText(Path("focus"));
    const auto open = [&] { ASSERT_TRUE(m_wm.Input({"key", "Down"})); };
    XWindow alert = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectAWindowChosenMeanwhileToKeepTheFocus(settings, nullptr, open, "Preferences",
                                                                       "_NET_WM_STATE_MODAL", "settingsAlert/", alert));
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    EXPECT_TRUE(WaitUntil([&] { return Level(alert) < 0; })) << m_wm.Describe();
}

// A client program's signature needs the user's answer while the certificate
// viewer holds the program: the question comes up above the viewer with the
// focus and takes the keys, its Sign answers the client, and the viewer,
// still open, takes the keys again once the question is gone.
TEST_F(KestrinClientUnderWm, AClientsQuestionTakesTheKeysWhileTheCertificateViewerIsOpen)
{
    ASSERT_NO_FATAL_FAILURE(StartClientWithIdentity());
    XWindow viewer = 0;
    ASSERT_NO_FATAL_FAILURE(OpenViewer(viewer));

    ASSERT_NO_FATAL_FAILURE(WriteSignRequest("Contract 7"));
    const std::string own = Path("own.pem");
    ChildProcess client;
    ASSERT_TRUE(client.Start(
        {KESTRIN_SIGN_PROGRAM, own, "control", "app:wm", "mzt/sign", Path("sign.json"), Path("sign.out")}, m_env));
    XWindow question = 0;
    ASSERT_NO_FATAL_FAILURE(WaitOnTop("Kestrin - Digital Signature", "controllerView/", question));
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    std::string line;
    ASSERT_TRUE(client.ReadLine(line, 60));
    EXPECT_EQ(line, "ok pse");
    ASSERT_TRUE(client.ReadLine(line, 60)) << "the client got no answer:" << m_wm.Describe();
    EXPECT_EQ(line, "ok control");
    const std::string reads = "import json, sys\n"
                              "a = json.load(open(sys.argv[1]))\n"
                              "print(str(a['status']) + '|' + str('output' in a))\n";
    std::string answer;
    EXPECT_EQ(RunProgram({"python3", "-c", reads, Path("sign.out")}, {}, &answer), 0);
    EXPECT_EQ(answer, "0|True\n") << ReadText(Path("sign.out"));

    ASSERT_TRUE(WaitUntil([&] { return Level(question) < 0 && OnTop(viewer); })) << m_wm.Describe();
    ASSERT_TRUE(WaitUntil([&] { return FocusIs("certificateViewer/closeButton"); })) << ReadText(Path("focus"));
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    EXPECT_TRUE(WaitUntil([&] { return Level(viewer) < 0; })) << m_wm.Describe();
}

// Another application's window, started over the profile window, covers it.
// Preferences from the File menu and About from the Help menu each come to
// the front with the focus, can be covered again, and come back to the front
// when chosen again. None of the three is kept above other applications.
TEST_F(KestrinClientUnderWm, TheProfileWindowPreferencesAndAboutComeToTheFrontWhenShownAndCanBeCovered)
{
    ASSERT_NO_FATAL_FAILURE(StartClient(s_server->Url("good", "/KestrinServer/kvc1/enrol")));
    EXPECT_FALSE(KeptAbove(m_profiles)) << m_wm.Describe();
    ChildProcess clock;
    ASSERT_TRUE(clock.Start({"xclock"}, {{"DISPLAY", m_wm.Name()}}));
    XWindow other = 0;
    auto cover = [&] {
        ASSERT_TRUE(m_wm.Input({"windowactivate", std::to_string(other)}));
        // xclock takes no keys: it comes on top without the focus.
        ASSERT_TRUE(WaitUntil([&] { return m_wm.Stacking().back() == other; })) << "not covered:" << m_wm.Describe();
    };
    ASSERT_TRUE(WaitUntil([&] { return (other = Find([&](XWindow w) { return m_wm.Title(w) == "xclock"; })) != 0; }))
        << m_wm.Describe();
    ASSERT_NO_FATAL_FAILURE(cover());

    struct Shown {
        int menu;
        const char* title;
        const char* objectName;
    };
    for (const Shown& shown : {Shown {0, "Preferences", "settingsWindow"}, Shown {1, "About Kestrin", "aboutWindow"},
                               Shown {0, "Preferences", "settingsWindow"}}) {
        SCOPED_TRACE(shown.title);
        ASSERT_NO_FATAL_FAILURE(ChooseFromMenu(shown.menu));
        XWindow window = 0;
        // Covered only once Qt took the window as active: until it saw the
        // window mapped, its own activation of the window was still to come
        // and would raise it over the cover.
        ASSERT_NO_FATAL_FAILURE(WaitOnTop(shown.title, std::string(shown.objectName) + "/", window));
        EXPECT_FALSE(KeptAbove(window)) << m_wm.Describe();
        ASSERT_NO_FATAL_FAILURE(cover());
        EXPECT_LT(Level(window), Level(other));
    }
}

// A second start while the first runs is refused with a message box; it
// comes up on top of the first one's profile window with the focus, says how
// a minimised profile window comes back, and its OK ends the second process.
TEST_F(KestrinClientUnderWm, ARefusedSecondStartShowsItsBoxOnTopWithTheFocus)
{
    ASSERT_NO_FATAL_FAILURE(StartClient(s_server->Url("good", "/KestrinServer/kvc1/enrol")));
    const std::map<std::string, std::string> env = BoxProbeEnv(Path("dismiss"));
    ChildProcess second;
    ASSERT_TRUE(second.Start({KESTRIN_CLIENT_PROGRAM}, env));
    XWindow box = 0;
    ASSERT_TRUE(WaitUntil([&] {
        box = Find([&](XWindow w) { return m_wm.Title(w) == "KestrinClient"; });
        return OnTop(box) && !ReadText(Path("box")).empty();
    })) << m_wm.Describe();
    EXPECT_GT(Level(box), Level(m_profiles));
    const std::string text = ReadText(Path("box"));
    // Under its title, a sentence of its own that leads with what the user
    // needs: where the running one is, and how to reach it; its socket last.
    EXPECT_EQ(text.rfind("KestrinClient\nA Kestrin service already runs for this user, the desktop's ", 0), 0u) << text;
    const std::string id = std::to_string(m_client.pid());
    EXPECT_NE(text.find(", the desktop's (process id " + id + "), with its windows on this display " + m_wm.Name()
                        + "; use that one (its tray icon, or its profile window, which the window manager's window "
                          "list brings back), or stop it first with \"kill "
                        + id + "\"; its socket is "),
              std::string::npos)
        << text;
    // From a session without a display (as over ssh) the same start names
    // the display of the desktop's service, and no window list it lacks.
    std::map<std::string, std::string> ssh = m_env;
    ssh["DISPLAY"] = "";
    ssh["QT_QPA_PLATFORM"] = "";
    std::string said;
    EXPECT_EQ(RunProgram({"sh", "-c", "exec \"$0\" 2>&1", KESTRIN_CLIENT_PROGRAM}, ssh, &said), 1) << said;
    EXPECT_NE(said.find(", the desktop's (process id " + id + "), with its windows on display " + m_wm.Name()
                        + "; use that one there, or stop it first with \"kill " + id + "\"; its socket is "),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("window list"), std::string::npos) << said;

    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    siginfo_t info {};
    EXPECT_TRUE(WaitUntil([&] {
        return waitid(P_PID, static_cast<id_t>(second.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0
               && info.si_pid == second.pid();
    }));
    EXPECT_EQ(info.si_code, CLD_EXITED);
    EXPECT_EQ(info.si_status, 1);
    EXPECT_TRUE(WaitUntil([&] { return m_wm.Active() == m_profiles; })) << m_wm.Describe();
}

// A settings file with a typo is said in a box at the start: it comes up on
// top with the focus and holds up nothing; its OK leaves the program running,
// and the file as it was.
TEST_F(KestrinClientUnderWm, AnUnreadableSettingsFilesBoxComesUpOnTopAndItsOKLeavesTheProgramRunning)
{
    const std::string file = Path("config/kestrin/settings.plist");
    const std::string typo = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             "<key>profiles</key><dict><key>Fieldwork</key><dict/></dictt>\n</dict>\n</plist>\n";
    std::ofstream(file) << typo;
    const std::map<std::string, std::string> env = BoxProbeEnv(Path("never"));
    ASSERT_TRUE(m_client.Start({KESTRIN_CLIENT_PROGRAM}, env));
    XWindow box = 0;
    ASSERT_TRUE(WaitUntil([&] {
        box = Find([&](XWindow w) { return m_wm.Title(w) == "KestrinClient"; });
        return OnTop(box) && m_wm.Active() == box && !ReadText(Path("box")).empty();
    })) << m_wm.Describe();
    EXPECT_EQ(ReadText(Path("box")), "KestrinClient\nThe settings file " + file
                                         + " cannot be read (line 4); its settings are not used until it is mended\n");

    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    EXPECT_TRUE(WaitUntil([&] { return Find([&](XWindow w) { return w == box; }) == 0; })) << m_wm.Describe();
    const pid_t pid = m_client.pid();
    siginfo_t info {};
    EXPECT_FALSE(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid);
    EXPECT_EQ(ReadText(file), typo);
}

// The KestrinClient processes of this test's user: those whose runtime
// folder is `runtime`.
std::vector<pid_t> ServicesOf(const std::string& runtime)
{
    return ProcessesOf(KESTRIN_CLIENT_PROGRAM, "XDG_RUNTIME_DIR=" + runtime);
}

// Client programs wait for slot events when KestrinClient is stopped: each
// finds the service gone at its next request and would start it again, at
// about the same time. They take turns at the start: one starts it and the
// others are served by it, so the user who quit meets one window, not a pile
// of boxes.
TEST_F(KestrinClientUnderWm, ClientsThatStartTheServiceAtOnceLeaveOneServiceAndNoBox)
{
    const std::string trace = Path("trace");
    ASSERT_EQ(mkdir(trace.c_str(), 0700), 0);
    std::ofstream(Path("config/kestrin/settings.plist"))
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>trace</key>"
           "<dict><key>Level</key><integer>1</integer></dict></dict></plist>";
    std::ofstream(Path("config/kestrin/sectrace.ini")) << "[trace]\nLevel = 5\nDirectory = " << trace << "\n";
    const std::string own = Path("own");
    ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-days", "2", "-subj", "/CN=Waiter", "-keyout", own + ".key", "-out", own + ".pem"},
                         {}),
              0);
    const auto traced = [&](const std::string& text, const std::string& mark = "") {
        std::ifstream in(trace + "/qevcrypto.trc");
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(text) != std::string::npos && line.find(mark) != std::string::npos;
        return n;
    };
    const std::string runtime = m_env.at("XDG_RUNTIME_DIR");
    // Whatever remains at the end is stopped by its process id.
    const Leftovers leftovers {[runtime] { return ServicesOf(runtime); }, SIGTERM};

    ASSERT_TRUE(m_client.Start({KESTRIN_CLIENT_PROGRAM}, m_env));
    ASSERT_TRUE(WaitUntil([&] { return Find([](XWindow) { return true; }) != 0; })) << m_wm.Describe();
    constexpr int kWaiters = 20;
    std::vector<std::unique_ptr<ChildProcess>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::make_unique<ChildProcess>());
        ASSERT_TRUE(waiters.back()->Start({KESTRIN_SIGN_PROGRAM, own + ".pem", "events", "wait", "slots"}, m_env));
    }
    for (auto& waiter : waiters) {
        std::string line;
        for (const char* expected : {"ok pse", "ok events"}) {
            ASSERT_TRUE(waiter->ReadLine(line, 120));
            ASSERT_EQ(line, expected);
        }
    }
    const std::string first = "[" + std::to_string(m_client.pid()) + "]";
    ASSERT_TRUE(WaitUntil([&] { return traced("{ ZELKSlotEvents::wait", first) >= kWaiters; }))
        << traced("{ ZELKSlotEvents::wait", first);

    m_client.Stop();
    // Each waiter's wait fails with the service; its next request finds the
    // service stopping and waits for its end; one of them starts the next.
    // Whether that one is up within the second
    // its client then waits depends on the machine's load. The list names the
    // readers of whatever pcscd the system runs before its last line.
    for (auto& waiter : waiters) {
        std::string line;
        ASSERT_TRUE(waiter->ReadLine(line, 120));
        EXPECT_TRUE(line.starts_with("waited ")) << line;
        do
            ASSERT_TRUE(waiter->ReadLine(line, 120));
        while (line.starts_with("slot "));
        EXPECT_TRUE(line == "ok slots" || line.starts_with("failed slots ")) << line;
    }
    size_t starts = 0;
    size_t beaten = 0;
    std::vector<pid_t> services;
    std::vector<XWindow> boxes;
    EXPECT_TRUE(WaitUntil([&] {
        starts = traced("try auto start of KestrinClient");
        beaten = traced("a client program made this start; it ends without a box");
        services = ServicesOf(runtime);
        boxes.clear();
        for (XWindow window : m_wm.Stacking())
            if (m_wm.Title(window) == "KestrinClient")
                boxes.push_back(window);
        return services.size() == 1 && boxes.empty() && starts >= 1 && beaten == starts - 1;
    })) << services.size()
        << " KestrinClient running, " << boxes.size() << " refusal boxes; " << starts << " starts by client programs, "
        << beaten << " ended without a box\n"
        << m_wm.Describe();
    std::printf("%zu starts by %d client programs: one serves, %zu ended without a box\n", starts, kWaiters, beaten);
    // They took turns at the start: one start serves them all.
    EXPECT_EQ(starts, 1u);
}

// The user's desktop starts KestrinClient while a service of a session
// without a display runs (a cron job's: no display, another runtime folder).
// One that a client program started there gives way: its waiting client's
// request ends and the next one is served, the desktop's KestrinClient
// serves with its windows and no box. One the user started with --headless
// stays, and the desktop's box says exactly what to do.
TEST_F(KestrinClientUnderWm, ADesktopStartBesideAServiceOfASessionWithoutADisplay)
{
    // Each wait ends within the test's time and says what it waited for;
    // the window manager's start and the services' stop take the rest.
    const Deadline deadline(std::chrono::seconds(40));
    using std::chrono::seconds;
    const std::string own = Path("own");
    ASSERT_TRUE(MakeOwnIdentity(own, "Cron"));
    const std::string cronRuntime = Path("cron");
    const std::map<std::string, std::string> cron = CronSession(cronRuntime);
    ASSERT_FALSE(cron.empty()) << "no runtime folder for the cron job at " << cronRuntime;
    const std::string cronSocket = cronRuntime + "/kestrin/org.kestrin.client." + std::to_string(getuid());
    const std::string home = m_home.path();
    const auto services = [&] { return ProcessesOf(KESTRIN_CLIENT_PROGRAM, "HOME=" + home); };
    const Leftovers leftovers {services, SIGTERM};
    // The cron job's client asks for the slots; it gives up with the test's time.
    const auto slots = [&] {
        std::string out;
        RunProgram({"timeout", std::to_string(deadline.Left(seconds(60)).count()), KESTRIN_SIGN_PROGRAM, own + ".pem",
                    "slots"},
                   cron, &out);
        return out.empty() ? out : out.substr(out.rfind('\n', out.size() - 2) + 1);
    };

    struct Row {
        const char* state;
        bool byClient;
    };
    for (const Row& row : {Row {"a client program started it", true}, Row {"the user started it --headless", false}}) {
        SCOPED_TRACE(row.state);
        ChildProcess waiter;
        ChildProcess headless;
        if (row.byClient) {
            // The cron job's client finds no service and starts one; it then
            // waits for slot events.
            ASSERT_TRUE(waiter.Start({KESTRIN_SIGN_PROGRAM, own + ".pem", "events", "wait", "slots"}, cron));
            std::string line;
            for (const char* expected : {"ok pse", "ok events"}) {
                ASSERT_TRUE(waiter.ReadLine(line, static_cast<int>(deadline.Left(seconds(60)).count())))
                    << "the cron job's client did not say \"" << expected << "\"";
                ASSERT_EQ(line, expected);
            }
        } else {
            // Its socket first: a client before it would start a service itself.
            ASSERT_TRUE(headless.Start({KESTRIN_CLIENT_PROGRAM, "--headless"}, cron));
            struct stat socket {};
            ASSERT_TRUE(WaitUntil([&] { return lstat(cronSocket.c_str(), &socket) == 0; }, deadline.Left(seconds(60))))
                << "the headless service made no socket at " << cronSocket;
            ASSERT_EQ(slots(), "ok slots\n");
        }
        std::vector<pid_t> before;
        ASSERT_TRUE(WaitUntil([&] { return (before = services()).size() == 1; }, deadline.Left(seconds(10))))
            << "one service of the session without a display, not " << before.size();
        const pid_t first = before.front();

        const std::string box = std::string("box-") + (row.byClient ? "client" : "headless");
        ASSERT_TRUE(m_client.Start({KESTRIN_CLIENT_PROGRAM}, BoxProbeEnv(Path("never"), box)));
        if (row.byClient) {
            XWindow profiles = 0;
            const bool served = WaitUntil(
                [&] {
                    profiles = Find([this](XWindow w) { return m_wm.Title(w) == kProfilesTitle; });
                    return profiles != 0 && services() == std::vector<pid_t> {m_client.pid()};
                },
                deadline.Left(seconds(60)));
            // Once the desktop's start serves, the old service has ended and
            // its client's wait with it.
            std::string line;
            const bool ended = waiter.ReadLine(line, static_cast<int>(deadline.Left(seconds(served ? 10 : 1)).count()))
                               && line.starts_with("waited ");
            const std::string next = slots();
            std::printf("%s: the desktop start %s, %zu service(s), the waiting client's wait %s, the next request "
                        "\"%s\", box \"%s\"\n",
                        row.state, served ? "serves with its window" : "does not serve", services().size(),
                        ended ? "ended" : "did not end", next.substr(0, next.empty() ? 0 : next.size() - 1).c_str(),
                        ReadText(Path(box)).c_str());
            EXPECT_TRUE(served) << "the desktop's start did not take over with its profile window:" << m_wm.Describe()
                                << ReadText(Path(box));
            EXPECT_TRUE(ended) << "the waiting client's wait did not end with the old service: " << line;
            EXPECT_EQ(next, "ok slots\n");
            EXPECT_EQ(services(), std::vector<pid_t> {m_client.pid()});
            EXPECT_EQ(ReadText(Path(box)), "");
            m_client.Stop();
            ASSERT_TRUE(WaitUntil([&] { return services().empty(); }, deadline.Left(seconds(10))))
                << "the desktop's service did not end with its stop";
            continue;
        }
        XWindow refusal = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                refusal = Find([&](XWindow w) { return m_wm.Title(w) == "KestrinClient"; });
                return refusal != 0 && !ReadText(Path(box)).empty();
            },
            deadline.Left(seconds(60))))
            << "no refusal box of the desktop's start:" << m_wm.Describe();
        const std::string id = std::to_string(first);
        std::printf("%s: the desktop's box \"%s\"\n", row.state, ReadText(Path(box)).c_str());
        EXPECT_EQ(ReadText(Path(box)), "KestrinClient\nA Kestrin service already runs for this user without windows "
                                       "(process id "
                                           + id + "); use that one, or stop it first with \"kill " + id
                                           + "\"; its socket is " + cronSocket + "\n");
        ASSERT_TRUE(m_wm.Input({"key", "Return"}));
        EXPECT_TRUE(WaitUntil([&] { return services() == std::vector<pid_t> {first}; }, deadline.Left(seconds(10))))
            << "the refused start did not end, or the headless service with it";
        EXPECT_EQ(slots(), "ok slots\n");
    }
}

// A service that a client program started without a display gives way to the
// desktop's start; one that cannot act on the stop signal (here stopped)
// holds that start up. Within seconds the start says so in a box of its own,
// with the kill that ends the service; after that kill the box goes and the
// start serves. Escape (the box's Cancel) ends the start instead, with its
// line and no further box.
TEST_F(KestrinClientUnderWm, ADesktopStartShowsABoxWhileAServiceThatGivesWayDoesNotStop)
{
    const Deadline deadline(std::chrono::seconds(60));
    using std::chrono::seconds;
    const std::string own = Path("own");
    ASSERT_TRUE(MakeOwnIdentity(own, "Stuck"));
    const std::string cronRuntime = Path("cron");
    const std::map<std::string, std::string> cron = CronSession(cronRuntime);
    ASSERT_FALSE(cron.empty()) << "no runtime folder for the cron job at " << cronRuntime;
    const std::string home = m_home.path();
    const auto services = [&] { return ProcessesOf(KESTRIN_CLIENT_PROGRAM, "HOME=" + home); };
    // A stopped service ends only with SIGKILL.
    const Leftovers leftovers {services, SIGKILL};

    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape in the box" : "kill -9 of the stuck service");
        std::string said;
        RunProgram({"timeout", std::to_string(deadline.Left(seconds(60)).count()), KESTRIN_SIGN_PROGRAM, own + ".pem",
                    "slots"},
                   cron, &said);
        std::vector<pid_t> before;
        ASSERT_TRUE(WaitUntil([&] { return (before = services()).size() == 1; }, deadline.Left(seconds(10))))
            << "one service that a client program started, not " << before.size() << "; the client said " << said;
        const pid_t stuck = before.front();
        ASSERT_EQ(kill(stuck, SIGSTOP), 0);

        const std::string box = escape ? "box-escape" : "box-kill";
        ASSERT_TRUE(
            m_client.Start({"sh", "-c", "exec \"$0\" 2>&1", KESTRIN_CLIENT_PROGRAM}, BoxProbeEnv(Path("never"), box)));
        const std::string id = std::to_string(stuck);
        const std::string waiting = "aiting for the Kestrin service of process " + id
                                    + ", which a client program started without a display, to stop for this start (at "
                                      "most a minute); if it does not, end it with \"kill -9 "
                                    + id + "\" and this start goes on";
        XWindow shown = 0;
        ASSERT_TRUE(WaitUntil(
            [&] {
                shown = Find([&](XWindow w) { return m_wm.Title(w) == "KestrinClient"; });
                return OnTop(shown) && !ReadText(Path(box)).empty();
            },
            deadline.Left(seconds(20))))
            << "no box of the waiting desktop start on top:" << m_wm.Describe();
        // Its one button's effect is said under the line.
        EXPECT_EQ(ReadText(Path(box)).rfind("KestrinClient\nW" + waiting + "\nCancel ends this start", 0), 0u)
            << ReadText(Path(box));
        std::string line;
        ASSERT_TRUE(m_client.ReadLine(line, 1)) << "the desktop start said nothing on standard error";
        EXPECT_EQ(line, "KestrinClient: w" + waiting);

        if (!escape) {
            ASSERT_EQ(kill(stuck, SIGKILL), 0);
            XWindow profiles = 0;
            EXPECT_TRUE(WaitUntil(
                [&] {
                    profiles = Find([this](XWindow w) { return m_wm.Title(w) == kProfilesTitle; });
                    return profiles != 0 && Find([&](XWindow w) { return w == shown; }) == 0
                           && services() == std::vector<pid_t> {m_client.pid()};
                },
                deadline.Left(seconds(30))))
                << "after kill -9 of the stuck service, its box did not go or the desktop start does not serve "
                   "alone:"
                << m_wm.Describe();
            std::string out;
            EXPECT_EQ(RunProgram({KESTRIN_SIGN_PROGRAM, own + ".pem", "slots"}, m_env, &out), 0) << out;
            EXPECT_TRUE(out.ends_with("ok slots\n")) << out;
            m_client.Stop();
            ASSERT_TRUE(WaitUntil([&] { return services().empty(); }, deadline.Left(seconds(10))))
                << "the desktop's service did not end with its stop";
            continue;
        }
        ASSERT_TRUE(m_wm.Input({"key", "Escape"}));
        // A box after it would hold the start up: nothing dismisses one.
        const pid_t start = m_client.pid();
        siginfo_t info {};
        ASSERT_TRUE(WaitUntil(
            [&] {
                return waitid(P_PID, static_cast<id_t>(start), &info, WEXITED | WNOHANG | WNOWAIT) == 0
                       && info.si_pid == start;
            },
            deadline.Left(seconds(10))))
            << "the start did not end after Escape in its box:" << m_wm.Describe();
        EXPECT_EQ(info.si_code, CLD_EXITED);
        EXPECT_EQ(info.si_status, 1);
        ASSERT_TRUE(m_client.ReadLine(line, 1)) << "the ended start said nothing more";
        EXPECT_EQ(line, "KestrinClient: stopped waiting for the Kestrin service of process " + id
                            + " to stop; end it with \"kill -9 " + id + "\", then start KestrinClient again");
        EXPECT_EQ(services(), std::vector<pid_t> {stuck});
    }
}

// A laptop's screen, 800 pixels high.
class KestrinClientOnASmallScreen : public KestrinClientUnderWm {
protected:
    std::string Screen() const override { return "1280x800x24"; }
};

// A client program's signature whose description runs to 60 lines: the
// question fits the screen whole, its Sign and Cancel on it (the description
// scrolls), and Sign answers the client.
TEST_F(KestrinClientOnASmallScreen, ALongDescriptionLeavesTheSignaturesButtonsOnTheScreen)
{
    ASSERT_NO_FATAL_FAILURE(StartClientWithIdentity());
    std::string description;
    for (int line = 1; line <= 60; ++line)
        description += "Clause " + std::to_string(line) + " of the contract\n";
    ASSERT_NO_FATAL_FAILURE(WriteSignRequest(description));
    ChildProcess client;
    ASSERT_TRUE(client.Start(
        {KESTRIN_SIGN_PROGRAM, Path("own.pem"), "control", "app:wm", "mzt/sign", Path("sign.json"), Path("sign.out")},
        m_env));
    XWindow question = 0;
    ASSERT_NO_FATAL_FAILURE(WaitOnTop("Kestrin - Digital Signature", "controllerView/", question));
    // The window takes the text's height as the text arrives, after it came
    // up: half the screen's at least, for the description alone.
    int where[4] = {};
    int screen[2] = {};
    const auto onScreen = [&] {
        return m_wm.Settle() && m_wm.Geometry(question, where, screen) && where[3] >= screen[1] / 2 && where[0] >= 0
               && where[1] >= 0 && where[0] + where[2] <= screen[0] && where[1] + where[3] <= screen[1];
    };
    EXPECT_TRUE(WaitUntil(onScreen)) << "the question at " << where[0] << "," << where[1] << ", " << where[2] << "x"
                                     << where[3] << " on a screen of " << screen[0] << "x" << screen[1];
    EXPECT_EQ(screen[1], 800);
    ASSERT_TRUE(m_wm.Input({"key", "Return"}));
    std::string line;
    ASSERT_TRUE(client.ReadLine(line, 60));
    EXPECT_EQ(line, "ok pse");
    ASSERT_TRUE(client.ReadLine(line, 60)) << "the client got no answer:" << m_wm.Describe();
    EXPECT_EQ(line, "ok control");
}

}  // namespace
}  // namespace kestrin::app::test
