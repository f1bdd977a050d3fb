// The preferences' policy tab over the service's own settings model
// "zelk.cfg.policy" against a policy server of Python's http.server over TLS,
// whose self-signed certificate (made by openssl req) the user's key store
// trusts: a group list, an HTTP error, a body that is no JSON and a slow
// answer; and KestrinClient quitting while it downloads from a server that
// never answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_test.h"
#include "downloadstatus.h"
#include "glue.h"
#include "keystore.h"
#include "settings.h"
#include "test_process.h"
#include "windows.h"
#include "zelk_class.h"
#include "zelk_gui_model.h"
#include "zelk_policy_client.h"

namespace kestrin::app::test {
namespace {

using kestrin::testsupport::ChildProcess;
using kestrin::testsupport::RunProgram;
using kestrin::testsupport::TempFolder;
using ZELK::PSESVC::IGUIModelCfgPolicy;

constexpr unsigned int kServerError = 0xA2500202;

// The port of each kind the server printed ("ok=P error=P notjson=P").
int Port(const std::string& line, const std::string& kind)
{
    std::istringstream in(line);
    for (std::string word; in >> word;)
        if (word.rfind(kind + "=", 0) == 0)
            return std::stoi(word.substr(kind.size() + 1));
    return -1;
}

bool TrustCertificate(const std::string& pem, const std::string& der)
{
    if (RunProgram({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", der}, {}) != 0)
        return false;
    std::ifstream in(der, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::unique_ptr<kestrin::keystore::KeyStore> store;
    return kestrin::keystore::KeyStore::Open({}, &store) == S_OK
           && store->SetTrustSetting(kestrin::keystore::TrustDomain::User, bytes,
                                     kestrin::keystore::TrustSetting::Trusted)
                  == S_OK;
}

// "groups/user" of the user's preference file as plistlib reads it.
std::string Stored(const std::string& key)
{
    const std::string script =
        "import os, plistlib\n"
        "d = plistlib.load(open(os.environ['XDG_CONFIG_HOME'] + '/kestrin/settings.plist', 'rb'))\n"
        "print(d.get('groups', {}).get('user', {}).get('"
        + key + "', ''), end='')\n";
    std::string out;
    return RunProgram({"python3", "-c", script}, {}, &out) == 0 ? out : "(unreadable)";
}

QStringList Shown(const QComboBox* box)
{
    QStringList shown;
    for (int i = 0; i < box->count(); ++i)
        shown << box->itemText(i);
    return shown;
}

class PolicyTab : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_folder = new TempFolder("kestrinpolicy");
        const std::string d = s_folder->path();
        ASSERT_TRUE(kestrin::testsupport::MakeLocalhostIdentity(d));
        ASSERT_TRUE(TrustCertificate(d + "/cert.pem", d + "/cert.der"));
        s_server = new ChildProcess();
        ASSERT_TRUE(s_server->Start(
            {"python3", KESTRIN_APP_TESTS_DIR "/policy_server.py", d + "/cert.pem", d + "/key.pem"}, {}));
        ASSERT_TRUE(s_server->ReadLine(s_ports, 30));
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
        delete s_folder;
        s_folder = nullptr;
    }

    void SetUp() override
    {
        ASSERT_GT(Port(s_ports, "notjson"), 0) << s_ports;
        BeginGuiLoop();
        ZELKGLUE_SetHeadless(false);
        SettingsWindowController::get()->show();
        m_view = SettingsWindowController::get()->content();
        ASSERT_TRUE(m_view->policyTableViewItem->isEnabled());
        ASSERT_EQ(
            ZELK_CreateObject("zelk", "zelk.cfg.policy", IID_IGUIModelCfgPolicy, reinterpret_cast<void**>(&m_model)),
            S_OK);
    }
    void TearDown() override
    {
        SettingsWindowController::get()->hide();
        if (m_model)
            m_model->Release();
    }

    // Types the host ("localhost:" and the port of a kind of the server, or
    // the host as given when it has a colon) and asks for the group list;
    // returns once it has come.
    void Refresh(const std::string& kind)
    {
        m_view->textfieldPolicyHost->setText(kind.find(':') != std::string::npos
                                                 ? QString::fromStdString(kind)
                                                 : QStringLiteral("localhost:%1").arg(Port(s_ports, kind)));
        m_view->buttonPolicyRefresh->click();
        ASSERT_TRUE(PumpUntil([this] { return m_view->buttonPolicyRefresh->isEnabled(); }, 60000));
    }
    QString ErrorText()
    {
        return DownloadErrorText(ZELKGLUE_GetText("USER_POLICY_DOWNLOAD_ERROR"),
                                 QString::fromUtf8(m_model->GetString(ZELK::PSESVC::CFGPOLICY_STATUS)),
                                 m_model->GetDWORD(ZELK::PSESVC::CFGPOLICY_STATUS));
    }

    static inline TempFolder* s_folder = nullptr;
    static inline ChildProcess* s_server = nullptr;
    static inline std::string s_ports;
    SettingsViewController* m_view = nullptr;
    IGUIModelCfgPolicy* m_model = nullptr;
};

TEST_F(PolicyTab, DownloadShowsTheGroupsAndEachFailureItsStatus)
{
    // A list: the groups in the server's order, the first chosen and applied
    // with its path; the host as the model rewrote it.
    Refresh("ok");
    EXPECT_EQ(Shown(m_view->comboboxPolicyGroup), (QStringList {"zeta", "alpha"}));
    EXPECT_EQ(m_view->comboboxPolicyGroup->currentText(), QStringLiteral("zeta"));
    EXPECT_EQ(m_view->textfieldStatus->text(), ZELKGLUE_GetText("USER_POLICY_DOWNLOAD_SUCCESS"));
    const std::string host = "https://localhost:" + std::to_string(Port(s_ports, "ok"));
    EXPECT_TRUE(PumpUntil([&] { return m_view->textfieldPolicyHost->text().toStdString() == host; }));
    EXPECT_EQ(Stored("PolicyHost"), host);
    EXPECT_EQ(Stored("PolicyName"), "zeta");
    EXPECT_EQ(Stored("PolicyPath"), "/groups/zeta.xml");
    // Choosing another group applies it.
    m_view->comboboxPolicyGroup->setCurrentIndex(1);
    m_view->onPolicyGroup();
    EXPECT_EQ(Stored("PolicyName"), "alpha");
    EXPECT_EQ(Stored("PolicyPath"), "/groups/alpha.xml");

    // An HTTP error: the server's status line and the server-error code.
    Refresh("error");
    EXPECT_STREQ(m_model->GetString(ZELK::PSESVC::CFGPOLICY_STATUS), "404 Not Found");
    EXPECT_EQ(m_model->GetDWORD(ZELK::PSESVC::CFGPOLICY_STATUS), kServerError);
    EXPECT_EQ(m_view->textfieldStatus->text(), ErrorText());
    // The result code as the trace writes it.
    EXPECT_TRUE(m_view->textfieldStatus->text().contains(QStringLiteral("404 Not Found (0xA2500202)")))
        << m_view->textfieldStatus->text().toStdString();

    // A body that is no JSON: the server-error text of the model, not success.
    Refresh("notjson");
    EXPECT_EQ(m_model->GetDWORD(ZELK::PSESVC::CFGPOLICY_STATUS), kServerError);
    const QString status = m_view->textfieldStatus->text();
    EXPECT_EQ(status, ErrorText());
    EXPECT_NE(status, ZELKGLUE_GetText("USER_POLICY_DOWNLOAD_SUCCESS"));
    EXPECT_FALSE(status.contains(QStringLiteral("404"))) << status.toStdString();
    EXPECT_FALSE(QString::fromUtf8(m_model->GetString(ZELK::PSESVC::CFGPOLICY_STATUS)).isEmpty());
}

// A server that answers after 3 seconds: meanwhile the GUI thread serves a
// timer, Refresh is off and the busy bar runs; then the groups come as usual.
TEST_F(PolicyTab, SlowServerLeavesTheGuiThreadFree)
{
    m_view->textfieldPolicyHost->setText(QStringLiteral("localhost:%1").arg(Port(s_ports, "slow")));
    m_view->buttonPolicyRefresh->click();
    // Back at once, with the download running.
    EXPECT_FALSE(m_view->buttonPolicyRefresh->isEnabled());
    auto* bar = m_view->findChild<QWidget*>(QStringLiteral("policyBusy"));
    EXPECT_TRUE(bar != nullptr && bar->isVisibleTo(m_view->policyTableViewItem));
    bool fired = false;
    bool running = false;
    QTimer::singleShot(0, m_view, [this, &fired, &running] {
        fired = true;
        running = !m_view->buttonPolicyRefresh->isEnabled();
    });
    ASSERT_TRUE(PumpUntil([&fired] { return fired; }));
    EXPECT_TRUE(running) << "status: " << m_view->textfieldStatus->text().toStdString();
    ASSERT_TRUE(PumpUntil([this] { return m_view->buttonPolicyRefresh->isEnabled(); }, 60000));
    EXPECT_EQ(m_view->textfieldStatus->text(), ZELKGLUE_GetText("USER_POLICY_DOWNLOAD_SUCCESS"));
    EXPECT_EQ(Shown(m_view->comboboxPolicyGroup), (QStringList {"zeta", "alpha"}));
    EXPECT_EQ(Stored("PolicyName"), "zeta");
}

// Return in an emptied Server field writes the empty host, and the group
// policy downloaded into "groups/user" goes with it.
TEST_F(PolicyTab, ReturnInAnEmptiedFieldRemovesTheGroupPolicy)
{
    Refresh("ok");
    ASSERT_EQ(Stored("PolicyName"), "zeta");
    ZELK_IPolicy* profile = nullptr;
    ASSERT_EQ(ZELK_PolOpen("groups/user/profiles/Downloaded", &profile), S_OK);
    ASSERT_EQ(profile->SetString("enrollURL0", "https://ca.test/"), S_OK);
    profile->Release();
    ASSERT_NE(Stored("profiles"), "");

    m_view->textfieldPolicyHost->clear();
    QTest::keyClick(m_view->textfieldPolicyHost, Qt::Key_Return);
    EXPECT_EQ(Stored("PolicyHost"), "");
    EXPECT_EQ(Stored("PolicyName"), "");
    EXPECT_EQ(Stored("profiles"), "");
}

// KestrinClient in a home of its own, with a network time-out of ten minutes,
// its preferences driven by the probe library; -1 when it could not start.
pid_t StartClient(const std::string& home, const std::string& host, const std::string& marker)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> own = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                          "XDG_CONFIG_DIRS=" + home + "/system", "XDG_DATA_HOME=" + home + "/data",
                                          "XDG_STATE_HOME=" + home + "/state", "XDG_RUNTIME_DIR=" + home + "/run",
                                          "QT_QPA_PLATFORM=offscreen", "LD_PRELOAD=" KESTRIN_SETTINGS_PROBE,
                                          // The sanitizer's runtime need not come first when the probe is
                                          // preloaded.
                                          "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0",
                                          "KESTRIN_PROBE_POLICY_HOST=" + host, "KESTRIN_PROBE_FILE=" + marker};
    std::vector<std::string> texts = own;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = name == "DISPLAY=" || name == "WAYLAND_DISPLAY=";
        for (const std::string& mine : own)
            replaced = replaced || mine.rfind(name, 0) == 0;
        if (!replaced)
            texts.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& t : texts)
        envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string program = KESTRIN_CLIENT_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

// A home for StartClient: its folders, and settings whose "groups/user" has a
// network time-out of ten minutes.
bool MakeHome(const std::string& h)
{
    for (const char* folder : {"/config/kestrin", "/system", "/data", "/state", "/run"})
        std::filesystem::create_directories(h + folder);
    chmod((h + "/run").c_str(), 0700);
    const std::string script =
        "import plistlib, sys\n"
        "plistlib.dump({'groups': {'user': {'networkTimeout': 600}}}, open(sys.argv[1], 'wb'))\n";
    return RunProgram({"python3", "-c", script, h + "/config/kestrin/settings.plist"}, {}) == 0;
}

// Waits up to `seconds` for the process to end; its wait status, or -1.
int Ended(pid_t pid, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
}

// The program quits at SIGTERM while its preferences wait for a server that
// takes the connection and never answers: it ends at once and in order, and
// no thread of the download brings it down on the way.
TEST_F(PolicyTab, ProgramQuitsWhileADownloadWaits)
{
    TempFolder home("kestrinquit");
    const std::string h = home.path();
    ASSERT_TRUE(MakeHome(h));

    const std::string marker = h + "/probe.txt";
    const pid_t client = StartClient(h, "localhost:" + std::to_string(Port(s_ports, "silent")), marker);
    ASSERT_GT(client, 0);
    kestrin::testsupport::WaitUntil([&] { return !kestrin::testsupport::ReadText(marker).empty(); });
    EXPECT_EQ(kestrin::testsupport::ReadText(marker), "refreshing\n");

    kill(client, SIGTERM);
    int status = Ended(client, 45);
    if (status == -1) {
        kill(client, SIGKILL);
        Ended(client, 45);
        FAIL() << "KestrinClient did not end within 45 s of SIGTERM";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The group list could not be downloaded from a closed port: the line of the
// policy tab, as it reads.
constexpr char kClosedPortLine[] = "The group list could not be downloaded: The server cannot be reached: nothing "
                                   "answers at its address and port. (0xA2500200)";

// A closed port (bound, read and closed again): the status line says only
// that the server cannot be reached, since no secure connection was tried;
// pressed again, Refresh clears that line while its download runs.
TEST_F(PolicyTab, AClosedPortCannotBeReachedAndANewDownloadClearsTheLine)
{
    const int closed = kestrin::testsupport::FreeLoopbackPort();
    ASSERT_GT(closed, 0);
    Refresh("localhost:" + std::to_string(closed));
    EXPECT_EQ(m_model->GetDWORD(ZELK::PSESVC::CFGPOLICY_STATUS), 0xA2500200u);
    const QString line = m_view->textfieldStatus->text();
    EXPECT_EQ(line, ErrorText());
    EXPECT_EQ(QString::fromUtf8(m_model->GetString(ZELK::PSESVC::CFGPOLICY_STATUS)),
              QStringLiteral("The server cannot be reached: nothing answers at its address and port."));
    // The same host again: the download's end comes back through the GUI
    // thread's queue, so the line is seen here before it.
    m_view->buttonPolicyRefresh->click();
    EXPECT_FALSE(m_view->buttonPolicyRefresh->isEnabled());
    EXPECT_EQ(m_view->textfieldStatus->text(), QString());
    ASSERT_TRUE(PumpUntil([this] { return m_view->buttonPolicyRefresh->isEnabled(); }, 60000));
    EXPECT_EQ(m_view->textfieldStatus->text(), line);
}

// The same in KestrinClient as the user runs it: its preferences, driven by
// the probe library, show the line once Refresh is on again.
TEST_F(PolicyTab, TheProgramSaysOnlyThatAClosedPortCannotBeReached)
{
    TempFolder home("kestrinclosed");
    const std::string h = home.path();
    ASSERT_TRUE(MakeHome(h));
    const int closed = kestrin::testsupport::FreeLoopbackPort();
    ASSERT_GT(closed, 0);

    const std::string marker = h + "/probe.txt";
    const pid_t client = StartClient(h, "localhost:" + std::to_string(closed), marker);
    ASSERT_GT(client, 0);
    kestrin::testsupport::WaitUntil(
        [&] { return kestrin::testsupport::ReadText(marker).find("status: ") != std::string::npos; });
    kill(client, SIGTERM);
    if (Ended(client, 45) == -1) {
        kill(client, SIGKILL);
        Ended(client, 45);
    }
    EXPECT_EQ(kestrin::testsupport::ReadText(marker), std::string("refreshing\nstatus: ") + kClosedPortLine + "\n");
}

}  // namespace
}  // namespace kestrin::app::test
