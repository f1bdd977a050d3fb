#include "zelk_refusal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "zelk_class.h"
#include "zelk_start_refusal.h"

void ZELK_SayStartRefusal(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char line[1100];
    std::snprintf(line, sizeof line, "%s: %s", program_invocation_short_name, text);
    std::fprintf(stderr, "%s\n", line);
    IStartRefusal* desktop = nullptr;
    if (SUCCEEDED(
            ZELK_CreateObject("zelkgui", "zelk.startrefusal", IID_IStartRefusal, reinterpret_cast<void**>(&desktop)))
        && desktop) {
        desktop->Refused(line);
        desktop->Release();
    }
}
