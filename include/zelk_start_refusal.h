// Where the service's modules hand the one line that says why the start was
// refused. Standard error carries it to a terminal; the desktop application
// ("zelk.startrefusal" of module "zelkgui") also shows it in a message box,
// since a program started from a desktop menu has no terminal.
#pragma once

#include "zelk_guid.h"
#include "zelk_unknown.h"

ZELK_DEFINE_GUID(IID_IStartRefusal, 0x5D2A7C41, 0x9E03, 0x4B6F, 0x8C, 0x15, 0x3A, 0xE7, 0x60, 0xB2, 0x94, 0xD8);

// Set in the environment of a KestrinClient that a client program starts
// because it found no service: a start that another start beat then ends
// without a box, since nobody asked for it.
constexpr char kZelkClientStartVariable[] = "KESTRIN_CLIENT_START";

class IStartRefusal : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IStartRefusal; }

    // `line`: the text as standard error got it, without the line break.
    virtual HRESULT Refused(const char* line) = 0;
    // The same for a start refused because a service already runs: shown
    // like any refusal, unless a client program made this start (S_FALSE).
    virtual HRESULT Beaten(const char* line) = 0;
    // S_OK when this start gives way to a start with windows: a client
    // program made it, and it runs without windows; S_FALSE otherwise.
    virtual HRESULT GivesWay() = 0;
    // S_OK when this start has windows, and a service that gives way stops
    // for it; S_FALSE otherwise.
    virtual HRESULT TakesOver() = 0;
    // Waits until `process` (a pidfd of a service asked to stop for this
    // start) has ended, at most `patienceMs`; a desktop shows `line` (as
    // standard error got it) in a box while that takes longer than a moment.
    // S_OK: it ended; S_FALSE: not within the patience; E_ABORT: the user
    // closed the box; E_NOTIMPL: no desktop, the caller waits itself.
    virtual HRESULT AwaitEnd(int process, const char* line, int patienceMs) = 0;
};
