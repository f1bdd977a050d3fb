#include "host.h"

#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

#include "appdelegate.h"
#include "creddlg.h"
#include "glue.h"
#include "queues.h"
#include "runningline.h"
#include "selectiondlg.h"
#include "settingsfile.h"
#include "windows.h"
#include "zelk_class.h"
#include "zelk_psesvc.h"
#include "zelk_ptr.h"
#include "zelk_running_service.h"
#include "zelk_strings.h"
#include "zelk_trace.h"

namespace kestrin::app {
namespace {

CZELK_CLASS s_nogui("zelkgui", "zelk.nogui", &CSingletonFactoryImpl<CDesktopPSESVC>::New);
CZELK_CLASS s_gui("zelkgui", "zelk.gui", &CSingletonFactoryImpl<CDesktopPSESVC>::New);

// The stop signal taken; one that asks this service to give way is noted,
// for Quit's clean-up.
int WaitForStopSignal()
{
    sigset_t set;
    StopSignals(&set);
    siginfo_t info {};
    int signal = -1;
    while ((signal = sigwaitinfo(&set, &info)) < 0) {
    }
    if (ZELK_StopGivesWay(info))
        ZELKGLUE_GiveWay();
    return signal;
}

// While the GUI loop runs: the service, for a stop from within the loop.
ZELK::PSESVC::IPSESVC* s_service = nullptr;
QtMessageHandler s_qtMessages = nullptr;

// Whether the GUI's connection to its display broke: its server ended (a
// logout), or dropped the connection.
bool DisplayEnded()
{
    const auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr && x11->connection() != nullptr && xcb_connection_has_error(x11->connection()) != 0;
}

// Qt ends the process at once (exit(1)) right after it warns that the
// connection to the X server broke, with the service's requests under way.
// Before that, on the GUI thread, the service stops as a stop signal stops
// it: the quit sequence (without the GUI), then the service's stop, which
// answers what its clients asked; then the process ends with the status of
// an orderly stop. The loop cannot go on, so this never returns to Qt.
void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    s_qtMessages(type, context, message);
    if (type == QtDebugMsg || type == QtInfoMsg || s_service == nullptr || !IsGuiThread() || !DisplayEnded())
        return;
    ZELK::PSESVC::IPSESVC* service = std::exchange(s_service, nullptr);
    SECTRACE_WriteLn(nullptr, 2, "KestrinClient: the display ended, quitting");
    QuitWithoutDisplay();
    const HRESULT stopped = service->StopInOrder();
    ZELKGLUE_Finalize();
    std::fflush(nullptr);
    _exit(SUCCEEDED(stopped) ? 0 : 1);
}

HRESULT RunGui(ZELK::PSESVC::IPSESVC* service)
{
    BeginGuiLoop();
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    // Said on standard error at the start; a desktop shows it as well.
    ShowUnreadableSettings(UnreadableSettings());

    // The stop signals are blocked in every thread; this one takes them and
    // asks the GUI thread to quit.
    std::atomic<bool> loopEnded {false};
    std::thread stopper([&loopEnded] {
        int signal = WaitForStopSignal();
        if (loopEnded)
            return;
        SECTRACE_FormatLn(nullptr, 2, "KestrinClient: signal %d, quitting", signal);
        PostToGui([] { Quit(false); });
    });

    s_service = service;
    s_qtMessages = qInstallMessageHandler(&OnQtMessage);
    int status = QApplication::exec();
    qInstallMessageHandler(s_qtMessages);
    s_service = nullptr;
    loopEnded = true;
    EndGuiLoop();
    pthread_kill(stopper.native_handle(), SIGHUP);
    stopper.join();
    DestroyWindows();
    return status == 0 ? S_OK : E_FAIL;
}

}  // namespace

void StopSignals(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
}

CDesktopPSESVC::CDesktopPSESVC()
{
    ZELKGLUE_LoadResources();
    ZELKGLUE_GetDispatchQueue();
}

HRESULT CDesktopPSESVC::GetSessionId(char** id)
{
    if (id == nullptr)
        return E_POINTER;
    char text[24];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(getuid()));
    return String_Copy(text, id);
}

HRESULT CDesktopPSESVC::Run(ZELK::PSESVC::IPSESVC* service)
{
    if (!ZELKGLUE_IsHeadless() && qobject_cast<QApplication*>(QCoreApplication::instance()))
        return RunGui(service);
    SayServiceRuns();
    int signal = WaitForStopSignal();
    SECTRACE_FormatLn(nullptr, 2, "KestrinClient: signal %d, stopping", signal);
    // A stop in order removes what the service enrolled, as Quit does.
    ZELKGLUE_CleanupKeyChain();
    return S_OK;
}

HRESULT CDesktopPSESVC::DoVerb(ZELK::PSESVC::IGUIVerb* verb)
{
    if (verb == nullptr)
        return E_INVALIDARG;
    ZELK::PSESVC::ICredUI* dialog = nullptr;
    ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog));
    if (dialog == nullptr)
        return E_FAIL;
    if (auto* own = dynamic_cast<CCredUI*>(dialog))
        own->SetVerbName(verb->GetVerbName());
    dialog->GuiStart(ZELK::PSESVC::ICredUI::GUIMODE_DEFAULT, false);
    // A selection the verb makes on this thread names it as well.
    RunningVerb running(verb->GetVerbName());
    HRESULT hr = verb->DoVerb(dialog);
    dialog->GuiEnd();
    dialog->Release();
    return hr;
}

}  // namespace kestrin::app
