#include "runningline.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "zelk_escape.h"
#include "zelk_foreground.h"
#include "zelk_running_service.h"

namespace kestrin::app {

void SayServiceRuns()
{
    if (!isatty(STDOUT_FILENO))
        return;
    const std::string path = ZELK_ListeningSocketPath();
    // A job started with "&" is not reached by Ctrl+C.
    std::printf("KestrinClient: the Kestrin service runs for this user on %s; stop it with %s\"kill %d\"\n",
                path.empty() ? "its socket" : ZELK_EscapeControls(path).c_str(),
                ZELK_InForegroundOfTerminal(getpid()) ? "Ctrl+C or " : "", static_cast<int>(getpid()));
    std::fflush(stdout);
}

}  // namespace kestrin::app
