// Credential dialogs driven from service threads, as the service drives them,
// with the user's keys and clicks on the named controls of the credential
// window; the host's GUI loop and its quit.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "app_test.h"
#include "appdelegate.h"
#include "creddlg.h"
#include "credwindow.h"
#include "glue.h"
#include "host.h"
#include "queues.h"
#include "selectiondlg.h"
#include "windows.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_gui_model.h"
#include "zelk_resloader.h"

namespace kestrin::app::test {
namespace {

using ZELK::PSESVC::ICredUI;
using ZELK::PSESVC::ICredUIAsk;
using ZELK::PSESVC::IGUI;

// Texts of a bundle of the test's own.
class Texts : public IResourceManager, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(Texts)
    ZELK_INTMAP_ENTRY_IID(IID_IResourceManager, IResourceManager)
    ZELK_END_INTMAP()

    const wchar_t* GetW(const char*) override { return nullptr; }
    const char* Get(const char* key) override
    {
        auto found = texts.find(key);
        if (found != texts.end())
            return found->second.c_str();
        if (!brackets)
            return nullptr;
        return texts.emplace(key, std::string("\xc2\xab") + key + "\xc2\xbb").first->second.c_str();
    }

    std::map<std::string, std::string> texts;
    // Every key without a text of the test answers «KEY».
    bool brackets = false;
};

CredentialViewController* Cred()
{
    CredentialWindowController* window = CredentialWindowController::get();
    return window ? window->content() : nullptr;
}

QLineEdit* Edit(const char* name)
{
    return Cred()->findChild<QLineEdit*>(QString::fromLatin1(name));
}

bool CredVisible()
{
    return Cred()->isVisible();
}

// One whole prompt as the service runs it: start, ask, end.
HRESULT AskOnce(ICredUI* dialog, const wchar_t* text, ICredUIAsk* first = nullptr, ICredUIAsk* second = nullptr)
{
    dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
    HRESULT hr = dialog->GuiAsk(text, first, second, nullptr, nullptr);
    dialog->GuiEnd();
    return hr;
}

QMessageBox* Alert()
{
    QWidget* alert = nullptr;
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName() == QStringLiteral("alert") && widget->isVisible())
            alert = widget;
    return qobject_cast<QMessageBox*>(alert);
}

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BeginGuiLoop();
        ZELKGLUE_SetHeadless(false);
        ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.gui", IID_IGUI, reinterpret_cast<void**>(&m_host)), S_OK);
    }

    void TearDown() override
    {
        while (QMessageBox* alert = Alert())
            alert->done(0);
        EXPECT_TRUE(PumpUntil([] { return !CredVisible(); }));
        m_host->Release();
    }

    static ICredUI* NewDialog()
    {
        ICredUI* dialog = nullptr;
        EXPECT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog)), S_OK);
        return dialog;
    }

    static ICredUIAsk* NewField(ICredUI* dialog, ICredUIAsk::ASK_PRESETS preset, const char* name = nullptr)
    {
        ICredUIAsk* field = nullptr;
        EXPECT_EQ(dialog->GuiGetAskObject(&field, preset, name), S_OK);
        return field;
    }

    // Waits for a prompt whose first row is `row`.
    static bool PromptUp(const char* row)
    {
        return PumpUntil([row] { return CredVisible() && Edit(row)->isVisible() && Edit(row)->isEnabled(); });
    }

    IGUI* m_host = nullptr;
};

TEST_F(DialogTest, HostIsOneObjectWithOneQueue)
{
    SerialQueue* queue = ZELKGLUE_GetDispatchQueue();
    IGUI* nogui = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.nogui", IID_IGUI, reinterpret_cast<void**>(&nogui)), S_OK);
    EXPECT_EQ(nogui, m_host);
    EXPECT_EQ(ZELKGLUE_GetDispatchQueue(), queue);
    EXPECT_STREQ(queue->Label(), "kvc.ui");
    nogui->Release();
}

// A verb that shows a message and then asks for a password when told to.
class AskingVerb : public ZELK::PSESVC::IGUIVerb, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(AskingVerb)
    ZELK_INTMAP_ENTRY_IID(IID_IGUIVerb, ZELK::PSESVC::IGUIVerb)
    ZELK_END_INTMAP()

    const char* GetVerbName() override { return "verb.asking"; }
    const char* GetVerbDisplayName() override { return "Asking"; }
    HRESULT DoVerb(ICredUI* dialog) override
    {
        dialog->GuiUpdate(ICredUI::GUIITEM_MESSAGE, L"Working", 0);
        if (!ask)
            return ZELK_RC(0x80001234);
        ICredUIAsk* field = nullptr;
        dialog->GuiGetAskObject(&field, ICredUIAsk::ASK_PASSWORD, nullptr);
        HRESULT first = dialog->GuiAsk(L"Password?", field, nullptr, nullptr, nullptr);
        HRESULT second = dialog->GuiAsk(L"Password?", field, nullptr, nullptr, nullptr);
        field->Release();
        return first == second ? first : E_FAIL;
    }
    HRESULT SetState(uint32_t) override { return S_OK; }
    uint32_t GetState() override { return 0; }

    bool ask = false;
};

// Headless, every verb runs: one that asks nothing as on the desktop, one
// that asks gets the "no user" answer (a cancel) without a window; so does a
// selection.
TEST_F(DialogTest, HeadlessRunsEveryVerbAndAnswersNoQuestion)
{
    ZELKGLUE_SetHeadless(true);
    CComObject<AskingVerb>* verb = nullptr;
    CComObject<AskingVerb>::CreateInstance(&verb);
    Ref<CComObject<AskingVerb>> hold(verb);
    verb->AddRef();
    IGUI* host = m_host;
    for (bool ask : {false, true}) {
        verb->ask = ask;
        ServiceThread service([host, verb] { return host->DoVerb(verb); });
        ASSERT_TRUE(service.Finish());
        EXPECT_EQ(service.Result(), ask ? E_ABORT : ZELK_RC(0x80001234));
        EXPECT_FALSE(CredVisible());
    }
    ZELK::PSESVC::ISelectionUI* selection = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgselection", IID_ISelectionUI, reinterpret_cast<void**>(&selection)),
              S_OK);
    ServiceThread choice([selection] { return selection->GuiSelect(L"Choose", L"Choose", nullptr, nullptr); });
    ASSERT_TRUE(choice.Finish());
    EXPECT_EQ(choice.Result(), SELECTION_CANCELLED);
    selection->Release();
    EXPECT_EQ(m_host->DoVerb(nullptr), E_INVALIDARG);
    ZELKGLUE_SetHeadless(false);
}

TEST(Mode, HeadlessWithTheFlagOrWithoutADisplay)
{
    struct Case {
        std::vector<const char*> args;
        std::map<std::string, std::string> env;
        bool headless;
    } cases[] = {
        {{"KestrinClient"}, {}, true},
        {{"KestrinClient"}, {{"DISPLAY", ":0"}}, false},
        {{"KestrinClient"}, {{"WAYLAND_DISPLAY", "wayland-0"}}, false},
        {{"KestrinClient"}, {{"QT_QPA_PLATFORM", "offscreen"}}, false},
        {{"KestrinClient"}, {{"DISPLAY", ""}}, true},
        {{"KestrinClient", "--headless"}, {{"DISPLAY", ":0"}}, true},
        {{"KestrinClient", "--other"}, {{"DISPLAY", ":0"}}, false},
    };
    for (Case& c : cases) {
        auto getenv = [&c](const char* name) -> const char* {
            auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(ZELKGLUE_WantsHeadless(static_cast<int>(c.args.size()), const_cast<char**>(c.args.data()), getenv),
                  c.headless)
            << c.args.size() << " " << (c.env.empty() ? "" : c.env.begin()->first);
    }
}

// A verb that reports progress and never asks.
class StatusVerb : public ZELK::PSESVC::IGUIVerb, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(StatusVerb)
    ZELK_INTMAP_ENTRY_IID(IID_IGUIVerb, ZELK::PSESVC::IGUIVerb)
    ZELK_END_INTMAP()

    const char* GetVerbName() override { return "verb.test"; }
    const char* GetVerbDisplayName() override { return "Test"; }
    HRESULT DoVerb(ICredUI* dialog) override
    {
        dialog->GuiLongOperation(L"Working\u2026", true);
        reported = true;
        while (!release)
            std::this_thread::yield();
        return ZELK_RC(0x80001234);
    }
    HRESULT SetState(uint32_t) override { return S_OK; }
    uint32_t GetState() override { return 0; }

    std::atomic<bool> reported {false};
    std::atomic<bool> release {false};
};

TEST_F(DialogTest, VerbWithoutPromptShowsStatusButNoWindow)
{
    CComObject<StatusVerb>* verb = nullptr;
    CComObject<StatusVerb>::CreateInstance(&verb);
    Ref<CComObject<StatusVerb>> hold(verb);
    verb->AddRef();
    IGUI* host = m_host;
    ServiceThread service([host, verb] { return host->DoVerb(verb); });
    MainViewController* main = MainWindowController::get()->content();
    ASSERT_TRUE(PumpUntil([main] { return main->statusLabel->text() == QStringLiteral("Working\u2026"); }));
    EXPECT_FALSE(main->bar->isHidden());
    EXPECT_FALSE(CredVisible());
    verb->release = true;
    ASSERT_TRUE(service.Finish());
    EXPECT_EQ(service.Result(), ZELK_RC(0x80001234));
    ASSERT_TRUE(PumpUntil([main] { return main->statusLabel->text().isEmpty(); }));
    EXPECT_TRUE(main->bar->isHidden());
    EXPECT_FALSE(CredVisible());
}

// "New PIN" and its confirmation, by the verify flag or by the server fields.
class ConfirmTest : public DialogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConfirmTest, MismatchClearsBothAndEqualEntriesAnswer)
{
    const bool byServer = GetParam();
    Ref<ICredUI> dialog(NewDialog());
    Ref<ICredUIAsk> pin(NewField(dialog, ICredUIAsk::ASK_NEW_PIN));
    Ref<ICredUIAsk> confirm(NewField(dialog, byServer ? ICredUIAsk::ASK_NEW_PIN : ICredUIAsk::ASK_CONFIRM));
    Ref<CComObject<ServerField>> pinServer(NewServerField("newpin", ""));
    Ref<CComObject<ServerField>> confirmServer(NewServerField("newpin2", "newpin"));
    if (byServer) {
        pin->AddKVInputField(pinServer);
        confirm->AddKVInputField(confirmServer);
    }
    ICredUI* d = dialog;
    ICredUIAsk* f1 = pin;
    ICredUIAsk* f2 = confirm;
    ServiceThread service([d, f1, f2] { return AskOnce(d, L"Choose a new PIN.", f1, f2); });
    ASSERT_TRUE(PromptUp("password1"));
    QLineEdit* first = Edit("password1");
    QLineEdit* second = Edit("password2");
    EXPECT_EQ(first->accessibleName(), QStringLiteral("New PIN"));
    EXPECT_EQ(second->accessibleName(), byServer ? QStringLiteral("New PIN") : QStringLiteral("Confirm"));
    EXPECT_EQ(first->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(Cred()->okButton->isEnabled());
    QTest::keyClicks(first, QStringLiteral("1234"));
    EXPECT_FALSE(Cred()->okButton->isEnabled());
    QTest::keyClick(first, Qt::Key_Tab);
    QTest::keyClicks(second, QStringLiteral("9999"));
    EXPECT_TRUE(Cred()->okButton->isEnabled());
    QTest::keyClick(second, Qt::Key_Return);

    ASSERT_TRUE(PumpUntil([] { return Alert() != nullptr; }));
    EXPECT_TRUE(first->text().isEmpty());
    EXPECT_TRUE(second->text().isEmpty());
    EXPECT_EQ(Cred()->focusWidget(), first);
    EXPECT_FALSE(Cred()->okButton->isEnabled());
    EXPECT_EQ(Alert()->informativeText(), ZELKGLUE_GetText("DLG_CRED_PIN_MISMATCH"));
    EXPECT_EQ(Alert()->parentWidget(), Cred()->window());
    EXPECT_TRUE(Alert()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    if (byServer) {
        EXPECT_EQ(pinServer->value, L"");
    }
    Alert()->buttons().first()->click();

    QTest::keyClicks(first, QStringLiteral("1234"));
    QTest::keyClicks(second, QStringLiteral("1234"));
    QTest::keyClick(second, Qt::Key_Enter);
    ASSERT_TRUE(service.Finish());
    EXPECT_EQ(service.Result(), S_OK);
    EXPECT_STREQ(pin->GetValue(), "1234");
    EXPECT_STREQ(confirm->GetValue(), "1234");
    if (byServer) {
        EXPECT_EQ(pinServer->value, L"1234");
        EXPECT_EQ(confirmServer->value, L"1234");
    }
    // The answer posts the clearing to the GUI thread as it returns.
    EXPECT_TRUE(PumpUntil([first] { return first->text().isEmpty() && !first->isEnabled(); }));
}

INSTANTIATE_TEST_SUITE_P(ByFlagOrServer, ConfirmTest, ::testing::Bool());

TEST_F(DialogTest, EscapeCancelAndDoneAnswerCancelled)
{
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        Ref<ICredUI> dialog(NewDialog());
        Ref<ICredUIAsk> password(NewField(dialog, ICredUIAsk::ASK_PASSWORD));
        ICredUI* d = dialog;
        ICredUIAsk* f = password;
        ServiceThread service([d, f] { return AskOnce(d, L"Password?", f); });
        ASSERT_TRUE(PromptUp("password1"));
        QTest::keyClicks(Edit("password1"), QStringLiteral("typed"));
        if (way == 0)
            QTest::keyClick(Edit("password1"), Qt::Key_Escape);
        else if (way == 1)
            QTest::mouseClick(Cred()->cancelButton, Qt::LeftButton);
        else
            CredentialWindowController::get()->done();
        ASSERT_TRUE(service.Finish());
        EXPECT_EQ(service.Result(), E_ABORT);
        EXPECT_EQ(password->GetValue(), nullptr);
        EXPECT_TRUE(PumpUntil([] { return Edit("password1")->text().isEmpty() && !CredVisible(); }));
    }
}

TEST_F(DialogTest, NullFieldsAreSkippedAndPresetsShown)
{
    Ref<ICredUI> dialog(NewDialog());
    Ref<ICredUIAsk> user(NewField(dialog, ICredUIAsk::ASK_USERNAME, "Account"));
    Ref<ICredUIAsk> password(NewField(dialog, ICredUIAsk::ASK_PASSWORD));
    user->SetValue("alice");
    user->SetDisabled(1);
    ICredUI* d = dialog;
    ICredUIAsk* f2 = user;
    ICredUIAsk* f4 = password;
    std::atomic<int> step {0};
    ServiceThread service([d, f2, f4, &step] {
        d->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        d->GuiMessage(L"Message <img src=x>");
        HRESULT hr = d->GuiAsk(L"Log in.", nullptr, f2, nullptr, f4);
        step = 1;
        // Every field preset and read-only: confirmable without an edit.
        if (hr == S_OK)
            hr = d->GuiAsk(L"Again.", f2, nullptr, nullptr, nullptr);
        d->GuiEnd();
        return hr;
    });
    ASSERT_TRUE(PromptUp("input1"));
    EXPECT_EQ(Edit("input1")->text(), QStringLiteral("alice"));
    EXPECT_TRUE(Edit("input1")->isReadOnly());
    EXPECT_EQ(Edit("input1")->placeholderText(), QStringLiteral("Account"));
    EXPECT_FALSE(Edit("password1")->isVisible());
    EXPECT_TRUE(Edit("password2")->isVisible());
    EXPECT_EQ(Edit("password2")->placeholderText(), QStringLiteral("Password"));
    for (const char* hidden : {"input3", "password3", "icon3", "input4", "password4", "icon4"})
        EXPECT_FALSE(Cred()->findChild<QWidget*>(QString::fromLatin1(hidden))->isVisible()) << hidden;
    EXPECT_EQ(Cred()->label->text(), QStringLiteral("Message <img src=x>\n\nLog in."));
    EXPECT_EQ(Cred()->label->textFormat(), Qt::PlainText);
    EXPECT_EQ(Cred()->focusWidget(), Edit("password2"));
    EXPECT_FALSE(Cred()->okButton->isEnabled());
    QTest::keyClicks(Edit("password2"), QStringLiteral("pw"));
    QTest::mouseClick(Cred()->okButton, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&step] { return step == 1; }));
    // The first prompt's button stays enabled until what its answer posted has
    // run: only the second prompt's own text says the Return is its answer.
    ASSERT_TRUE(PumpUntil(
        [] { return Cred()->label->text().endsWith(QStringLiteral("Again.")) && Cred()->okButton->isEnabled(); }));
    QTest::keyClick(Edit("input1"), Qt::Key_Return);
    ASSERT_TRUE(service.Finish());
    EXPECT_EQ(service.Result(), S_OK);
    EXPECT_STREQ(user->GetValue(), "alice");
    EXPECT_STREQ(password->GetValue(), "pw");
}

TEST_F(DialogTest, PromptWithoutFieldsShowsOnlyItsText)
{
    Ref<ICredUI> dialog(NewDialog());
    ICredUI* d = dialog;
    ServiceThread service([d] { return AskOnce(d, L"Proceed?"); });
    ASSERT_TRUE(PumpUntil([] { return CredVisible() && Cred()->okButton->isEnabled(); }));
    EXPECT_TRUE(Cred()->label2->isVisible());
    EXPECT_FALSE(Cred()->label->isVisible());
    EXPECT_EQ(Cred()->label2->text(), QStringLiteral("Proceed?"));
    QTest::mouseClick(Cred()->okButton, Qt::LeftButton);
    ASSERT_TRUE(service.Finish());
    EXPECT_EQ(service.Result(), S_OK);
}

TEST_F(DialogTest, SecondDialogsPromptWaitsForTheFirstsEnd)
{
    std::atomic<bool> endFirst {false};
    Ref<ICredUI> first(NewDialog());
    Ref<ICredUI> second(NewDialog());
    ICredUI* a = first;
    ICredUI* b = second;
    ServiceThread one([a, &endFirst] {
        a->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        HRESULT hr = a->GuiAsk(L"first", 0, nullptr, 0);
        while (!endFirst)
            std::this_thread::yield();
        a->GuiEnd();
        return hr;
    });
    ASSERT_TRUE(PumpUntil([] { return CredVisible() && Cred()->label2->text() == QStringLiteral("first"); }));
    ServiceThread two([b] { return AskOnce(b, L"second"); });
    QTest::mouseClick(Cred()->okButton, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&one] { return one.Done() == false && !Cred()->okButton->isEnabled(); }));
    EXPECT_FALSE(PumpUntil([] { return Cred()->label2->text() == QStringLiteral("second"); }, 300));
    endFirst = true;
    ASSERT_TRUE(one.Finish());
    ASSERT_TRUE(PumpUntil([] { return CredVisible() && Cred()->label2->text() == QStringLiteral("second"); }));
    ASSERT_TRUE(PumpUntil([] { return Cred()->okButton->isEnabled(); }));
    QTest::mouseClick(Cred()->okButton, Qt::LeftButton);
    ASSERT_TRUE(two.Finish());
    EXPECT_EQ(one.Result(), S_OK);
    EXPECT_EQ(two.Result(), S_OK);
}

// A dialog that a thread makes while its own first dialog, on the screen,
// is still open (a token operation inside a signing request that found no
// dialog to ask through) is queued behind the one that thread has yet to
// end: its question is answered "no user" and its end returns, so the first
// one's question comes after it, not never.
TEST_F(DialogTest, ADialogBehindItsOwnThreadsOpenDialogEndsCancelled)
{
    Ref<ICredUI> first(NewDialog());
    Ref<ICredUI> second(NewDialog());
    ICredUI* a = first;
    ICredUI* b = second;
    std::atomic<bool> innerDone {false};
    ServiceThread request([a, b, &innerDone] {
        a->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        const HRESULT inner = AskOnce(b, L"inner");
        innerDone = true;
        const HRESULT outer = a->GuiAsk(L"outer", 0, nullptr, 0);
        a->GuiEnd();
        return inner == ZELK_RC(0x80000007) && outer == S_OK ? S_OK : E_FAIL;
    });
    const bool ended = PumpUntil([&innerDone] { return innerDone.load(); });
    if (!ended)
        a->GuiEnd();  // lets a thread that waits for the inner dialog go on
    ASSERT_TRUE(ended);
    ASSERT_TRUE(PumpUntil([] { return CredVisible() && Cred()->label2->text() == QStringLiteral("outer"); }));
    ASSERT_TRUE(PumpUntil([] { return Cred()->okButton->isEnabled(); }));
    QTest::mouseClick(Cred()->okButton, Qt::LeftButton);
    ASSERT_TRUE(request.Finish());
    EXPECT_EQ(request.Result(), S_OK);
}

// A worker may ask before whoever starts its dialog has run: the question
// waits for the start and is then asked as any other, and the start waits
// for the dialog's end as always.
TEST_F(DialogTest, AQuestionBeforeTheStartIsAskedOnceItStarts)
{
    Ref<ICredUI> dialog(NewDialog());
    Ref<ICredUIAsk> field(NewField(dialog, ICredUIAsk::ASK_PIN));
    ICredUI* d = dialog;
    ICredUIAsk* f = field;
    std::atomic<bool> asking {false};
    ServiceThread early([d, f, &asking] {
        asking = true;
        return d->GuiAsk(L"early", f, nullptr, nullptr, nullptr);
    });
    ASSERT_TRUE(PumpUntil([&asking] { return asking.load(); }));
    EXPECT_FALSE(PumpUntil([&early] { return early.Done() || CredVisible(); }, 300));
    ServiceThread start([d] { return d->GuiStart(ICredUI::GUIMODE_DEFAULT, true); });
    // A test that stops early still ends the dialog, which lets the start return.
    struct EndOnExit {
        ICredUI* dialog;
        ~EndOnExit() { dialog->GuiEnd(); }
    } endOnExit {d};
    ASSERT_TRUE(PromptUp("password1"));
    EXPECT_EQ(Cred()->label2->text(), QStringLiteral("early"));
    QTest::keyClicks(Edit("password1"), QStringLiteral("1234"));
    ASSERT_TRUE(PumpUntil([] { return Cred()->okButton->isEnabled(); }));
    QTest::mouseClick(Cred()->okButton, Qt::LeftButton);
    ASSERT_TRUE(early.Finish());
    EXPECT_EQ(early.Result(), S_OK);
    EXPECT_STREQ(field->GetValue(), "1234");
    EXPECT_FALSE(start.Done());
    ServiceThread end([d] { return d->GuiEnd(); });
    ASSERT_TRUE(end.Finish());
    EXPECT_EQ(end.Result(), S_OK);
    ASSERT_TRUE(start.Finish());
    EXPECT_EQ(start.Result(), S_OK);
}

TEST_F(DialogTest, RefusedCallsAndBadInput)
{
    Ref<ICredUI> dialog(NewDialog());
    Ref<ICredUIAsk> field(NewField(dialog, ICredUIAsk::ASK_PIN));
    ICredUI* d = dialog;
    ICredUIAsk* f = field;
    // A dialog that ends without a start refuses the question that waited
    // for its start.
    {
        Ref<ICredUI> unstarted(NewDialog());
        ICredUI* u = unstarted;
        ServiceThread waiting([u, f] { return u->GuiAsk(L"x", f, nullptr, nullptr, nullptr); });
        EXPECT_FALSE(PumpUntil([&waiting] { return waiting.Done(); }, 300));
        EXPECT_EQ(unstarted->GuiEnd(), S_OK);
        ASSERT_TRUE(waiting.Finish());
        EXPECT_EQ(waiting.Result(), E_UNEXPECTED);
    }

    // On the GUI thread, whose loop the waits need.
    EXPECT_EQ(dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, true), E_UNEXPECTED);
    EXPECT_EQ(dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, false), S_OK);
    EXPECT_EQ(dialog->GuiAsk(L"x", f, nullptr, nullptr, nullptr), E_UNEXPECTED);
    ICredUIAsk* five[] = {f, f, f, f, f};
    EXPECT_EQ(dialog->GuiAsk(L"x", 5, five, 0), E_INVALIDARG);
    EXPECT_EQ(dialog->GuiAsk(L"x", 2, nullptr, 0), E_INVALIDARG);
    ICredUIAsk* holes[] = {f, nullptr};
    EXPECT_EQ(dialog->GuiAsk(L"x", 2, holes, 0), E_INVALIDARG);
    for (int item : {0, 2, 4, 6, 11, 15, 17, 19, 21, -1})
        EXPECT_EQ(dialog->GuiUpdate(static_cast<ICredUI::GUIITEM>(item), L"x", 0), E_INVALIDARG) << item;
    EXPECT_EQ(dialog->GuiPopup(nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(dialog->GuiPopupErr(L"", 0), E_INVALIDARG);
    EXPECT_EQ(dialog->GuiUpdate(ICredUI::GUIITEM_CERT, nullptr, 0), E_FAIL);
    EXPECT_EQ(dialog->GuiUpdate(ICredUI::GUIITEM_CERT, nullptr, reinterpret_cast<unsigned long>(f)), E_FAIL);
    EXPECT_EQ(dialog->GuiGetAskObject(nullptr, ICredUIAsk::ASK_PIN, nullptr), E_INVALIDARG);
    EXPECT_EQ(dialog->GetMessage(nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(dialog->GetOpDesc(nullptr), E_INVALIDARG);
    EXPECT_FALSE(dialog->GuiIsAborted());
    EXPECT_FALSE(dialog->GuiIsInteractive());
    ServiceThread end([d] { return d->GuiEnd(); });
    ASSERT_TRUE(end.Finish());
    EXPECT_EQ(end.Result(), S_OK);
    ServiceThread late([d, f] { return d->GuiAsk(L"x", f, nullptr, nullptr, nullptr); });
    ASSERT_TRUE(late.Finish());
    EXPECT_EQ(late.Result(), E_UNEXPECTED);
    EXPECT_FALSE(CredVisible());
}

TEST_F(DialogTest, MessageAndDescription)
{
    Ref<ICredUI> dialog(NewDialog());
    struct Case {
        const wchar_t* message;
        const wchar_t* description;
        signed char with;
        const wchar_t* expected;
    } cases[] = {
        {L"M", L"D", 1, L"M\n\nD"}, {nullptr, L"D", 1, L"D"}, {L"", L"D", 1, L"D"},
        {L"M", L"D", 0, L"M"},      {L"M", nullptr, 1, L"M"}, {nullptr, nullptr, 1, nullptr},
    };
    for (const Case& c : cases) {
        dialog->SetMessage(c.message);
        dialog->SetOpDesc(c.description);
        wchar_t* text = reinterpret_cast<wchar_t*>(1);
        EXPECT_EQ(dialog->GetMessage(&text, c.with), S_OK);
        if (c.expected)
            EXPECT_EQ(std::wstring(text ? text : L"(null)"), c.expected);
        else
            EXPECT_EQ(text, nullptr);
        sec_free(text);
    }
}

TEST_F(DialogTest, TitleSuffixes)
{
    CComObject<Texts>* texts = nullptr;
    CComObject<Texts>::CreateInstance(&texts);
    texts->AddRef();
    Ref<CComObject<Texts>> hold(texts);
    struct Case {
        const char* title;
        const wchar_t* suffix;
        const char* expected;
    } cases[] = {
        {"Kestrin", L"Sign", "Kestrin - Sign"},
        {"A - B - C", L"S", "A - B - S"},
        {"Kestrin", L"", "Kestrin"},
        {"Kestrin", nullptr, "Kestrin"},
    };
    ZELKGLUE_SetResourceManager(texts);
    Ref<ICredUI> dialog(NewDialog());
    for (const Case& c : cases) {
        texts->texts["DLG_CRED_TITLE"] = c.title;
        EXPECT_EQ(dialog->GuiUpdate(ICredUI::GUIITEM_TITLE, c.suffix, 0), S_OK);
        EXPECT_TRUE(PumpUntil([&c] { return Cred()->windowTitle() == QString::fromUtf8(c.expected); }))
            << c.expected << " / " << Cred()->windowTitle().toStdString();
    }
    ZELKGLUE_LoadResources();
}

TEST_F(DialogTest, ReleasedWhileItsWindowIsUp)
{
    ICredUI* dialog = NewDialog();
    ServiceThread service([dialog] {
        dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        HRESULT hr = dialog->GuiAsk(L"Going", 0, nullptr, 0);
        // No GuiEnd: the last reference goes while the window is up.
        dialog->Release();
        return hr;
    });
    ASSERT_TRUE(PumpUntil([] { return CredVisible() && Cred()->okButton->isEnabled(); }));
    QTest::keyClick(Cred()->okButton, Qt::Key_Return);
    ASSERT_TRUE(service.Finish());
    EXPECT_TRUE(PumpUntil([] { return !CredVisible(); }));

    // The queue is free for the next dialog.
    Ref<ICredUI> next(NewDialog());
    ICredUI* n = next;
    ServiceThread again([n] { return AskOnce(n, L"Next"); });
    ASSERT_TRUE(PumpUntil([] { return CredVisible() && Cred()->label2->text() == QStringLiteral("Next"); }));
    QTest::keyClick(Cred(), Qt::Key_Escape);
    ASSERT_TRUE(again.Finish());
    EXPECT_EQ(again.Result(), E_ABORT);
}

QSettings FramesFile()
{
    return QSettings(QString::fromStdString(TestHome() + "/config/kestrin/frames.ini"), QSettings::IniFormat);
}

// The host's GUI loop on this thread, with `during` run from inside it.
HRESULT RunLoop(IGUI* host, std::function<void()> during)
{
    QTimer::singleShot(0, [during] { during(); });
    return host->Run(nullptr);
}

class QuitTest : public DialogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitTest, EndsAWaitingPrompt)
{
    const bool afterMismatch = GetParam();
    Ref<ICredUI> dialog(NewDialog());
    Ref<ICredUIAsk> pin(NewField(dialog, ICredUIAsk::ASK_NEW_PIN));
    Ref<ICredUIAsk> confirm(NewField(dialog, ICredUIAsk::ASK_CONFIRM));
    ICredUI* d = dialog;
    ICredUIAsk* f1 = pin;
    ICredUIAsk* f2 = confirm;
    std::unique_ptr<ServiceThread> service;
    HRESULT run = RunLoop(m_host, [&] {
        service = std::make_unique<ServiceThread>([d, f1, f2] { return AskOnce(d, L"PIN", f1, f2); });
        ASSERT_TRUE(PromptUp("password1"));
        if (afterMismatch) {
            QTest::keyClicks(Edit("password1"), QStringLiteral("1"));
            QTest::keyClicks(Edit("password2"), QStringLiteral("2"));
            QTest::keyClick(Edit("password2"), Qt::Key_Return);
            ASSERT_TRUE(PumpUntil([] { return Alert() != nullptr; }));
        }
        Quit(false);
    });
    EXPECT_EQ(run, S_OK);
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->Finish());
    EXPECT_EQ(service->Result(), E_ABORT);
    EXPECT_TRUE(GuiLoopEnded());
    // The prompt was shown but not moved: no frame is kept for it.
    EXPECT_FALSE(FramesFile().contains(QStringLiteral("Frames/Credential")));
    BeginGuiLoop();
}

INSTANTIATE_TEST_SUITE_P(PlainOrAfterMismatch, QuitTest, ::testing::Bool());

// A dialog whose window came up before the stop asks again after the loop
// ended and took the windows away: nobody is left to answer, and the
// question ends cancelled at once, as the stop of the service waits for it.
TEST_F(DialogTest, AQuestionOnceTheLoopEndedEndsCancelled)
{
    ICredUI* dialog = NewDialog();
    std::unique_ptr<ServiceThread> first;
    HRESULT run = RunLoop(m_host, [&] {
        first = std::make_unique<ServiceThread>([dialog] {
            dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
            return dialog->GuiAsk(L"First", nullptr, nullptr, nullptr, nullptr);
        });
        ASSERT_TRUE(PumpUntil([] { return CredVisible() && Cred()->label2->text() == QStringLiteral("First"); }))
            << "the first prompt";
        QTest::keyClick(Cred(), Qt::Key_Escape);
        ASSERT_TRUE(first->Finish()) << "the first answer";
        Quit(false);
    });
    EXPECT_EQ(run, S_OK);
    ASSERT_TRUE(first && first->Done());
    EXPECT_EQ(first->Result(), E_ABORT);

    auto second = std::make_shared<std::atomic<HRESULT>>(S_FALSE);
    std::thread asking([dialog, second] {
        *second = dialog->GuiAsk(L"Second", nullptr, nullptr, nullptr, nullptr);
        dialog->GuiEnd();
        dialog->Release();
    });
    const bool answered = PumpUntil([second] { return *second != S_FALSE; });
    // A question that never returns is left behind, so that the test ends.
    if (answered)
        asking.join();
    else
        asking.detach();
    EXPECT_TRUE(answered) << "the question asked once the loop ended";
    EXPECT_EQ(*second, E_ABORT);
    BeginGuiLoop();
}

// Only a window the user moved or resized keeps its frame; a saved frame off
// every screen or below the window's minimum is ignored and the window comes
// up centred at its natural size; Ctrl at Quit removes the frames.
TEST_F(DialogTest, FramesOnlyOfWindowsTheUserFramed)
{
    QFile::remove(FramesFile().fileName());
    // Every window made, none shown: Quit keeps no frame of any.
    DestroyWindowsAfterPosts();
    HRESULT run = RunLoop(m_host, [] {
        MainWindowController::get();
        SettingsWindowController::get();
        AboutWindowController::get();
        CredentialWindowController::get();
        SelectionWindowController::get();
        Quit(false);
    });
    EXPECT_EQ(run, S_OK);
    EXPECT_TRUE(FramesFile().allKeys().isEmpty()) << FramesFile().allKeys().join(QLatin1Char(' ')).toStdString();

    BeginGuiLoop();
    run = RunLoop(m_host, [] {
        // The user drags the profile window: the window system moves it.
        MainWindowController* main = MainWindowController::get();
        main->show();
        main->window()->windowHandle()->setGeometry(40, 50, 517, 333);
        EXPECT_TRUE(PumpUntil([main] { return main->window()->geometry() == QRect(40, 50, 517, 333); }));
        // The program's own resize is no frame of the user's.
        AboutWindowController* about = AboutWindowController::get();
        about->show();
        about->window()->resize(about->window()->size() + QSize(30, 30));
        Quit(false);
    });
    EXPECT_EQ(run, S_OK);
    EXPECT_EQ(FramesFile().allKeys(), QStringList {QStringLiteral("Frames/Main")});
    BeginGuiLoop();
    MainWindowController* main = MainWindowController::get();
    main->show();
    EXPECT_EQ(main->window()->geometry(), QRect(40, 50, 517, 333));

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize minimum = Cred()->minimumSizeHint();
    QSettings frames = FramesFile();
    for (const QRect& saved : {QRect(screen.right() + 100, 0, 600, 400), QRect(-2000, -2000, 600, 400),
                               QRect(10, 10, minimum.width() - 1, minimum.height()), QRect()}) {
        EXPECT_FALSE(FrameUsable(saved, minimum)) << saved.x() << "," << saved.y();
    }
    EXPECT_TRUE(FrameUsable(QRect(10, 10, minimum.width(), minimum.height()), minimum));
    frames.setValue(QStringLiteral("Frames/Credential"), QRect(0, 0, 20, 20));
    frames.sync();
    DestroyWindowsAfterPosts();
    CredentialWindowController* cred = CredentialWindowController::get();
    cred->show();
    const QRect shown = cred->window()->geometry();
    EXPECT_GE(shown.width(), minimum.width());
    EXPECT_GE(shown.height(), minimum.height());
    // Centred; the layout may still adjust the size by a few pixels.
    EXPECT_LE(std::abs(shown.center().x() - screen.center().x()), 8);
    EXPECT_LE(std::abs(shown.center().y() - screen.center().y()), 8);
    cred->hide();

    run = RunLoop(m_host, [] { Quit(true); });
    EXPECT_EQ(run, S_OK);
    BeginGuiLoop();
    EXPECT_FALSE(FramesFile().contains(QStringLiteral("Frames/Main")));
    EXPECT_FALSE(FramesFile().contains(QStringLiteral("Frames/Credential")));
}

// An alert raised while a prompt is up is modal to the credential window and
// on top of it; a second alert waits until the first is dismissed.
TEST_F(DialogTest, AlertsBelongToTheCredentialWindowOneAtATime)
{
    Ref<ICredUI> dialog(NewDialog());
    Ref<ICredUIAsk> field(NewField(dialog, ICredUIAsk::ASK_PIN));
    ICredUI* d = dialog;
    ICredUIAsk* f = field;
    ServiceThread service([d, f] {
        d->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        d->GuiUpdate(ICredUI::GUIITEM_POPUP, L"Disclaimer of the server", 0);
        d->GuiUpdate(ICredUI::GUIITEM_POPUP, L"Welcome", 0);
        HRESULT hr = d->GuiAsk(L"PIN", f, nullptr, nullptr, nullptr);
        d->GuiEnd();
        return hr;
    });
    ASSERT_TRUE(PromptUp("password1"));
    ASSERT_TRUE(PumpUntil([] { return Alert() != nullptr; }));
    QMessageBox* first = Alert();
    EXPECT_EQ(first->informativeText(), QStringLiteral("Disclaimer of the server"));
    EXPECT_EQ(first->parentWidget(), CredentialWindowController::get()->window());
    EXPECT_EQ(first->windowModality(), Qt::WindowModal);
    int shown = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        shown += widget->objectName() == QStringLiteral("alert") && widget->isVisible() ? 1 : 0;
    EXPECT_EQ(shown, 1);
    first->done(0);
    ASSERT_TRUE(PumpUntil([] { return Alert() != nullptr; }));
    EXPECT_EQ(Alert()->informativeText(), QStringLiteral("Welcome"));
    EXPECT_EQ(Alert()->parentWidget(), CredentialWindowController::get()->window());
    Alert()->done(0);
    QTest::keyClick(Edit("password1"), Qt::Key_Escape);
    ASSERT_TRUE(service.Finish());
}

// An alert raised while no prompt is on screen stands alone and stays on top;
// a prompt that comes up takes it on top of itself, at the prompt's own
// level, and when the prompt goes the alert stays on screen alone again.
TEST_F(DialogTest, AnAlertWithoutAPromptStaysOnTopAndFollowsThePrompt)
{
    const QString text = QStringLiteral("Your certificate was renewed.");
    auto alone = [&text](QMessageBox* alert) {
        return alert && alert->parentWidget() == nullptr && alert->windowFlags().testFlag(Qt::WindowStaysOnTopHint)
               && alert->informativeText() == text;
    };
    Ref<ICredUI> dialog(NewDialog());
    Ref<ICredUIAsk> field(NewField(dialog, ICredUIAsk::ASK_PIN));
    ASSERT_FALSE(CredVisible());
    ASSERT_EQ(dialog->GuiUpdate(ICredUI::GUIITEM_POPUP, text.toStdWString().c_str(), 0), S_OK);
    ASSERT_TRUE(PumpUntil([] { return Alert() != nullptr; }));
    QPointer<QMessageBox> first = Alert();
    EXPECT_TRUE(alone(first));

    ICredUI* d = dialog;
    ICredUIAsk* f = field;
    ServiceThread service([d, f] { return AskOnce(d, L"PIN", f); });
    ASSERT_TRUE(PromptUp("password1"));
    // It follows once the prompt's window is up, as a window of its own: a
    // window manager may still be withdrawing the one hidden, and would
    // clear the states of that window's next map.
    ASSERT_TRUE(
        PumpUntil([] { return Alert() && Alert()->parentWidget() == CredentialWindowController::get()->window(); }));
    QMessageBox* alert = Alert();
    EXPECT_TRUE(alert->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->informativeText(), text);
    EXPECT_TRUE(PumpUntil([&first] { return first.isNull(); }));

    CredentialWindowController::get()->done();
    ASSERT_TRUE(service.Finish());
    EXPECT_EQ(service.Result(), E_ABORT);
    ASSERT_TRUE(PumpUntil([] { return !CredVisible(); }));
    ASSERT_TRUE(PumpUntil([alone] { return alone(Alert()); }));
    // One alert on screen, and its OK ends it.
    Alert()->done(0);
    EXPECT_TRUE(PumpUntil([] { return Alert() == nullptr; }));
}

// While no prompt is up, an alert belongs to the profile window when that
// one is on screen (a window manager keeps it above that window), and stands
// alone while the profile window is minimised.
TEST_F(DialogTest, AnAlertWithoutAPromptBelongsToTheProfileWindowOnScreen)
{
    Ref<ICredUI> dialog(NewDialog());
    QWidget* profiles = MainWindowController::get()->window();
    profiles->show();
    for (bool minimised : {false, true}) {
        SCOPED_TRACE(minimised);
        if (minimised)
            profiles->showMinimized();
        ASSERT_EQ(dialog->GuiUpdate(ICredUI::GUIITEM_POPUPERR, L"The server is not trusted.", 0), S_OK);
        ASSERT_TRUE(PumpUntil([] { return Alert() != nullptr; }));
        QMessageBox* alert = Alert();
        EXPECT_EQ(alert->parentWidget(), minimised ? nullptr : profiles);
        // The profile window is an ordinary window: its alert stands at its
        // level; an alert of none floats.
        EXPECT_EQ(alert->windowFlags().testFlag(Qt::WindowStaysOnTopHint), minimised);
        alert->done(0);
        ASSERT_TRUE(PumpUntil([] { return Alert() == nullptr; }));
    }
    profiles->hide();
}

// An alert of a floating window floats with it, one of an ordinary window
// does not, and one of no window floats above the application's windows.
TEST(AlertOf, TakesItsParentsLevelAndWindow)
{
    QWidget floating(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    QWidget ordinary(nullptr, Qt::Window);
    auto* child = new QWidget(&floating);
    const struct {
        QWidget* parent;
        QWidget* window;
        bool above;
    } cases[] = {{&floating, &floating, true},
                 {child, &floating, true},
                 {&ordinary, &ordinary, false},
                 {nullptr, nullptr, true}};
    for (const auto& c : cases) {
        QMessageBox alert(QMessageBox::Information, QStringLiteral("title"), QStringLiteral("text"), QMessageBox::Ok,
                          &ordinary);
        alert.setWindowFlag(Qt::WindowStaysOnTopHint, !c.above);
        AlertOf(&alert, c.parent);
        EXPECT_EQ(alert.parentWidget(), c.window);
        EXPECT_EQ(alert.windowType(), Qt::Dialog);
        EXPECT_EQ(alert.windowFlags().testFlag(Qt::WindowStaysOnTopHint), c.above);
    }
}

// Without a tray host the profile window carries a plain menu bar that fits
// it and offers the tray menu's entries besides the window itself: File with
// Preferences, the log-out of every profile and Quit, Help with About.
TEST_F(DialogTest, WithoutATrayHostTheWindowHasFileAndHelpMenus)
{
    DestroyWindowsAfterPosts();
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    ASSERT_FALSE(delegate.hasTray());
    QWidget* main = MainWindowController::get()->window();
    auto* bar = main->findChild<QMenuBar*>(QStringLiteral("menuBar"));
    ASSERT_NE(bar, nullptr);
    QStringList titles;
    for (QAction* action : bar->actions())
        titles << action->text();
    EXPECT_EQ(titles, (QStringList {ZELKGLUE_GetText("MENU_FILE"), ZELKGLUE_GetText("MENU_HELP")}));
    auto entries = [](QMenu* menu) {
        std::vector<QAction*> list;
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                list.push_back(action);
        return list;
    };
    auto* file = bar->findChild<QMenu*>(QStringLiteral("fileMenu"));
    auto* help = bar->findChild<QMenu*>(QStringLiteral("helpMenu"));
    ASSERT_TRUE(file && help);
    EXPECT_EQ(entries(file),
              (std::vector<QAction*> {delegate.settingMenuItem, delegate.logOutMenuItem, delegate.quitMenuItem}));
    EXPECT_EQ(delegate.logOutMenuItem->text(), ZELKGLUE_GetText("MENU_LOGOUT_PROFILES"));
    EXPECT_FALSE(delegate.logOutMenuItem->text().isEmpty());
    EXPECT_EQ(entries(help), (std::vector<QAction*> {delegate.aboutMenuItem}));
    EXPECT_LE(bar->sizeHint().width(), main->width());
    DestroyWindowsAfterPosts();
}

TEST_F(DialogTest, NoTextOfOursFromOutsideTheBundle)
{
    CComObject<Texts>* texts = nullptr;
    CComObject<Texts>::CreateInstance(&texts);
    texts->AddRef();
    Ref<CComObject<Texts>> hold(texts);
    texts->brackets = true;
    ZELKGLUE_SetResourceManager(texts);
    DestroyWindowsAfterPosts();

    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    AboutWindowController::get()->show();
    Ref<ICredUI> dialog(NewDialog());
    Ref<ICredUIAsk> field(NewField(dialog, ICredUIAsk::ASK_PIN));
    field->SetLabel("\xc2\xab"
                    "LABEL\xc2\xbb");
    ICredUI* d = dialog;
    ICredUIAsk* f = field;
    ServiceThread service([d, f] { return AskOnce(d, L"\u00abPROMPT\u00bb", f); });
    ASSERT_TRUE(PromptUp("password1"));
    auto ours = [](const QString& text) {
        return text.isEmpty() || (text.startsWith(QChar(0xab)) && text.endsWith(QChar(0xbb)));
    };
    for (QWidget* widget : QApplication::allWidgets()) {
        const std::string name = widget->objectName().toStdString();
        QString shown;
        if (widget->isWindow() && widget->isVisible()) {
            EXPECT_TRUE(ours(widget->windowTitle())) << name << ": " << widget->windowTitle().toStdString();
        }
        if (auto* label = qobject_cast<QLabel*>(widget))
            shown = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            shown = button->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
            shown = edit->placeholderText();
        EXPECT_TRUE(ours(shown)) << name << ": " << shown.toStdString();
    }
    for (QAction* action : delegate.statusMenu->actions())
        EXPECT_TRUE(ours(action->text())) << action->objectName().toStdString();
    QTest::keyClick(Edit("password1"), Qt::Key_Escape);
    ASSERT_TRUE(service.Finish());
    DestroyWindowsAfterPosts();
    ZELKGLUE_LoadResources();
}

}  // namespace
}  // namespace kestrin::app::test
