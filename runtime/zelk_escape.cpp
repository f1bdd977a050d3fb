#include "zelk_escape.h"

#include "zelk_escape_controls.h"

std::string ZELK_EscapeControls(std::string_view text)
{
    return kestrin::runtime::EscapeControls(text);
}
