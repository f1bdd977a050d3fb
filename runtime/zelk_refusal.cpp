#include "zelk_refusal.h"

#include <poll.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "zelk_class.h"
#include "zelk_escape_controls.h"
#include "zelk_format.h"
#include "zelk_start_refusal.h"
#include "zelk_syslog.h"
#include "zelk_trace.h"

std::string ZELK_PrintStartRefusal(const char* format, va_list args)
{
    char* text = kestrin::runtime::FormatAlloc(format, args, std::malloc);
    // The formats are the program's own; what fills them (paths, names from
    // the user and group databases, the key store's messages) is not, and is
    // escaped as the key-store tool escapes the same messages.
    const std::string line = std::string(program_invocation_short_name) + ": "
                             + kestrin::runtime::TerminalText(text != nullptr ? text : format);
    std::free(text);
    std::fprintf(stderr, "%s\n", line.c_str());
    return line;
}

namespace {

enum class Kind { kRefused, kBeaten, kAbandoned };

// The desktop application's side of a start, with a reference; null where
// the program has none.
IStartRefusal* Desktop()
{
    IStartRefusal* desktop = nullptr;
    if (FAILED(
            ZELK_CreateObject("zelkgui", "zelk.startrefusal", IID_IStartRefusal, reinterpret_cast<void**>(&desktop))))
        return nullptr;
    return desktop;
}

// The trace keeps the line too: a service that root starts for the single
// user may have no one reading its standard error.
void Tell(const char* line, Kind kind)
{
    SECTRACE_WriteLn(nullptr, 1, line);
    if (kind == Kind::kAbandoned)
        return;
    if (IStartRefusal* desktop = Desktop()) {
        if (kind == Kind::kBeaten)
            desktop->Beaten(line);
        else
            desktop->Refused(line);
        desktop->Release();
    }
}

thread_local bool t_toLog = false;

void Say(const char* format, va_list args, Kind kind)
{
    const std::string line = ZELK_PrintStartRefusal(format, args);
    if (t_toLog) {
        SECTRACE_WriteLn(nullptr, 1, line.c_str());
        ZELK_SyslogNoWait(LOG_USER | LOG_ERR, line.c_str());
        return;
    }
    Tell(line.c_str(), kind);
}

}  // namespace

namespace {

// What the desktop application's answer to `ask` is; false without one.
bool DesktopSays(HRESULT (IStartRefusal::*ask)())
{
    IStartRefusal* desktop = Desktop();
    if (desktop == nullptr)
        return false;
    const bool says = (desktop->*ask)() == S_OK;
    desktop->Release();
    return says;
}

}  // namespace

bool ZELK_StartGivesWay()
{
    return DesktopSays(&IStartRefusal::GivesWay);
}

bool ZELK_StartTakesOver()
{
    return DesktopSays(&IStartRefusal::TakesOver);
}

HRESULT ZELK_AwaitEndOfStop(int process, const char* line, int patienceMs)
{
    if (IStartRefusal* desktop = Desktop()) {
        const HRESULT waited = desktop->AwaitEnd(process, line, patienceMs);
        desktop->Release();
        // Without windows the wait is this one.
        if (waited == S_OK || waited == S_FALSE || waited == E_ABORT)
            return waited;
    }
    pollfd ended {process, POLLIN, 0};
    const int moment = std::min(patienceMs, ZELK_STOP_MOMENT_MS);
    if (poll(&ended, 1, moment) > 0)
        return S_OK;
    std::fprintf(stderr, "%s\n", line);
    return poll(&ended, 1, patienceMs - moment) > 0 ? S_OK : S_FALSE;
}

ZELK_RefusalsToLog::ZELK_RefusalsToLog() : m_before(std::exchange(t_toLog, true)) {}

ZELK_RefusalsToLog::~ZELK_RefusalsToLog()
{
    t_toLog = m_before;
}

void ZELK_SayStartRefusal(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Say(format, args, Kind::kRefused);
    va_end(args);
}

void ZELK_SayStartBeaten(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Say(format, args, Kind::kBeaten);
    va_end(args);
}

void ZELK_SayStartAbandoned(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Say(format, args, Kind::kAbandoned);
    va_end(args);
}
