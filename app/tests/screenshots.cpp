// The application's windows on a real X server (Xvfb under openbox, Qt's xcb
// platform): each is shown as the user would see it, its state checked
// (exposed, active, focus, default button, texts, place in the window
// manager's stack) and a screenshot written to $KESTRIN_SCREENSHOTS (default
// ./screenshots) for people to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>

#include "app_test.h"
#include "certviewer.h"
#include "credwindow.h"
#include "glue.h"
#include "model_fakes.h"
#include "queues.h"
#include "selection.h"
#include "settings.h"
#include "tableview.h"
#include "windows.h"
#include "wm_display.h"
#include "zelk_class.h"
#include "zelk_gui.h"

namespace kestrin::app::test {
namespace {

using ZELK::PSESVC::ICredUI;
using ZELK::PSESVC::ICredUIAsk;
using ZELK::PSESVC::IGUI;

// A window comes up when the window manager has mapped and focused it, which
// a busy machine may hold back for long: the wait ends on the event, and only
// a window that never comes fails.
constexpr int kWindowLimit = 60000;

// An unset variable and an empty one give the same result, since qgetenv returns an empty array
// for both. The default is relative, so it lands under the directory the test is started from.
QString ShotFolder()
{
    const QByteArray folder = qgetenv("KESTRIN_SCREENSHOTS");
    return folder.isEmpty() ? QStringLiteral("screenshots") : QString::fromLocal8Bit(folder);
}

// Waits until the window is on screen and active, then writes what the X
// server shows of it as <name>.png.
void Shoot(QWidget* window, const char* name)
{
    // An ASSERT in a helper such as this one returns from the helper only. The failure is recorded
    // against the running test, but the test goes on with the line after its Shoot call.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kWindowLimit)) << name;
    // Exposure alone is not enough: a window can be on screen while another one still has the
    // focus, and the picture would then show an inactive title bar and no text cursor.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, kWindowLimit)) << name;
    // Let the last paint reach the server.
    QApplication::processEvents();
    // sync() also goes through the platform plugin to the X server, so the drawing requests sent
    // so far are carried out before the grab below reads the pixels back.
    QApplication::sync();
    const QPixmap shot = window->screen()->grabWindow(window->winId());
    ASSERT_FALSE(shot.isNull()) << name;
    // One pixel of slack is allowed for rounding: a window 480 wide passes with a picture of 479
    // or more. A grab cut down to part of the window fails.
    EXPECT_GE(shot.width(), window->width() - 1) << name;
    // mkpath makes missing parent folders too and succeeds when the folder is already there, so
    // each shot can call it without a check.
    ASSERT_TRUE(QDir().mkpath(ShotFolder()));
    const QString file = ShotFolder() + QStringLiteral("/") + QString::fromLatin1(name) + QStringLiteral(".png");
    // A file of the same name is overwritten, so each shot needs a name of its own.
    EXPECT_TRUE(shot.save(file, "PNG")) << file.toStdString();
}

// What the X server shows of the screen around the window and its popup.
void ShootArea(QWidget* window, QWidget* popup, const char* name)
{
    // Only exposure is awaited here, not activation, because a popup menu is not activated by the
    // window manager the way a normal window is.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup, kWindowLimit)) << name;
    QApplication::processEvents();
    QApplication::sync();
    // The frame includes the window manager's title bar and borders, and the menu may reach beyond
    // it. A frame at (100,100) of 480x360 and a popup at (500,400) of 150x120 give an area at
    // (100,100) of 550x420.
    const QRect area = window->frameGeometry().united(popup->geometry());
    // Window id 0 stands for the whole screen, so the coordinates are screen coordinates. Grabbing
    // by the window's own id would miss the menu, which is a top-level window of its own.
    const QPixmap shot = window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    ASSERT_FALSE(shot.isNull()) << name;
    ASSERT_TRUE(QDir().mkpath(ShotFolder()));
    const QString file = ShotFolder() + QStringLiteral("/") + QString::fromLatin1(name) + QStringLiteral(".png");
    EXPECT_TRUE(shot.save(file, "PNG")) << file.toStdString();
}

// Asks the controller at each call instead of keeping the pointer, because one of the tests below
// destroys the windows and makes them anew, which would leave a kept pointer dangling.
CredentialViewController* Cred()
{
    return CredentialWindowController::get()->content();
}

// Finds an input field of the prompt by its object name, such as "password1" or "input1". An
// unknown name gives null, and the callers use the result without a check, so the names must match
// those set by the prompt.
QLineEdit* Edit(const char* name)
{
    return Cred()->findChild<QLineEdit*>(QString::fromLatin1(name));
}

// Searches all top-level widgets, so no pointer to the alert has to be handed out. Hidden ones are
// skipped, which lets the tests poll the same function for both events: non-null once the alert is
// up, null once it has been dismissed.
QMessageBox* Alert()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QStringLiteral("alert") && widget->isVisible())
            return qobject_cast<QMessageBox*>(widget);
    return nullptr;
}

// The windows tested here belong to controllers that outlive a single test, so each test has to
// leave hidden what it showed. Otherwise the next one could find a window already visible and take
// it for its own.
class Screenshots : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, not before each one, so the GUI loop and the
    // headless setting are shared by all of them.
    static void SetUpTestSuite()
    {
        BeginGuiLoop();
        ZELKGLUE_SetHeadless(false);
    }
    void SetUp() override
    {
        // Exposure, activation and stacking can only be judged against a real X server, so under
        // any other platform plugin the test body does not run.
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.gui", IID_IGUI, reinterpret_cast<void**>(&m_host)), S_OK);
    }
    void TearDown() override { m_host->Release(); }

    // Taken in SetUp and given back in TearDown, so the object lives as long as each test; no test
    // body uses it directly.
    IGUI* m_host = nullptr;
};

TEST_F(Screenshots, ProfileWindow)
{
    MainWindowController* main = MainWindowController::get();
    main->show();
    main->content()->updateStatus(QStringLiteral("Logging in\u2026"));
    // isHidden() looks at the bar's own hidden flag, whereas isVisible() would also be false while
    // the window around it is not shown yet. The status text drives the bar: a non-empty one shows
    // it, an empty one hides it again below.
    ASSERT_TRUE(PumpUntil([main] { return !main->content()->bar->isHidden(); }));
    Shoot(main->window(), "profile");
    EXPECT_EQ(main->window()->windowTitle(), ZELKGLUE_GetText("MAIN_WINDOW_TITLE"));
    EXPECT_EQ(main->content()->statusLabel->text(), QStringLiteral("Logging in\u2026"));
    EXPECT_FALSE(main->window()->windowFlags() & Qt::WindowStaysOnTopHint);
    main->content()->updateStatus(QString());
    ASSERT_TRUE(PumpUntil([main] { return main->content()->bar->isHidden(); }));
    main->hide();
}

TEST_F(Screenshots, About)
{
    AboutWindowController* about = AboutWindowController::get();
    about->show();
    Shoot(about->window(), "about");
    EXPECT_EQ(about->window()->windowTitle(), ZELKGLUE_GetText("DLG_ABOUT_TITLE"));
    auto* label = about->window()->findChild<QLabel*>(QStringLiteral("label"));
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().contains(QStringLiteral("3.0.2"))) << label->text().toStdString();
    auto* image = about->window()->findChild<QLabel*>(QStringLiteral("image"));
    ASSERT_NE(image, nullptr);
    // The label exists even when its picture could not be loaded, so finding it proves nothing
    // about the image; the pixmap has to be checked as well.
    EXPECT_FALSE(image->pixmap().isNull());
    about->hide();
}

// A "New PIN" and "Confirm" prompt asked from a service thread; the first
// entries differ (the alert), the second ones agree.
TEST_F(Screenshots, NewPinPromptAndMismatchAlert)
{
    // The ask objects are made on this thread before the service starts and are read again after
    // it has been joined, so the thread only borrows them.
    ICredUI* dialog = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog)), S_OK);
    Ref<ICredUI> holdDialog(dialog);
    ICredUIAsk* pin = nullptr;
    ICredUIAsk* confirm = nullptr;
    ASSERT_EQ(dialog->GuiGetAskObject(&pin, ICredUIAsk::ASK_NEW_PIN, nullptr), S_OK);
    Ref<ICredUIAsk> holdPin(pin);
    ASSERT_EQ(dialog->GuiGetAskObject(&confirm, ICredUIAsk::ASK_CONFIRM, nullptr), S_OK);
    Ref<ICredUIAsk> holdConfirm(confirm);
    std::atomic<bool> done {false};
    std::atomic<HRESULT> result {E_FAIL};
    // GuiAsk blocks its caller until the prompt is answered, so it needs a thread of its own while
    // this one runs the event loop. The flag is set last, after GuiEnd, so once it is seen the
    // result has been stored too.
    std::thread service([&] {
        dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        result = dialog->GuiAsk(L"Choose a new PIN for the token.", pin, confirm, nullptr, nullptr);
        dialog->GuiEnd();
        done = true;
    });
    // Visibility alone would not do: fields left over from an earlier prompt can still be shown,
    // but disabled. An enabled first field means that this question has been laid out and can take
    // keys.
    ASSERT_TRUE(PumpUntil(
        [] { return Cred()->isVisible() && Edit("password1")->isVisible() && Edit("password1")->isEnabled(); }));
    QWidget* window = CredentialWindowController::get()->window();
    QLineEdit* first = Edit("password1");
    QLineEdit* second = Edit("password2");
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, kWindowLimit));
    // Activating the window and moving the focus to a field arrive as separate events, so the
    // focus is awaited instead of checked once.
    ASSERT_TRUE(PumpUntil([first] { return QApplication::focusWidget() == first; }));
    EXPECT_EQ(first->accessibleName(), QStringLiteral("New PIN"));
    EXPECT_EQ(second->accessibleName(), QStringLiteral("Confirm"));
    EXPECT_EQ(Cred()->label->text(), QStringLiteral("Choose a new PIN for the token."));
    EXPECT_TRUE(Cred()->okButton->isDefault());
    // OK is the default button from the start but stays disabled while the fields are empty.
    EXPECT_FALSE(Cred()->okButton->isEnabled());
    EXPECT_TRUE(Cred()->cancelButton->isEnabled());
    QTest::keyClicks(first, QStringLiteral("1234"));
    // Sent as a real key press, so the tab order from the first field to the second is tested
    // along with the typing.
    QTest::keyClick(first, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), second);
    QTest::keyClicks(second, QStringLiteral("9999"));
    // Both fields are filled, with 1234 and 9999, and that is enough to enable OK. The two are
    // compared only when the prompt is submitted, which is why Return below leads to the alert.
    EXPECT_TRUE(Cred()->okButton->isEnabled());
    Shoot(window, "new-pin");

    QTest::keyClick(second, Qt::Key_Return);
    ASSERT_TRUE(PumpUntil([] { return Alert() != nullptr; }));
    QMessageBox* alert = Alert();
    Shoot(alert, "mismatch-alert");
    EXPECT_EQ(alert->informativeText(), ZELKGLUE_GetText("DLG_CRED_PIN_MISMATCH"));
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->defaultButton(), alert->buttons().first());
    EXPECT_EQ(alert->buttons().first()->text(), ZELKGLUE_GetText("DLG_CRED_OK"));
    QTest::keyClick(alert, Qt::Key_Return);
    ASSERT_TRUE(PumpUntil([] { return Alert() == nullptr; }));
    // After the alert both entries are gone, not just the second, so the user has to type the PIN
    // twice again. GuiAsk was called only once: its result comes from this second round.
    EXPECT_TRUE(first->text().isEmpty());
    EXPECT_TRUE(second->text().isEmpty());
    EXPECT_FALSE(Cred()->okButton->isEnabled());

    QTest::keyClicks(first, QStringLiteral("1234"));
    QTest::keyClicks(second, QStringLiteral("1234"));
    QTest::keyClick(second, Qt::Key_Return);
    // Waiting on the flag keeps the event loop running while the service thread finishes its calls
    // to the dialog. Joining straight away would block the very thread that serves them.
    ASSERT_TRUE(PumpUntil([&done] { return done.load(); }));
    service.join();
    EXPECT_EQ(result, S_OK);
    EXPECT_STREQ(pin->GetValue(), "1234");
    // The window need not be gone yet when GuiEnd returns, so its disappearance is polled for as
    // well.
    ASSERT_TRUE(PumpUntil([] { return !Cred()->isVisible(); }));
}

TEST_F(Screenshots, CertificateViewer)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess openssl;
    openssl.setWorkingDirectory(folder.path());
    // A new self-signed certificate is made for each run, so it cannot expire between runs.
    // "-nodes" leaves the key without a passphrase, which openssl would otherwise ask for and
    // wait. Key and certificate go into the temporary folder and are removed with it.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
                   QStringLiteral("/O=Kestrin Test/CN=Screenshot Alice"), QStringLiteral("-keyout"),
                   QStringLiteral("key.pem"), QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"),
                   QStringLiteral("cert.der")});
    // This is also false when the program could not be started, so a machine without openssl fails
    // here and not later at the missing file.
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0);
    QFile der(folder.filePath(QStringLiteral("cert.der")));
    ASSERT_TRUE(der.open(QIODevice::ReadOnly));
    QWidget* viewer = ShowCertificate(der.readAll());
    ASSERT_NE(viewer, nullptr);
    Shoot(viewer, "certificate-viewer");
    EXPECT_EQ(viewer->windowTitle(), ZELKGLUE_GetText("CERT_VIEW_TITLE"));
    auto* close = viewer->findChild<QPushButton*>(QStringLiteral("closeButton"));
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->isDefault());
    // With the button both default and focused, Return and Space each close the viewer; Space is
    // the one tried below.
    EXPECT_EQ(QApplication::focusWidget(), close);
    auto* subject = viewer->findChild<QLabel*>(QStringLiteral("subject"));
    ASSERT_NE(subject, nullptr);
    EXPECT_TRUE(subject->text().contains(QStringLiteral("Screenshot Alice"))) << subject->text().toStdString();
    auto* fingerprint = viewer->findChild<QLabel*>(QStringLiteral("fingerprint"));
    ASSERT_NE(fingerprint, nullptr);
    // Twenty bytes make 40 hex digits with 19 colons between them, 59 characters in all.
    EXPECT_EQ(fingerprint->text().size(), 59);  // 20 bytes, colon-separated
    // A QPointer becomes null when its object is deleted, so the wait below passes only if closing
    // destroys the viewer; a viewer that was merely hidden would fail it. The button goes with it
    // and must not be touched afterwards.
    QPointer<QWidget> watched(viewer);
    QTest::keyClick(close, Qt::Key_Space);
    EXPECT_TRUE(PumpUntil([&watched] { return watched.isNull(); }));
}

// Rows of every kind the profile list shows (the local server's row stands
// for its kind by its picture), with their verbs and one checkbox.
class ProfileRows {
public:
    // The rows are added in ascending order of their keys. The tests count on the positions, from
    // 0: row 2 is the certificate of Alice, row 3 the Sales profile, and there are five in all.
    ProfileRows() : container(NewContainer())
    {
        using namespace ZELK::PSESVC;
        Add("000/EOM", "Encryption only emergency mode is not active.\nDouble click if single sign-on failed suddenly.",
            ICON_ENCRYPTIONONLY);
        Add("010/Kerberos", "ALICE@EXAMPLE.TEST\nKerberos", ICON_KERBEROS_ACTIVE);
        Add("030/Cert/CN=Alice", "Alice Example \u2013 Key store", ICON_CERT_ACTIVE)->hasApps = true;
        FakeItem* profile = Add("050/KVS/Sales", "Sales profile (logged in)", ICON_PROFILE_ACTIVE);
        profile->hasApps = true;
        profile->selected = true;
        Add("900/Hearthgate", "Local server 127.0.0.1:8443", ICON_LOCALSERVER_ACTIVE);
    }
    // The container is released here, so a view that still shows these rows has to let go of them
    // before this object leaves its scope.
    ~ProfileRows()
    {
        for (FakeItem* item : items)
            item->Drop();
        container->Release();
    }
    // Picture and verbs are set before the item enters the container. The item is returned so that
    // the constructor can set further marks on it, which it does before any view has been given
    // the container.
    FakeItem* Add(const char* key, const char* text, ZELK::PSESVC::IGUIItem_Icon picture)
    {
        FakeItem* item = NewItem(key, text);
        item->picture = picture;
        // One verb for each of three states, default, enabled and disabled, in this order; the
        // menu test checks the third entry by its index.
        item->AddVerb("verb.login", ZELK::PSESVC::IGUIVerb_State_Default);
        item->AddVerb("verb.logout", ZELK::PSESVC::IGUIVerb_State_Enabled);
        item->AddVerb("verb.changepin", ZELK::PSESVC::IGUIVerb_State_Disabled);
        container->Add(static_cast<IGUIModelItem*>(item), false);
        items.push_back(item);
        return item;
    }
    CComObject<FakeContainer>* container;
    std::vector<FakeItem*> items;
};

TEST_F(Screenshots, ProfileRowsAndTheirMenu)
{
    ProfileRows rows;
    MainWindowController* main = MainWindowController::get();
    TableView* table = main->content()->tableView;
    // The rows are set before the window is shown, so the first paint already has them.
    table->setContainerObject(static_cast<IGUIModelContainer*>(rows.container));
    main->window()->resize(480, 360);
    main->show();
    ASSERT_EQ(table->rows(), 5u);
    table->selectRow(3);
    Shoot(main->window(), "profile-rows");
    EXPECT_EQ(table->tableModel()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
              ZELKGLUE_GetText("MENU_VIEW_PROFILES"));
    table->setFocus();
    // Opens the menu from the keyboard, which needs no mouse position; it is sent after the table
    // has been given the focus and a row selected.
    QTest::keyClick(table, Qt::Key_Menu);
    QMenu* menu = nullptr;
    // The lambda stores what it finds, so menu is set once the wait succeeds. The menu is looked
    // up by name among the table's children, as nothing returns it to the caller.
    ASSERT_TRUE(PumpUntil([&] { return (menu = table->findChild<QMenu*>(QStringLiteral("rowMenu"))) != nullptr; }));
    ShootArea(main->window(), menu, "profile-menu");
    ASSERT_EQ(menu->actions().size(), 3);
    // Index 2 is "verb.changepin", which ProfileRows adds as disabled: it must stay in the menu
    // greyed out, not be left out.
    EXPECT_FALSE(menu->actions()[2]->isEnabled());
    menu->close();
    // The table lives on with the shared window while the rows end with this test, so it has to be
    // detached from their container first.
    table->setContainerObject(nullptr);
    main->hide();
}

TEST_F(Screenshots, SelectionWithAndWithoutShowAll)
{
    ProfileRows primary;
    ProfileRows all;
    // The first pass gives no second container and the second pass does; everything else is the
    // same, so a difference in the button comes from that argument alone.
    for (bool alternative : {false, true}) {
        SCOPED_TRACE(alternative);
        ZELK::PSESVC::ISelectionUI* dialog = nullptr;
        ASSERT_EQ(
            ZELK_CreateObject("zelkgui", "zelk.dlgselection", IID_ISelectionUI, reinterpret_cast<void**>(&dialog)),
            S_OK);
        Ref<ZELK::PSESVC::ISelectionUI> hold(dialog);
        // E_FAIL doubles as the mark for "still running": the wait below ends when GuiSelectEx has
        // stored any other code. A call that itself returned E_FAIL would look like one that never
        // ended.
        std::atomic<HRESULT> result {E_FAIL};
        std::thread service([&] {
            IUnknown* chosen = nullptr;
            result = dialog->GuiSelectEx(L"caption", L"Choose the certificate to authenticate with.", nullptr,
                                         primary.container, alternative ? all.container : nullptr, &chosen);
            // The chosen object comes back with a reference owned by the caller. It stays null
            // when nothing was chosen, as after Escape.
            if (chosen)
                chosen->Release();
        });
        SelectionViewController* view = SelectionWindowController::getViewController();
        ASSERT_TRUE(PumpUntil([view] { return view->isVisible(); }));
        // OK is checked after a row has been selected, so the test says nothing about the button
        // without a selection.
        view->tableView->selectRow(2);
        Shoot(view, alternative ? "selection-show-all" : "selection");
        EXPECT_EQ(view->windowTitle(), ZELKGLUE_GetText("DLG_SELECTION_TITLE"));
        // The button is there only when the call brought a second container to switch to.
        EXPECT_EQ(view->buttonShowAll->isVisible(), alternative);
        EXPECT_TRUE(view->buttonOK->isEnabled());
        QTest::keyClick(view->tableView, Qt::Key_Escape);
        ASSERT_TRUE(PumpUntil([&result] { return result != E_FAIL; }));
        service.join();
        // Both passes use the same window, so the first has to be gone before the second starts.
        // Otherwise the second wait for visibility would be met by the old dialog, before the new
        // question is up.
        ASSERT_TRUE(PumpUntil([view] { return !view->isVisible(); }));
    }
}

// Under the window manager, a selection and a PIN prompt (a signature's or a
// card's) raised from a service thread while the profile window has the focus
// each come up on top of the stack with the focus, and an alert put up while
// the prompt waits stands above the prompt, transient for it.
TEST_F(Screenshots, DialogsComeUpAboveTheProfileWindowWithTheFocus)
{
    WmDisplay wm;
    std::string error;
    ASSERT_TRUE(wm.Attach(qEnvironmentVariable("DISPLAY").toStdString(), error)) << error;
    // The three conditions can differ: a window may be topmost without being active, or active
    // while the keys go elsewhere. The last entry of the stack is the topmost window, and the test
    // for empty must come first, since back() on an empty vector is undefined.
    auto onTop = [&wm](QWidget* window) {
        const std::vector<XWindow> stack = wm.Stacking();
        const XWindow id = window->winId();
        return !stack.empty() && stack.back() == id && wm.Active() == id && wm.Focus() == id;
    };
    MainWindowController* main = MainWindowController::get();
    main->show();
    // The profile window must really be in front first; otherwise a dialog on top would not show
    // that it can come up over a window that has the focus.
    ASSERT_TRUE(PumpUntil([&] { return onTop(main->window()); }, 60000)) << wm.Describe();

    ProfileRows rows;
    ZELK::PSESVC::ISelectionUI* selection = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgselection", IID_ISelectionUI, reinterpret_cast<void**>(&selection)),
              S_OK);
    Ref<ZELK::PSESVC::ISelectionUI> holdSelection(selection);
    ServiceThread select([&] {
        IUnknown* chosen = nullptr;
        return selection->GuiSelectEx(L"caption", L"Choose the certificate to sign with.", nullptr, rows.container,
                                      nullptr, &chosen);
    });
    SelectionViewController* view = SelectionWindowController::getViewController();
    ASSERT_TRUE(PumpUntil([&] { return view->isVisible() && onTop(view->window()); }, 60000)) << wm.Describe();
    QTest::keyClick(view->tableView, Qt::Key_Escape);
    ASSERT_TRUE(select.Finish());
    // Cancelling a selection gives a code of its own, unlike the PIN prompt below, where Escape
    // gives E_ABORT.
    EXPECT_EQ(select.Result(), ZELK_RC(0xA0100019));

    ICredUI* dialog = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog)), S_OK);
    Ref<ICredUI> holdDialog(dialog);
    ICredUIAsk* pin = nullptr;
    ASSERT_EQ(dialog->GuiGetAskObject(&pin, ICredUIAsk::ASK_PIN, nullptr), S_OK);
    Ref<ICredUIAsk> holdPin(pin);
    ServiceThread ask([&] {
        dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        HRESULT hr = dialog->GuiAsk(L"Enter the PIN to sign with.", pin, nullptr, nullptr, nullptr);
        dialog->GuiEnd();
        return hr;
    });
    // The window is fetched while the service thread is asking; its id is compared below with the
    // window the alert is transient for.
    QWidget* prompt = CredentialWindowController::get()->window();
    // Enabled once this question's fields are laid out: the fields of the
    // last prompt stay shown, disabled, when the window comes up again.
    ASSERT_TRUE(PumpUntil(
        [&] { return Edit("password1")->isEnabled() && Edit("password1")->isVisible() && onTop(prompt); }, 60000))
        << wm.Describe();
    // Called from this thread while GuiAsk still waits in the other one. It returns without
    // waiting for the alert to be answered, since the Return key that closes the alert is sent
    // from here.
    ASSERT_EQ(dialog->GuiUpdate(ICredUI::GUIITEM_POPUPERR, L"The server is not trusted.", 0), S_OK);
    // Alert() is tested first, as it is null until the alert appears. Being transient for the
    // prompt is what tells the window manager to keep the alert above it.
    ASSERT_TRUE(PumpUntil(
        [&] { return Alert() && onTop(Alert()) && wm.TransientFor(Alert()->winId()) == prompt->winId(); }, 60000))
        << wm.Describe();
    QTest::keyClick(Alert(), Qt::Key_Return);
    // Closing the alert must hand the focus back to the prompt, not to the profile window, so that
    // the user can go on typing.
    ASSERT_TRUE(PumpUntil([&] { return Alert() == nullptr && onTop(prompt); }, 60000)) << wm.Describe();
    QTest::keyClick(Edit("password1"), Qt::Key_Escape);
    ASSERT_TRUE(ask.Finish());
    EXPECT_EQ(ask.Result(), E_ABORT);
    main->hide();
}

// Where the X server put a window: on the screen, away from its corner.
void ExpectOnScreen(QWidget* window, const char* name)
{
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kWindowLimit)) << name;
    const QRect screen = window->screen()->geometry();
    const QRect frame = window->frameGeometry();
    EXPECT_TRUE(screen.contains(frame)) << name << ": " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                        << frame.height();
    EXPECT_GT(frame.x(), 0) << name;
    EXPECT_GT(frame.y(), 0) << name;
}

// After a Quit with every window made and none shown, the next start brings
// the profile window, the login dialog and the signing (selection) dialog up
// on the screen and away from its top-left corner.
TEST_F(Screenshots, WindowsComeUpOnTheScreenAfterAQuit)
{
    // Clears away what earlier tests left, both windows and remembered frames, so that no position
    // from them can hide a wrong one.
    DestroyWindowsAfterPosts();
    RemoveFrames();
    // These calls are made for their effect only: each makes its window without showing it, so
    // SaveFrames below meets windows that the window manager has never placed. Saving has to come
    // before the windows are destroyed.
    MainWindowController::get();
    SettingsWindowController::get();
    AboutWindowController::get();
    CredentialWindowController::get();
    SelectionWindowController::get();
    SaveFrames();
    DestroyWindowsAfterPosts();

    // Has to be fetched again, as the controllers obtained above are gone with their windows.
    MainWindowController* main = MainWindowController::get();
    main->show();
    ExpectOnScreen(main->window(), "profile window");
    main->hide();

    ICredUI* dialog = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog)), S_OK);
    Ref<ICredUI> holdDialog(dialog);
    ICredUIAsk* user = nullptr;
    ICredUIAsk* password = nullptr;
    ASSERT_EQ(dialog->GuiGetAskObject(&user, ICredUIAsk::ASK_USERNAME, nullptr), S_OK);
    Ref<ICredUIAsk> holdUser(user);
    ASSERT_EQ(dialog->GuiGetAskObject(&password, ICredUIAsk::ASK_PASSWORD, nullptr), S_OK);
    Ref<ICredUIAsk> holdPassword(password);
    std::atomic<bool> done {false};
    // The answer of GuiAsk is of no interest here; the flag only tells that the cancelled prompt
    // has ended and the thread can be joined.
    std::thread service([&] {
        dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        dialog->GuiAsk(L"Log in to the profile Sales.", user, password, nullptr, nullptr);
        dialog->GuiEnd();
        done = true;
    });
    ASSERT_TRUE(
        PumpUntil([] { return Cred()->isVisible() && Edit("input1")->isVisible() && Edit("input1")->isEnabled(); }));
    QWidget* login = CredentialWindowController::get()->window();
    ExpectOnScreen(login, "login dialog");
    // The picture is taken before Escape, which ends the question and with it the window.
    Shoot(login, "login");
    QTest::keyClick(Edit("input1"), Qt::Key_Escape);
    ASSERT_TRUE(PumpUntil([&done] { return done.load(); }));
    service.join();

    ProfileRows rows;
    ZELK::PSESVC::ISelectionUI* selection = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgselection", IID_ISelectionUI, reinterpret_cast<void**>(&selection)),
              S_OK);
    Ref<ZELK::PSESVC::ISelectionUI> holdSelection(selection);
    std::atomic<HRESULT> result {E_FAIL};
    std::thread signer([&] {
        IUnknown* chosen = nullptr;
        result = selection->GuiSelectEx(L"caption", L"Choose the certificate to sign with.", nullptr, rows.container,
                                        nullptr, &chosen);
        if (chosen)
            chosen->Release();
    });
    SelectionViewController* view = SelectionWindowController::getViewController();
    ASSERT_TRUE(PumpUntil([view] { return view->isVisible(); }));
    ExpectOnScreen(view, "signing dialog");
    QTest::keyClick(view->tableView, Qt::Key_Escape);
    ASSERT_TRUE(PumpUntil([&result] { return result != E_FAIL; }));
    signer.join();
    // Waits for the dialog to go, so that the shared window does not stay up into the next test.
    ASSERT_TRUE(PumpUntil([view] { return !view->isVisible(); }));
}

TEST_F(Screenshots, PreferenceTabs)
{
    SettingsWindowController* settings = SettingsWindowController::get();
    SettingsViewController* view = settings->content();
    settings->show();
    // The names follow the order of the tabs, and the loop's bound must match their number.
    const char* names[] = {"preferences-mode", "preferences-policy", "preferences-trace"};
    for (int tab = 0; tab < 3; ++tab) {
        view->tabs->setCurrentIndex(tab);
        // From the second tab on the window is already up and active, so the waits pass at once;
        // it is the event processing inside Shoot that lets the new tab be painted before the
        // grab.
        Shoot(settings->window(), names[tab]);
    }
    EXPECT_EQ(view->windowTitle(), ZELKGLUE_GetText("DLG_OPTIONS_PREFERENCES"));
    settings->hide();
}

}  // namespace
}  // namespace kestrin::app::test
