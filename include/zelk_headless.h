// When KestrinClient runs without windows: asked for with "--headless", or
// started where no display is named. The program decides its own start by
// it, and a refused second start tells by it how the running one is stopped.
#pragma once

#include <cstring>

inline constexpr char ZELK_HEADLESS_OPTION[] = "--headless";

inline bool ZELK_IsHeadlessOption(const char* argument)
{
    return argument != nullptr && std::strcmp(argument, ZELK_HEADLESS_OPTION) == 0;
}

// Whether the environment that `getenv` reads names a display to open.
template <class Getenv>
bool ZELK_NamesDisplay(Getenv&& getenv)
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}
