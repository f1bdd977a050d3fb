#include "creddlg.h"

#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "certviewer.h"
#include "credask.h"
#include "credwindow.h"
#include "glue.h"
#include "queues.h"
#include "windows.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_gui_model.h"
#include "zelk_holders.h"
#include "zelk_strings.h"
#include "zelk_trace.h"

namespace kestrin::app {

using ZELK::PSESVC::ICredUIAsk;
using ZELK::PSESVC::IGUIModelCert;
using ZELK::PSESVC::IGUIModelItem;

namespace {

// Headless too: there the dialog shows nothing and every question gets the
// "no user" answer, so no caller takes its road for a missing dialog, which
// asks nothing.
CZELK_CLASS s_dlgcred("zelkgui", "zelk.dlgcred", &CFactoryImpl<CCredUI>::New);

constexpr unsigned long kMaxFields = 4;

// Wide text as shown: invalid characters become U+FFFD on the way through UTF-8.
QString ToQString(const wchar_t* text)
{
    if (text == nullptr || *text == 0)
        return QString();
    char* utf8 = nullptr;
    if (FAILED(String_Copy(text, &utf8)) || utf8 == nullptr)
        return QString();
    QString result = QString::fromUtf8(utf8);
    sec_free(utf8);
    return result;
}

HRESULT CopyOut(const wchar_t* text, wchar_t** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    if (text == nullptr)
        return S_OK;
    return String_Copy(text, out);
}

HRESULT Keep(const wchar_t* text, wchar_t** kept)
{
    if (text != nullptr && text == *kept)
        return S_OK;
    wchar_t* copy = nullptr;
    if (text && FAILED(String_Copy(text, &copy)))
        return E_OUTOFMEMORY;
    sec_free(*kept);
    *kept = copy;
    return S_OK;
}

// GUI thread: alerts waiting for the one on screen to be dismissed, so that
// a second never hides the first.
std::deque<QPointer<QMessageBox>> s_alerts;

QMessageBox* MakeAlert(QMessageBox::Icon style, const QString& text);

// Puts the alert on screen modal to the credential window and above it
// while that window is on screen, else to the profile window while that one
// is: a window manager stacks a transient above a parent it manages, but
// places a window of its own below the one with the focus. With neither the
// alert stands alone above the application's windows: a transient of a
// hidden window is kept above nothing.
//
// An alert on screen moves as a new window: a window manager withdraws a
// window it saw unmapped only when it comes to that event, and then clears
// the states the window set for its next map (modal, above) or leaves it
// unmapped, so a window hidden and shown again at once comes back as a
// plain window under its prompt, or not at all.
void Present(QMessageBox* alert)
{
    CredentialWindowController* controller = CredentialWindowController::get();
    QWidget* window = controller && controller->window()->isVisible() ? controller->window() : ProfileWindowOnScreen();
    if (alert->isVisible()) {
        if (alert->parentWidget() == window)
            return;
        QMessageBox* moved = MakeAlert(alert->icon(), alert->informativeText());
        for (QPointer<QMessageBox>& queued : s_alerts)
            if (queued == alert)
                queued = moved;
        alert->hide();
        alert->deleteLater();
        alert = moved;
    }
    AlertOf(alert, window);
    alert->open();
    alert->raise();
    alert->activateWindow();
}

// Found by name: the class has no meta-object of its own.
constexpr char kAlertFollower[] = "alertFollower";

// The alert on screen follows the credential window as it comes up or goes:
// an alert raised before the prompt (a server's disclaimer) ends on top of
// it, one left after it stays on top alone.
class AlertFollower : public QObject {
public:
    explicit AlertFollower(QWidget* window) : QObject(window)
    {
        setObjectName(QString::fromLatin1(kAlertFollower));
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        // After the window's own map or unmap, which come after this event:
        // a window manager takes an alert for a transient of its parent only
        // when it knows the parent already.
        if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && !event->spontaneous())
            PostToGui([] {
                if (!s_alerts.empty() && s_alerts.front() && s_alerts.front()->isVisible())
                    Present(s_alerts.front());
            });
        return false;
    }
};

void ShowNextAlert()
{
    while (!s_alerts.empty()) {
        QPointer<QMessageBox> alert = s_alerts.front();
        if (alert) {
            Present(alert);
            return;
        }
        s_alerts.pop_front();
    }
}

// The alert with `text` and its OK, which shows the next one once pressed.
QMessageBox* MakeAlert(QMessageBox::Icon style, const QString& text)
{
    auto* alert = new QMessageBox(style, ZELKGLUE_GetText("DLG_CRED_TITLE"), QString(), QMessageBox::NoButton);
    alert->setObjectName(QStringLiteral("alert"));
    alert->setTextFormat(Qt::PlainText);
    SetAlertText(alert, text);
    alert->addButton(ZELKGLUE_GetText("DLG_CRED_OK"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(alert, &QDialog::finished, alert, [alert] {
        if (!s_alerts.empty() && s_alerts.front() == alert)
            s_alerts.pop_front();
        ShowNextAlert();
    });
    return alert;
}

// An alert that nobody waits for, shown once the alerts before it are
// dismissed.
void ShowAlert(QMessageBox::Icon style, const QString& text)
{
    PostToGui([style, text] {
        CredentialWindowController* window = CredentialWindowController::get();
        if (window
            && window->window()->findChild<QObject*>(QString::fromLatin1(kAlertFollower), Qt::FindDirectChildrenOnly)
                   == nullptr)
            new AlertFollower(window->window());
        s_alerts.emplace_back(MakeAlert(style, text));
        if (s_alerts.size() == 1)
            ShowNextAlert();
    });
}

// A change of a window that a service thread asks for is made on the GUI
// thread, with the controller fetched there: a stop that takes the windows
// away meanwhile is never reached through a controller kept from before.
void OnCredentialView(std::function<void(CredentialViewController*)> change)
{
    PostToGui([change = std::move(change)] {
        if (CredentialWindowController* window = CredentialWindowController::get())
            change(window->content());
    });
}

void OnMainView(std::function<void(MainViewController*)> change)
{
    PostToGui([change = std::move(change)] {
        if (MainWindowController* window = MainWindowController::get())
            change(window->content());
    });
}

}  // namespace

// What the dialog shares with its worker on "kvc.ui", which may outlive it.
struct CCredUI::State {
    ZELK::Event wake;
    ZELK::Event finished;
    ZELK::Event done;
    ZELK::Event visibleEvent;
    std::atomic<bool> started {false};
    std::atomic<bool> ended {false};
    std::atomic<bool> showRequested {false};
    std::atomic<bool> visible {false};
    std::mutex itemMutex;
    IGUIModelItem* item = nullptr;
    // A question waits here until the start has set the dialog up or the
    // end came: a worker may ask before whoever starts its dialog has run.
    std::mutex startMutex;
    std::condition_variable startChanged;
    bool startDone = false;
    // Set when the queue reaches the worker before the end; under startMutex.
    bool running = false;

    ~State()
    {
        if (item)
            item->Release();
    }

    // Under the lock, so that a question between its test and its wait
    // cannot miss the change.
    void StartChanged(bool isStart)
    {
        {
            std::lock_guard<std::mutex> lock(startMutex);
            startDone = startDone || isStart;
        }
        startChanged.notify_all();
    }

    // True once the dialog runs; false when it ended, before or after its start.
    bool WaitForStart()
    {
        std::unique_lock<std::mutex> lock(startMutex);
        startChanged.wait(lock, [this] { return startDone || ended; });
        return !ended;
    }

    // GUI thread, right after the window came up: the item's icon and text.
    void UpdateItem(CredentialViewController* view)
    {
        if (!visible)
            return;
        IGUIModelItem* model;
        {
            std::lock_guard<std::mutex> lock(itemMutex);
            model = item;
            if (model)
                model->AddRef();
        }
        QIcon image;
        QString text;
        if (model) {
            ZELK::PSESVC::IGUIItem_Icon icon = ZELK::PSESVC::ICON_NONE;
            char* utf8 = nullptr;
            model->GetItemInfo(&icon, &utf8);
            image = ZELKGLUE_GetImage(static_cast<ZELK::PSESVC::IGUIItem_Icon>(icon | 1));
            text = utf8 ? QString::fromUtf8(utf8) : QString();
            sec_free(utf8);
            model->Release();
        }
        view->updateItem(text, image);
    }

    // The queue reached the worker: false when the dialog had already ended,
    // and the worker then only says that it is over.
    bool BeginRunning()
    {
        std::lock_guard<std::mutex> lock(startMutex);
        running = !ended;
        return running;
    }

    // Whether the end has to wait for the worker: not for one that the queue
    // has not reached, which finds the end when it comes and does nothing.
    // A dialog made on a thread whose own earlier dialog holds the queue
    // until that thread ends it would otherwise wait for ever.
    bool EndMustWait()
    {
        std::lock_guard<std::mutex> lock(startMutex);
        return running;
    }

    void Worker()
    {
        bool broughtUp = false;
        for (bool run = BeginRunning(); run;) {
            wake.Wait(-1);
            if (ended)
                break;
            if (showRequested && !broughtUp) {
                broughtUp = true;
                CredentialViewController* view = nullptr;
                RunOnGui([this, &view] {
                    CredentialWindowController* window = CredentialWindowController::get();
                    if (window == nullptr)
                        return;
                    window->show();
                    view = window->content();
                    visible = true;
                    UpdateItem(view);
                });
                visibleEvent.Signal();
            }
        }
        if (broughtUp)
            PostToGui([] {
                if (CredentialWindowController* window = CredentialWindowController::get())
                    window->hide();
            });
        finished.Signal();
        done.Signal();
    }
};

namespace {

// The dialogs this thread started, in the order they went to the queue.
thread_local std::vector<std::weak_ptr<CCredUI::State>> t_started;

}  // namespace

CCredUI::CCredUI() : m_state(std::make_shared<State>()) {}

bool CCredUI::BehindOwnDialog() const
{
    if (m_state->EndMustWait())
        return false;
    for (const std::weak_ptr<State>& started : t_started) {
        std::shared_ptr<State> earlier = started.lock();
        if (earlier && earlier != m_state && !earlier->ended)
            return true;
    }
    return false;
}

CCredUI::~CCredUI()
{
    if (m_state->started && !m_state->ended) {
        m_state->ended = true;
        m_state->wake.Signal();
    }
    sec_free(m_message);
    sec_free(m_opDesc);
}

bool CCredUI::Controllers()
{
    if (m_cred && m_main)
        return true;
    RunOnGui([this] {
        if (CredentialWindowController* window = CredentialWindowController::get())
            m_cred = window->content();
        if (MainWindowController* window = MainWindowController::get())
            m_main = window->content();
    });
    return m_cred && m_main;
}

HRESULT CCredUI::GuiStart(GUIMODE, bool wait)
{
    if (wait && (IsGuiThread() || ZELKGLUE_GetDispatchQueue()->IsCurrent()))
        return E_UNEXPECTED;
    if (m_state->started.exchange(true))
        return E_UNEXPECTED;
    // An end that came first (a request that failed before the thread
    // that starts its dialog ran): the dialog is over before it began.
    if (m_state->ended) {
        m_state->finished.Signal();
        m_state->StartChanged(true);
        return S_OK;
    }
    m_state->done.Reset();
    std::shared_ptr<State> state = m_state;
    std::erase_if(t_started, [](const std::weak_ptr<State>& started) {
        std::shared_ptr<State> earlier = started.lock();
        return !earlier || earlier->ended;
    });
    t_started.push_back(m_state);
    ZELKGLUE_Dispatch([state] { state->Worker(); });
    // Before the wait, so that they belong to this dialog and not the next.
    Controllers();
    ShowCaption(GUIITEM_TITLE, nullptr, true);
    const QString okText = ZELKGLUE_GetText("DLG_CRED_OK");
    std::wstring okWide = okText.toStdWString();
    ShowCaption(GUIITEM_OKTITLE, okWide.c_str(), true);
    m_state->StartChanged(true);
    if (wait)
        m_state->done.Wait(-1);
    return S_OK;
}

HRESULT CCredUI::GuiEnd()
{
    if (m_state->ended.exchange(true))
        return E_UNEXPECTED;
    // Also a worker that a start racing with this end dispatched finds the end.
    m_state->wake.Signal();
    m_state->StartChanged(false);
    if (!m_state->started)
        return S_OK;
    if (m_main)
        OnMainView([](MainViewController* view) { view->updateStatus(QString()); });
    // The GUI thread and "kvc.ui" never wait for the worker: it may need them.
    if (!IsGuiThread() && !ZELKGLUE_GetDispatchQueue()->IsCurrent() && m_state->EndMustWait())
        m_state->finished.Wait(-1);
    return S_OK;
}

HRESULT CCredUI::GuiShow()
{
    Controllers();
    if (m_state->visible)
        return S_OK;
    // Queued behind a dialog that this thread has yet to end, the window
    // would come up only after this thread went on: nobody can answer.
    if (BehindOwnDialog()) {
        SECTRACE_WriteLn(nullptr, 2,
                         "a question of a dialog queued behind its own thread's open dialog cannot be shown; "
                         "no user answers");
        return E_ABORT;
    }
    m_state->showRequested = true;
    m_state->wake.Signal();
    if (!m_state->visible)
        m_state->visibleEvent.Wait(-1);
    return m_state->visible ? S_OK : E_ABORT;
}

HRESULT CCredUI::GuiUpdate(GUIITEM item, const wchar_t* text, unsigned long value)
{
    switch (item) {
    case GUIITEM_MESSAGE:
    case GUIITEM_LONGOPERATION:
    case GUIITEM_POPUP:
    case GUIITEM_POPUPERR:
    case GUIITEM_MESSAGEERR:
    case GUIITEM_OKTITLE:
    case GUIITEM_TITLE:
    case GUIITEM_ITEM:
    case GUIITEM_CERT:
        break;
    default:
        return E_INVALIDARG;
    }
    Controllers();
    switch (item) {
    case GUIITEM_MESSAGE:
    case GUIITEM_MESSAGEERR: {
        HRESULT hr = SetMessage(text);
        if (m_cred) {
            const bool warn = item == GUIITEM_MESSAGEERR;
            OnCredentialView([warn](CredentialViewController* view) { view->showWarnIcon(warn); });
        }
        return hr;
    }
    case GUIITEM_LONGOPERATION: {
        const QString status = ToQString(text);
        if (m_main)
            OnMainView([status](MainViewController* view) { view->updateStatus(status); });
        if (m_cred)
            OnCredentialView([status](CredentialViewController* view) { view->updateStatus(status); });
        return S_OK;
    }
    case GUIITEM_POPUP:
    case GUIITEM_POPUPERR: {
        const QString alert = ToQString(text);
        if (alert.isEmpty())
            return E_INVALIDARG;
        ShowAlert(item == GUIITEM_POPUP ? QMessageBox::Information : QMessageBox::Critical, alert);
        return S_OK;
    }
    case GUIITEM_OKTITLE:
    case GUIITEM_TITLE:
        ShowCaption(item, text, false);
        return S_OK;
    case GUIITEM_ITEM: {
        IGUIModelItem* model = nullptr;
        if (value)
            reinterpret_cast<IUnknown*>(value)->QueryInterface(IID_IGUIModelItem, reinterpret_cast<void**>(&model));
        IGUIModelItem* old;
        {
            std::lock_guard<std::mutex> lock(m_state->itemMutex);
            old = m_state->item;
            m_state->item = model;
        }
        if (old)
            old->Release();
        return S_OK;
    }
    case GUIITEM_CERT: {
        if (value == 0)
            return E_FAIL;
        IGUIModelCert* model = nullptr;
        reinterpret_cast<IUnknown*>(value)->QueryInterface(IID_IGUIModelCert, reinterpret_cast<void**>(&model));
        if (model == nullptr)
            return E_FAIL;
        QByteArray der = CertificateDer(model->GetCert());
        model->Release();
        if (der.isEmpty())
            return E_FAIL;
        PostToGui([der] { ShowCertificate(der); });
        return S_OK;
    }
    default:
        return E_INVALIDARG;
    }
}

void CCredUI::ShowCaption(GUIITEM item, const wchar_t* text, bool byStart)
{
    std::lock_guard<std::mutex> lock(m_captionMutex);
    bool& given = item == GUIITEM_TITLE ? m_titleGiven : m_okGiven;
    if (byStart && given)
        return;
    given = given || !byStart;
    if (m_cred == nullptr)
        return;
    // Posted under the lock, so the captions reach the window in this order.
    if (item == GUIITEM_OKTITLE) {
        const QString ok = ToQString(text);
        OnCredentialView([ok](CredentialViewController* view) { view->updateOKButtonText(ok); });
        return;
    }
    QString title = ZELKGLUE_GetText("DLG_CRED_TITLE");
    const QString suffix = ToQString(text);
    if (!suffix.isEmpty()) {
        const qsizetype at = title.lastIndexOf(QStringLiteral(" - "));
        if (at >= 0)
            title = title.left(at + 3) + suffix;
        else
            title += QStringLiteral(" - ") + suffix;
    }
    OnCredentialView([title](CredentialViewController* view) { view->updateTitleText(title); });
}

HRESULT CCredUI::GuiGetAskObject(ICredUIAsk** out, ICredUIAsk::ASK_PRESETS preset, const char* name)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    CComObject<CCredUIAsk>* field = nullptr;
    HRESULT hr = CComObject<CCredUIAsk>::CreateInstance(&field);
    if (FAILED(hr))
        return hr;
    field->AddRef();
    if (preset != 0)
        field->LoadPreset(preset, nullptr, 0);
    if (name)
        field->SetName(name);
    *out = field;
    return S_OK;
}

HRESULT CCredUI::GuiGetAskObjectW(ICredUIAsk** out, ICredUIAsk::ASK_PRESETS preset, const wchar_t* name)
{
    HRESULT hr = GuiGetAskObject(out, preset, nullptr);
    if (SUCCEEDED(hr) && name)
        (*out)->SetNameW(name);
    return hr;
}

HRESULT CCredUI::GuiAsk(const wchar_t* text, ICredUIAsk* first, ICredUIAsk* second, ICredUIAsk* third,
                        ICredUIAsk* fourth)
{
    ICredUIAsk* fields[kMaxFields];
    unsigned long count = 0;
    for (ICredUIAsk* field : {first, second, third, fourth})
        if (field)
            fields[count++] = field;
    return GuiAsk(text, count, fields, 0);
}

HRESULT CCredUI::GuiAsk(const wchar_t* text, unsigned long count, ICredUIAsk** fields, signed char)
{
    if (count > kMaxFields || (count > 0 && fields == nullptr))
        return E_INVALIDARG;
    for (unsigned long i = 0; i < count; ++i)
        if (fields[i] == nullptr)
            return E_INVALIDARG;
    // The prompt needs the GUI thread and a running worker on "kvc.ui". A
    // question before the start waits for it; one after the end is refused.
    if (IsGuiThread() || ZELKGLUE_GetDispatchQueue()->IsCurrent())
        return E_UNEXPECTED;
    if (!m_state->WaitForStart())
        return E_UNEXPECTED;
    if (ZELKGLUE_IsHeadless()) {
        if (!std::exchange(m_noUserTraced, true)) {
            if (m_verbName)
                SECTRACE_FormatLn(nullptr, 2, "headless: verb %s needs an answer from the user; no user answers",
                                  m_verbName);
            else
                SECTRACE_WriteLn(nullptr, 2,
                                 "headless: a question outside any verb needs an answer from the user; "
                                 "no user answers");
        }
        return E_ABORT;
    }
    if (FAILED(GuiShow()) || m_cred == nullptr)
        return E_ABORT;
    // The window stays while the question waits on it.
    WindowsHold hold;
    if (!hold.held())
        return E_ABORT;
    SetOpDesc(text);
    wchar_t* prompt = nullptr;
    GetMessage(&prompt, 1);
    const QString promptText = ToQString(prompt);
    sec_free(prompt);
    std::vector<ICredUIAsk*> list(fields, fields + count);
    return m_cred->ask(promptText, list) ? S_OK : E_ABORT;
}

HRESULT CCredUI::SetMessage(const wchar_t* text)
{
    return Keep(text, &m_message);
}

HRESULT CCredUI::GetMessage(wchar_t** out, signed char withDescription)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    if (!withDescription || String_IsEmpty(m_opDesc))
        return CopyOut(m_message, out);
    if (String_IsEmpty(m_message))
        return CopyOut(m_opDesc, out);
    std::wstring joined = std::wstring(m_message) + L"\n\n" + m_opDesc;
    return String_Copy(joined.c_str(), out);
}

HRESULT CCredUI::SetOpDesc(const wchar_t* text)
{
    return Keep(text, &m_opDesc);
}

HRESULT CCredUI::GetOpDesc(wchar_t** out)
{
    return CopyOut(m_opDesc, out);
}

}  // namespace kestrin::app
