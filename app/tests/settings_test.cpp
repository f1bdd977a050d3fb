// The preferences: the connection-mode tab over the real policy store (the
// user file and a system file that locks values), the policy-server tab over
// a stand-in settings model whose download the test holds, the trace tab's
// files, and the download status.
#include "settings.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "app_test.h"
#include "downloadstatus.h"
#include "glue.h"
#include "qev_trace_config.h"
#include "qev_url.h"
#include "qevcrypto.h"
#include "queues.h"
#include "tracefiles.h"
#include "windows.h"
#include "zelk_class.h"
#include "zelk_loader.h"
#include "zelk_policy_client.h"
#include "zelk_trace.h"

namespace kestrin::app::test {
namespace {

using ZELK::PSESVC::IGUIModelCfgPolicy;
using ZELK::PSESVC::IGUIModelCfgPolicy_Param;
using ZELK::PSESVC::IGUIRefreshCB;

// The settings model as the policy-server tab sees it; a download answers
// `reply` (a multi-string, or none) with the given status, once the test lets
// it (`HoldDownload`, `LetDownloadEnd`). The tab reads nothing else while a download runs.
class FakeCfgPolicy : public IGUIModelCfgPolicy, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(FakeCfgPolicy)
    ZELK_INTMAP_ENTRY_IID(IID_IGUIModelCfgPolicy, IGUIModelCfgPolicy)
    ZELK_END_INTMAP()

    int64_t GetRevision() override { return 0; }
    HRESULT RegisterCallback(IGUIRefreshCB* cb, unsigned long) override
    {
        ++registrations;
        callback = cb;
        return S_OK;
    }
    HRESULT UnRegisterCallback(IGUIRefreshCB*, unsigned long) override
    {
        callback = nullptr;
        return S_OK;
    }
    HRESULT Apply() override
    {
        applied.push_back(group ? *group : "(none)");
        return S_OK;
    }
    HRESULT Cancel() override
    {
        ++cancels;
        return S_OK;
    }
    HRESULT Update() override { return S_OK; }
    HRESULT Clear() override
    {
        ++clears;
        names.reset();
        return S_OK;
    }
    bool IsChangeable(IGUIModelCfgPolicy_Param param) override { return param == 1 ? hostChangeable : true; }
    const char* GetString(IGUIModelCfgPolicy_Param param) override
    {
        switch (param) {
        case 0:
            return statusText.c_str();
        case 1:
            return host ? host->c_str() : nullptr;
        case 2: {
            std::unique_lock<std::mutex> lock(gateMutex);
            waiting = true;
            // Bounded, so that a tab that downloads on the GUI thread fails
            // the test instead of hanging it.
            gateChanged.wait_for(lock, std::chrono::minutes(1), [this] { return gateOpen; });
            waiting = false;
        }
            ++downloads;
            names = reply;
            statusText = reply ? "OK" : failure;
            statusCode = reply ? 0 : failureCode;
            returned = true;
            return names ? names->c_str() : nullptr;
        case 3:
            return names ? names->c_str() : nullptr;
        case 4:
            return group ? group->c_str() : nullptr;
        default:
            return nullptr;
        }
    }
    unsigned int GetDWORD(IGUIModelCfgPolicy_Param param) override { return param == 0 ? statusCode : 0; }
    bool GetBool(IGUIModelCfgPolicy_Param) override { return false; }
    HRESULT SetString(IGUIModelCfgPolicy_Param param, const char* value) override
    {
        std::optional<std::string> text = value ? std::optional<std::string>(value) : std::nullopt;
        if (param == 1)
            host = text;
        else if (param == 4)
            group = text;
        return S_OK;
    }
    HRESULT SetDWORD(IGUIModelCfgPolicy_Param, unsigned int) override { return S_OK; }
    HRESULT SetBool(IGUIModelCfgPolicy_Param, bool) override { return S_OK; }

    void HoldDownload()
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        gateOpen = false;
        returned = false;
    }
    void LetDownloadEnd()
    {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateOpen = true;
        }
        gateChanged.notify_all();
    }

    // Multi-strings keep their inner NULs.
    static std::string Names(std::initializer_list<const char*> list)
    {
        std::string text;
        for (const char* name : list)
            text.append(name).push_back('\0');
        text.push_back('\0');
        return text;
    }

    IGUIRefreshCB* callback = nullptr;
    int registrations = 0;
    int cancels = 0;
    int clears = 0;
    std::atomic<int> downloads {0};
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = true;
    std::atomic<bool> waiting {false};
    std::atomic<bool> returned {false};
    bool hostChangeable = true;
    std::optional<std::string> host;
    std::optional<std::string> group;
    std::optional<std::string> names;
    std::optional<std::string> reply;
    // As the model reports an HTTP error: the status line and a result code.
    std::string failure = "404 Not Found";
    unsigned int failureCode = static_cast<unsigned int>(E_URL_SERVERERROR);
    std::string statusText;
    unsigned int statusCode = 0;
    std::vector<std::string> applied;
};

CComObject<FakeCfgPolicy>* s_cfg = nullptr;

HRESULT NewCfgPolicy(const GUID& iid, void** out)
{
    if (s_cfg == nullptr) {
        CComObject<FakeCfgPolicy>::CreateInstance(&s_cfg);
        s_cfg->AddRef();
    }
    return s_cfg->QueryInterface(iid, out);
}

// Found before the service's own class of that name.
CZELK_CLASS s_fakeCfg("zelk", "zelk.cfg.policy", &NewCfgPolicy);

std::string Read(const std::string& path)
{
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    return content.str();
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

void WriteSystemPlist(const std::string& dict)
{
    const std::string folder = TestHome() + "/system/kestrin";
    std::filesystem::create_directories(folder);
    const std::string script =
        "import plistlib\nplistlib.dump(" + dict + ", open('" + folder + "/settings.plist', 'wb'), sort_keys=False)\n";
    std::ofstream(TestHome() + "/plist.py") << script;
    ASSERT_EQ(std::system(("python3 '" + TestHome() + "/plist.py'").c_str()), 0);
}

// For as long as it lives, the calling thread lacks the capabilities that let
// the superuser write into any folder: they leave its effective set and stay
// in its permitted set, from which they come back.
class WithoutFolderOverride {
public:
    WithoutFolderOverride()
    {
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[_LINUX_CAPABILITY_U32S_3];
        std::copy(std::begin(m_saved), std::end(m_saved), std::begin(reduced));
        reduced[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
        m_dropped = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutFolderOverride()
    {
        if (m_dropped)
            syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutFolderOverride(const WithoutFolderOverride&) = delete;
    WithoutFolderOverride& operator=(const WithoutFolderOverride&) = delete;
    bool dropped() const { return m_dropped; }

private:
    __user_cap_header_struct m_header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[_LINUX_CAPABILITY_U32S_3] {};
    bool m_dropped = false;
};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BeginGuiLoop();
        ZELKGLUE_SetHeadless(false);
        ZELKGLUE_LoadResources();
        ASSERT_EQ(ZELK_PolOpen("Common/GVX", &m_gvx), S_OK);
        ASSERT_EQ(ZELK_PolOpen("trace", &m_trace), S_OK);
        m_view = SettingsWindowController::get()->content();
    }
    void TearDown() override
    {
        SettingsWindowController::get()->hide();
        m_gvx->Release();
        m_trace->Release();
    }

    // Refresh, and the GUI loop until the download has ended.
    void RefreshAndWait()
    {
        m_view->buttonPolicyRefresh->click();
        ASSERT_TRUE(PumpUntil([this] { return m_view->buttonPolicyRefresh->isEnabled(); }));
    }

    ZELK_IPolicy* m_gvx = nullptr;
    ZELK_IPolicy* m_trace = nullptr;
    SettingsViewController* m_view = nullptr;
};

TEST_F(SettingsTest, ModeTabFollowsTheStoredValues)
{
    SettingsViewController* v = m_view;
    m_gvx->SetDWORD("GVXModeSmartTryKerberosFirst", 1);
    m_gvx->SetDWORD("ServerSessionKeyMode", 0);
    const struct {
        unsigned mode;
        QRadioButton* on;
        bool kerberos;
        bool sessionKey;
    } table[] = {
        {0, v->buttonGVXLegacyMode, false, true},
        {1, v->buttonGVXSmartMode, true, true},
        {2, v->buttonGVXEOM, false, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.mode);
        m_gvx->SetDWORD("GVXMode", row.mode);
        v->viewRefreshGVX();
        EXPECT_TRUE(row.on->isChecked());
        EXPECT_EQ(v->buttonGVXPreferKerberos->isEnabled(), row.kerberos);
        EXPECT_EQ(v->buttonGVXServerSessionKeyMode->isEnabled(), row.sessionKey);
        EXPECT_TRUE(v->buttonGVXPreferKerberos->isChecked());
        EXPECT_FALSE(v->buttonGVXServerSessionKeyMode->isChecked());
    }
    // A mode of no radio: none on, the checkboxes keep their state and values.
    m_gvx->SetDWORD("GVXMode", 3);
    v->viewRefreshGVX();
    for (QRadioButton* radio : {v->buttonGVXLegacyMode, v->buttonGVXSmartMode, v->buttonGVXEOM})
        EXPECT_FALSE(radio->isChecked());
    EXPECT_FALSE(v->buttonGVXPreferKerberos->isEnabled());
    EXPECT_TRUE(v->buttonGVXPreferKerberos->isChecked());

    // Choosing writes at once; the store's change signal refreshes the tab.
    v->buttonGVXSmartMode->click();
    EXPECT_EQ(m_gvx->GetDWORD("GVXMode"), 1u);
    EXPECT_TRUE(v->buttonGVXPreferKerberos->isEnabled());
    v->buttonGVXServerSessionKeyMode->click();
    EXPECT_EQ(m_gvx->GetDWORD("ServerSessionKeyMode"), 1u);
    v->buttonGVXPreferKerberos->click();
    EXPECT_EQ(m_gvx->GetDWORD("GVXModeSmartTryKerberosFirst"), 0u);
    // An edit of the user file from outside reaches the tab.
    m_gvx->SetDWORD("GVXMode", 2);
    EXPECT_TRUE(PumpUntil([v] { return v->buttonGVXEOM->isChecked(); }));
}

TEST_F(SettingsTest, SystemFileLocksModeAndSessionKeys)
{
    WriteSystemPlist("{'Common': {'GVX': {'GVXMode': 1, 'ServerSessionKeyMode': 1}}}");
    m_view->viewDidLoadGVX();
    ASSERT_TRUE(PumpUntil([this] { return !m_view->buttonGVXLegacyMode->isEnabled(); }));
    EXPECT_TRUE(m_view->buttonGVXSmartMode->isChecked());
    EXPECT_FALSE(m_view->buttonGVXEOM->isEnabled());
    EXPECT_FALSE(m_view->buttonGVXServerSessionKeyMode->isEnabled());
    EXPECT_TRUE(m_view->buttonGVXServerSessionKeyMode->isChecked());
    EXPECT_EQ(m_gvx->SetDWORD("GVXMode", 2), E_ACCESSDENIED);
    // Choosing a mode enables the checkbox until the next refresh.
    m_view->onGVXMode();
    EXPECT_TRUE(m_view->buttonGVXServerSessionKeyMode->isEnabled());
    m_view->viewRefreshGVX();
    EXPECT_FALSE(m_view->buttonGVXServerSessionKeyMode->isEnabled());
    // Without the system file the radios can be used again.
    std::filesystem::remove(TestHome() + "/system/kestrin/settings.plist");
    EXPECT_TRUE(PumpUntil([this] { return m_view->buttonGVXEOM->isEnabled(); }));
}

// The list of groups as downloaded, with and without a stored group.
TEST_F(SettingsTest, GroupDownloadCases)
{
    SettingsWindowController::get()->show();
    ASSERT_NE(s_cfg, nullptr);
    FakeCfgPolicy* cfg = s_cfg;
    EXPECT_EQ(cfg->registrations, 1);
    const std::string ab = FakeCfgPolicy::Names({"alpha", "beta"});
    const struct {
        std::optional<std::string> reply;
        std::optional<std::string> stored;
        QStringList shown;
        QString chosen;
        bool error;
    } table[] = {
        {ab, std::nullopt, {"alpha", "beta"}, "alpha", false}, {ab, "beta", {"alpha", "beta"}, "beta", false},
        {ab, "gamma", {"alpha", "beta"}, "alpha", false},      {std::nullopt, "beta", {"beta"}, "beta", true},
        {std::nullopt, std::nullopt, {}, QString(), true},     {std::string(1, '\0'), "beta", {}, QString(), false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.chosen.toStdString());
        cfg->reply = row.reply;
        cfg->group = row.stored;
        cfg->names.reset();
        cfg->applied.clear();
        m_view->textfieldPolicyHost->setText(QStringLiteral("https://policy.example:8443"));
        RefreshAndWait();
        EXPECT_EQ(cfg->host, "https://policy.example:8443");
        QStringList shown;
        for (int i = 0; i < m_view->comboboxPolicyGroup->count(); ++i)
            shown << m_view->comboboxPolicyGroup->itemText(i);
        EXPECT_EQ(shown, row.shown);
        EXPECT_EQ(m_view->comboboxPolicyGroup->currentText(), row.chosen);
        if (!row.chosen.isEmpty()) {
            ASSERT_FALSE(cfg->applied.empty());
            EXPECT_EQ(cfg->applied.back(), row.chosen.toStdString());
        }
        const QString status = m_view->textfieldStatus->text();
        if (row.error) {
            EXPECT_TRUE(status.contains(QStringLiteral("404 Not Found (0xA2500202)"))) << status.toStdString();
        } else {
            EXPECT_EQ(status, ZELKGLUE_GetText("USER_POLICY_DOWNLOAD_SUCCESS"));
        }
    }
    // Clear empties host and list and keeps the status.
    const QString status = m_view->textfieldStatus->text();
    m_view->buttonPolicyReset->click();
    EXPECT_EQ(cfg->clears, 1);
    EXPECT_FALSE(cfg->host.has_value());
    EXPECT_FALSE(cfg->group.has_value());
    EXPECT_TRUE(m_view->textfieldPolicyHost->text().isEmpty());
    EXPECT_EQ(m_view->comboboxPolicyGroup->count(), 0);
    EXPECT_EQ(m_view->textfieldStatus->text(), status);
    // A model change refreshes the tab through the posted signal; a locked
    // host disables the field and the clear button.
    cfg->host = "https://other.example";
    cfg->hostChangeable = false;
    cfg->callback->RefreshCB(0);
    EXPECT_TRUE(PumpUntil([this] { return !m_view->textfieldPolicyHost->isEnabled(); }));
    EXPECT_EQ(m_view->textfieldPolicyHost->text(), QStringLiteral("https://other.example"));
    EXPECT_FALSE(m_view->buttonPolicyReset->isEnabled());
    cfg->hostChangeable = true;
    // Showing again drops unapplied edits and registers no second signal.
    SettingsWindowController::get()->hide();
    const int cancels = cfg->cancels;
    SettingsWindowController::get()->show();
    EXPECT_EQ(cfg->cancels, cancels + 1);
    EXPECT_EQ(cfg->registrations, 1);
}

// Refresh on an empty Server field downloads nothing and says what to type;
// Return there writes the empty host. A failure shows its result code as the
// resource text writes it; Return with another host clears the old host's
// status.
TEST_F(SettingsTest, EmptyHostHintsOnRefreshIsWrittenOnReturnAndANewHostDropsTheOldStatus)
{
    SettingsWindowController::get()->show();
    FakeCfgPolicy* cfg = s_cfg;
    EXPECT_FALSE(m_view->textfieldPolicyHost->placeholderText().isEmpty());
    EXPECT_EQ(m_view->textfieldPolicyHost->placeholderText(), ZELKGLUE_GetText("TAB_GROUP_HOST_PLACEHOLDER"));

    cfg->host = "https://old.example";
    cfg->reply.reset();
    cfg->failure = "The secure connection to the server failed.";
    cfg->failureCode = 0xA2500200;
    m_view->textfieldPolicyHost->setText(QStringLiteral("https://old.example"));
    RefreshAndWait();
    const QString failed = m_view->textfieldStatus->text();
    EXPECT_TRUE(failed.contains(QStringLiteral("(0xA2500200)"))) << failed.toStdString();
    EXPECT_FALSE(failed.contains(QStringLiteral("2723152384"))) << failed.toStdString();

    const int downloads = cfg->downloads;
    for (const char* empty : {"", "   "}) {
        m_view->textfieldPolicyHost->setText(QString::fromLatin1(empty));
        m_view->buttonPolicyRefresh->click();
        EXPECT_EQ(cfg->downloads, downloads);
        EXPECT_EQ(cfg->host, "https://old.example");
        EXPECT_EQ(m_view->textfieldStatus->text(), ZELKGLUE_GetText("TAB_GROUP_HOST_EMPTY"));
    }

    m_view->textfieldPolicyHost->setText(QStringLiteral("https://old.example"));
    RefreshAndWait();
    EXPECT_EQ(m_view->textfieldStatus->text(), failed);
    m_view->textfieldPolicyHost->setText(QStringLiteral(" https://new.example "));
    QTest::keyClick(m_view->textfieldPolicyHost, Qt::Key_Return);
    EXPECT_EQ(cfg->host, "https://new.example");
    EXPECT_EQ(m_view->textfieldStatus->text(), QString());
    EXPECT_EQ(cfg->applied.size() > 0, true);
    // The new host's own failure, and nothing of the old one's.
    cfg->failure = "404 Not Found";
    cfg->failureCode = static_cast<unsigned int>(E_URL_SERVERERROR);
    RefreshAndWait();
    const QString again = m_view->textfieldStatus->text();
    EXPECT_TRUE(again.contains(QStringLiteral("404 Not Found (0xA2500202)"))) << again.toStdString();
    EXPECT_FALSE(again.contains(QStringLiteral("0xA2500200"))) << again.toStdString();

    // Return in the emptied field applies the empty host; no hint.
    cfg->group = "beta";
    const size_t applies = cfg->applied.size();
    m_view->textfieldPolicyHost->clear();
    QTest::keyClick(m_view->textfieldPolicyHost, Qt::Key_Return);
    EXPECT_EQ(cfg->host, "");
    ASSERT_EQ(cfg->applied.size(), applies + 1);
    EXPECT_EQ(m_view->comboboxPolicyGroup->count(), 0);
    EXPECT_TRUE(m_view->comboboxPolicyGroup->currentText().isEmpty());
    EXPECT_EQ(m_view->textfieldStatus->text(), QString());
}

// The download leaves the GUI thread free: while it waits, a timer of the GUI
// thread fires, Refresh and the tab's inputs are off, the busy bar runs, and
// a second Refresh starts no download. Its end shows the status as before.
TEST_F(SettingsTest, DownloadRunsOffTheGuiThread)
{
    SettingsWindowController::get()->show();
    FakeCfgPolicy* cfg = s_cfg;
    cfg->reply = FakeCfgPolicy::Names({"alpha", "beta"});
    cfg->group.reset();
    const int downloads = cfg->downloads;
    cfg->HoldDownload();
    m_view->textfieldPolicyHost->setText(QStringLiteral("https://slow.example"));
    m_view->buttonPolicyRefresh->click();
    ASSERT_TRUE(PumpUntil([cfg] { return cfg->waiting.load(); }));
    bool fired = false;
    QTimer::singleShot(0, m_view, [&fired] { fired = true; });
    EXPECT_TRUE(PumpUntil([&fired] { return fired; }));
    EXPECT_FALSE(m_view->buttonPolicyRefresh->isEnabled());
    EXPECT_FALSE(m_view->textfieldPolicyHost->isEnabled());
    EXPECT_FALSE(m_view->buttonPolicyReset->isEnabled());
    EXPECT_FALSE(m_view->comboboxPolicyGroup->isEnabled());
    EXPECT_TRUE(m_view->policyBusy->isVisibleTo(m_view->policyTableViewItem));
    m_view->onPolicyRefresh();
    // Showing the window again leaves the running download's host alone.
    SettingsWindowController::get()->hide();
    SettingsWindowController::get()->show();
    EXPECT_EQ(cfg->host, "https://slow.example");

    cfg->LetDownloadEnd();
    ASSERT_TRUE(PumpUntil([this] { return m_view->buttonPolicyRefresh->isEnabled(); }));
    EXPECT_EQ(cfg->downloads, downloads + 1);
    EXPECT_FALSE(m_view->policyBusy->isVisibleTo(m_view->policyTableViewItem));
    EXPECT_TRUE(m_view->textfieldPolicyHost->isEnabled());
    EXPECT_TRUE(m_view->comboboxPolicyGroup->isEnabled());
    EXPECT_EQ(m_view->textfieldStatus->text(), ZELKGLUE_GetText("USER_POLICY_DOWNLOAD_SUCCESS"));
    EXPECT_EQ(m_view->comboboxPolicyGroup->currentText(), QStringLiteral("alpha"));
    ASSERT_FALSE(cfg->applied.empty());
    EXPECT_EQ(cfg->applied.back(), "alpha");
}

TEST(DownloadStatus, FormatOnlyWithOneStringThenOneNumber)
{
    // The number as the format converts it; any other format as it stands.
    const struct {
        const char* format;
        const char* shown;
    } table[] = {
        {"Failed: %s (%u)", "Failed: 404 Not Found (2723152386)"},
        {"Failed: %s (0x%08X)", "Failed: 404 Not Found (0xA2500202)"},
        {"100%% failed: %s, %#x", "100% failed: 404 Not Found, 0xa2500202"},
        {"%s: %-12o|", "404 Not Found: 24224001002 |"},
        {"Failed %s %lu", "Failed %s %lu 404 Not Found (0xA2500202)"},
        {"Failed %s %*u", "Failed %s %*u 404 Not Found (0xA2500202)"},
        {"Failed %s %123u", "Failed %s %123u 404 Not Found (0xA2500202)"},
        {"Failed %-4s %u", "Failed %-4s %u 404 Not Found (0xA2500202)"},
        {"Failed %u %s", "Failed %u %s 404 Not Found (0xA2500202)"},
        {"Failed %s %s %n", "Failed %s %s %n 404 Not Found (0xA2500202)"},
        {"Failed %d", "Failed %d 404 Not Found (0xA2500202)"},
        {"Failed", "Failed 404 Not Found (0xA2500202)"},
        {"Failed %", "Failed % 404 Not Found (0xA2500202)"},
        {"%s%u%s", "%s%u%s 404 Not Found (0xA2500202)"},
    };
    for (const auto& row : table)
        EXPECT_EQ(DownloadErrorText(QString::fromUtf8(row.format), QStringLiteral("404 Not Found"),
                                    static_cast<unsigned int>(E_URL_SERVERERROR)),
                  QString::fromUtf8(row.shown))
            << row.format;
    // A small code too, so that none reads as an HTTP status.
    EXPECT_EQ(CodeText(404), QStringLiteral("0x00000194"));
}

TEST_F(SettingsTest, TracingWritesTheFileAndLevelAndDeletesOnlyTraceFiles)
{
    const std::string file = QevTraceConfigFile();
    m_view->buttonTraceEnable->setChecked(false);
    m_view->buttonTraceEnable->click();
    ASSERT_TRUE(m_view->buttonTraceEnable->isChecked());
    const std::string first = Read(file);
    EXPECT_EQ(m_trace->GetDWORD("Level"), 4u);
    const std::string state = std::getenv("XDG_STATE_HOME");
    std::string expected = "[trace]\nLevel = 5\nRotateFileSize = 10000000\nRotateFileNumber = 5\nDirectory = " + state
                           + "/kestrin/trace\n";
    EXPECT_EQ(first, expected);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Twice on: the same bytes.
    m_view->onTraceEnable();
    EXPECT_EQ(Read(file), first);
    m_view->buttonTraceEnable->click();
    EXPECT_EQ(m_trace->GetDWORD("Level"), 0u);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Off without a file: only the level.
    m_view->onTraceEnable();
    EXPECT_FALSE(std::filesystem::exists(file));

    // Delete: regular files and links named "*.trc" go, nothing else.
    std::string refused;
    ASSERT_TRUE(MakeTraceFolder(&refused));
    const std::filesystem::path folder = QevTraceFolder();
    const std::filesystem::path outside = TestHome() + "/kept.trc";
    std::ofstream(outside) << "target";
    std::ofstream(folder / "x.trc") << "trace";
    std::ofstream(folder / "notes.txt") << "kept";
    std::filesystem::create_directory(folder / "a.trc");
    std::ofstream(folder / "a.trc" / "inner.trc") << "kept";
    std::filesystem::create_symlink(outside, folder / "b.trc");
    m_view->buttonTraceDelete->click();
    EXPECT_FALSE(std::filesystem::exists(folder / "x.trc"));
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "b.trc"));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(folder / "a.trc" / "inner.trc"));
}

// A link the user made in place of the trace configuration stays a link,
// pointing where it did, when the checkbox turns tracing on or off: the
// alert of the trace tab says so, and the level changes all the same.
TEST_F(SettingsTest, TheTraceCheckboxLeavesALinkInPlaceOfItsFileAndSaysSo)
{
    const std::string file = QevTraceConfigFile();
    const std::string kept = TestHome() + "/dotfiles-sectrace.ini";
    std::ofstream(kept) << "[trace]\nLevel = 1\n";
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::filesystem::create_symlink(kept, file);
    const std::string said = "The trace configuration " + file
                             + " is a link, which Kestrin leaves as it is: turn tracing on or off in the file it "
                               "leads to, or remove the link";
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        m_view->buttonTraceEnable->setChecked(!on);
        m_view->buttonTraceEnable->click();
        EXPECT_EQ(m_trace->GetDWORD("Level"), on ? 4u : 0u);
        ASSERT_TRUE(std::filesystem::is_symlink(file));
        EXPECT_EQ(std::filesystem::read_symlink(file), kept);
        EXPECT_EQ(Read(kept), "[trace]\nLevel = 1\n");
        std::vector<QMessageBox*> alerts;
        for (QMessageBox* alert : m_view->findChildren<QMessageBox*>(QStringLiteral("traceAlert")))
            if (alert->isVisible())
                alerts.push_back(alert);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->text().toStdString(), said);
        alerts[0]->done(0);
    }
    std::filesystem::remove(file);
}

// Catches the URLs the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

// With the crypto library of the process: tracing switched on (the level the
// application's trace callback gives it) writes a line into the trace
// folder's file, the viewer gets the folder, and Delete removes the file.
TEST_F(SettingsTest, TraceReachesTheLibraryAndItsFileGoesOnDelete)
{
    void* library = nullptr;
    ASSERT_EQ(ZELK_LoadLibrary("qevcrypto", &library), S_OK);
    auto setLevel =
        reinterpret_cast<QEV_SET_TRACE_LEVEL_FN>(ZELK_GetProcAddress(library, "Qevcryptolib_SetTraceLevel"));
    ASSERT_NE(setLevel, nullptr);
    m_view->buttonTraceEnable->setChecked(true);
    m_view->onTraceEnable();
    setLevel(m_trace->GetDWORD("Level") != 0 ? 5 : 0);
    SECTRACE_WriteLn("zelk", 5, "traced from the preferences test");
    const std::string trace = QevTraceFolder() + "/qevcrypto.trc";
    EXPECT_NE(Read(trace).find("traced from the preferences test"), std::string::npos);

    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    m_view->buttonTraceOpen->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(QString::fromStdString(QevTraceFolder())));

    m_view->buttonTraceEnable->click();
    setLevel(0);
    m_view->buttonTraceDelete->click();
    EXPECT_FALSE(std::filesystem::exists(trace));
}

// The trace folder's path is shown, selectable; when no application opens
// the folder, the tab says so.
TEST_F(SettingsTest, TraceFolderPathIsShownAndAFailedOpenSaysSo)
{
    EXPECT_EQ(m_view->labelTracePath->text(), QString::fromStdString(QevTraceFolder()));
    EXPECT_TRUE(m_view->labelTracePath->textInteractionFlags() & Qt::TextSelectableByMouse);
    UrlCatcher catcher;
    // A handler without that slot: the desktop could not open the URL.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "noSuchSlot");
    m_view->buttonTraceOpen->click();
    EXPECT_EQ(m_view->labelTraceOpen->text(), ZELKGLUE_GetText("TAB_GROUP_TRACE_NOT_OPENED"));
    EXPECT_FALSE(m_view->labelTraceOpen->text().isEmpty());
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    m_view->buttonTraceOpen->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(m_view->labelTraceOpen->text(), QString());
}

// A write the store could not save (no room for the file, or a folder that
// may not be written) is reported and the control shows the stored value.
TEST_F(SettingsTest, RefusedSaveShowsTheErrorAndTheStoredValue)
{
    // Once the store has seen that no system file locks the mode any more.
    ASSERT_TRUE(PumpUntil([this] { return m_gvx->IsChangeable("GVXMode"); }));
    m_gvx->SetDWORD("GVXMode", 0);
    m_trace->SetDWORD("Level", 0);
    m_view->viewRefreshGVX();
    m_view->viewDidLoadTrace();
    ASSERT_TRUE(m_view->buttonGVXLegacyMode->isChecked());
    const std::string folder = TestHome() + "/config/kestrin";
    struct Refusal {
        const char* name;
        std::function<void()> begin;
        std::function<void()> end;
        bool namesFolder;
        std::string failed;
        std::string says = {};  // the line about the settings file
    };
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    std::vector<Refusal> refusals {{"full disk",
                                    [limit] {
                                        signal(SIGXFSZ, SIG_IGN);
                                        struct rlimit none {
                                            0, limit.rlim_max
                                        };
                                        setrlimit(RLIMIT_FSIZE, &none);
                                    },
                                    [limit] { setrlimit(RLIMIT_FSIZE, &limit); }, false,
                                    "(writing the file failed: 0x80004005)"}};
    // The superuser writes into any folder unless the saving thread, this
    // one, lacks the capabilities for it.
    std::optional<WithoutFolderOverride> asOwner;
    refusals.push_back({"read-only folder",
                        [folder, &asOwner] {
                            ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
                            asOwner.emplace();
                            ASSERT_TRUE(asOwner->dropped());
                        },
                        [folder, &asOwner] {
                            asOwner.reset();
                            chmod(folder.c_str(), 0700);
                        },
                        true, "(writing was not permitted: 0x80070005)"});
    // A settings file with a typo: the store writes nothing over it, and the
    // alert, as standard error, says which file and where.
    const std::string file = folder + "/settings.plist";
    const std::string typo = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             "<key>a</key><integer>1</intger>\n</dict>\n</plist>\n";
    const std::string unreadable =
        "the settings file " + file
        + " cannot be read (line 4); the settings read from it before stay in use until it is mended";
    std::string kept;
    refusals.push_back({"unreadable file",
                        [&] {
                            kept = Read(file);
                            std::ofstream(file, std::ios::trunc) << typo;
                            testing::internal::CaptureStderr();
                        },
                        [&] {
                            const std::string said = testing::internal::GetCapturedStderr();
                            EXPECT_EQ(Read(file), typo);
                            // Once for each of the two changes.
                            EXPECT_EQ(Count(said, "KestrinClient: " + unreadable + "\n"), 2u) << said;
                            std::ofstream(file, std::ios::trunc) << kept;
                        },
                        true,
                        "; the settings read from it before stay in use until it is mended (nothing is written "
                        "over a settings "
                        "file that cannot be read: 0x80004005)",
                        unreadable});
    // A settings file reached through a folder that others may write: the
    // store neither reads nor writes it, and the alert says why, not that
    // the folder may not be written.
    const std::string open = TestHome() + "/open";
    const std::string untrusted = "the settings file " + file + " is neither read nor written: it is reached through "
                                  + open + ", which can be written by others without the sticky bit";
    refusals.push_back({"file reached through a folder open to all",
                        [&] {
                            kept = Read(file);
                            ASSERT_TRUE(std::filesystem::create_directory(open));
                            ASSERT_EQ(chmod(open.c_str(), 0777), 0);
                            std::ofstream(open + "/settings.plist") << kept;
                            std::filesystem::remove(file);
                            std::filesystem::create_symlink(open + "/settings.plist", file);
                            testing::internal::CaptureStderr();
                        },
                        [&] {
                            const std::string said = testing::internal::GetCapturedStderr();
                            EXPECT_EQ(Read(open + "/settings.plist"), kept);
                            EXPECT_EQ(Count(said, "KestrinClient: " + untrusted), 2u) << said;
                            std::filesystem::remove(file);
                            std::ofstream(file) << kept;
                            std::filesystem::remove_all(open);
                        },
                        true,
                        "; the settings read from it before stay in use until it is mended (nothing is written "
                        "over a settings "
                        "file that cannot be read: 0x80070005)",
                        untrusted});
    // A settings file that is a link leading nowhere: the alert says so of
    // the link itself, and how to mend it, not that it is reached through
    // itself nor the advice for a folder others can write.
    const std::string nowhere = "the settings file " + file
                                + " is neither read nor written: it is a link that leads "
                                  "nowhere; make it lead to a file of this user's own, or remove it";
    refusals.push_back({"file a link that leads nowhere",
                        [&] {
                            kept = Read(file);
                            std::filesystem::remove(file);
                            std::filesystem::create_symlink(TestHome() + "/dotfiles/settings.plist", file);
                            testing::internal::CaptureStderr();
                        },
                        [&] {
                            const std::string said = testing::internal::GetCapturedStderr();
                            EXPECT_EQ(Count(said, "KestrinClient: " + nowhere), 2u) << said;
                            EXPECT_EQ(said.find("reached through"), std::string::npos) << said;
                            std::filesystem::remove(file);
                            std::ofstream(file) << kept;
                        },
                        true,
                        "; the settings read from it before stay in use until it is mended (nothing is written "
                        "over a settings "
                        "file that cannot be read: 0x80070005)",
                        nowhere});
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        refusal.begin();
        m_view->buttonGVXSmartMode->click();
        m_view->buttonTraceEnable->click();
        refusal.end();
        EXPECT_EQ(m_gvx->GetDWORD("GVXMode"), 0u);
        EXPECT_TRUE(m_view->buttonGVXLegacyMode->isChecked());
        EXPECT_FALSE(m_view->buttonGVXSmartMode->isChecked());
        EXPECT_EQ(m_trace->GetDWORD("Level"), 0u);
        EXPECT_FALSE(m_view->buttonTraceEnable->isChecked());
        EXPECT_FALSE(std::filesystem::exists(QevTraceConfigFile()));
        std::vector<QMessageBox*> alerts;
        for (QMessageBox* alert : m_view->findChildren<QMessageBox*>(QStringLiteral("settingsAlert")))
            if (alert->isVisible())
                alerts.push_back(alert);
        ASSERT_EQ(alerts.size(), 2u);
        // The code comes with what failed in words.
        EXPECT_TRUE(alerts[0]->text().endsWith(QString::fromStdString(refusal.failed)))
            << alerts[0]->text().toStdString();
        EXPECT_EQ(alerts[0]->windowModality(), Qt::WindowModal);
        // A folder that may not be written is named.
        for (QMessageBox* alert : alerts)
            EXPECT_EQ(alert->text().contains(QString::fromStdString(folder)), refusal.namesFolder)
                << alert->text().toStdString();
        for (QMessageBox* alert : alerts) {
            EXPECT_EQ(alert->text().contains(QStringLiteral("the settings file")), !refusal.says.empty())
                << alert->text().toStdString();
            EXPECT_TRUE(alert->text().contains(QString::fromStdString(refusal.says))) << alert->text().toStdString();
        }
        for (QMessageBox* alert : alerts)
            alert->done(0);
    }
    // Saved again once the store can write.
    m_view->buttonGVXSmartMode->click();
    EXPECT_EQ(m_gvx->GetDWORD("GVXMode"), 1u);
    for (QMessageBox* alert : m_view->findChildren<QMessageBox*>(QStringLiteral("settingsAlert")))
        EXPECT_FALSE(alert->isVisible());
}

// A window destroyed while its download runs takes nothing of the download's
// end, and the next window downloads as usual.
TEST_F(SettingsTest, DownloadOutlivesItsWindow)
{
    SettingsWindowController::get()->show();
    FakeCfgPolicy* cfg = s_cfg;
    cfg->reply = FakeCfgPolicy::Names({"alpha"});
    cfg->HoldDownload();
    m_view->textfieldPolicyHost->setText(QStringLiteral("https://slow.example"));
    m_view->buttonPolicyRefresh->click();
    ASSERT_TRUE(PumpUntil([cfg] { return cfg->waiting.load(); }));
    DestroyWindowsAfterPosts();
    cfg->LetDownloadEnd();
    ASSERT_TRUE(PumpUntil([cfg] { return cfg->returned.load(); }));

    m_view = SettingsWindowController::get()->content();
    SettingsWindowController::get()->show();
    m_view->textfieldPolicyHost->setText(QStringLiteral("https://slow.example"));
    RefreshAndWait();
    EXPECT_EQ(m_view->textfieldStatus->text(), ZELKGLUE_GetText("USER_POLICY_DOWNLOAD_SUCCESS"));
}

// Line 5 names the folder with "%HOME%" for the home prefix only.
TEST(TraceConfig, HomePrefixBecomesTheToken)
{
    const char* home = "/home/a b/$(rm -rf x)/'q\"";
    const std::string folder = std::string(home) + "/.local/state/kestrin/trace";
    EXPECT_NE(TraceConfigText(folder, home).find("\nDirectory = %HOME%/.local/state/kestrin/trace\n"),
              std::string::npos);
    EXPECT_NE(TraceConfigText("/var/x", home).find("\nDirectory = /var/x\n"), std::string::npos);
    EXPECT_NE(TraceConfigText("/home/a bc/t", "/home/a b").find("\nDirectory = /home/a bc/t\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::app::test

#include "settings_test.moc"
