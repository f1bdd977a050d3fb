// The application's host object ("zelk.nogui" and "zelk.gui" of module
// "zelkgui", one shared object). With widgets its loop is the GUI loop, which
// Quit or a stop signal ends; headless it is the wait for a stop signal.
#pragma once

#include <signal.h>

#include "zelk_gui.h"
#include "zelk_object.h"

namespace kestrin::app {

class CDesktopPSESVC : public ZELK::PSESVC::IGUI, public CSingletonFactoryImpl<CDesktopPSESVC>, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(CDesktopPSESVC)
    ZELK_INTMAP_ENTRY_IID(IID_IGUI, ZELK::PSESVC::IGUI)
    ZELK_END_INTMAP()

    // Takes the texts of bundle "zelkgui".
    CDesktopPSESVC();

    // The decimal real user id.
    HRESULT GetSessionId(char** id) override;
    // Headless: returns when SIGINT, SIGTERM or SIGHUP arrives (blocked in
    // every thread from the start of main), once it has removed the
    // service's own identities as Quit does. With widgets: runs the GUI loop
    // until Quit, which a stop signal also runs. A stop that asks the service
    // to give way leaves them to the one that follows. 0 after an orderly end.
    HRESULT Run(ZELK::PSESVC::IPSESVC* service) override;
    // Runs the verb with a new credential dialog, headless too (the dialog
    // then shows nothing and answers every question as cancelled);
    // 0x80004005 when no dialog can be made.
    HRESULT DoVerb(ZELK::PSESVC::IGUIVerb* verb) override;
};

// The signals that stop the application.
void StopSignals(sigset_t* set);

}  // namespace kestrin::app
