/*
 * Turns text into a form fit for display, with the actual escaping done by EscapeControls. A
 * distinguished name first has its hex escapes of control characters turned back into raw bytes,
 * so that they come out in the same notation as other text.
 */
#include "zelk_escape.h"

#include "qev_values.h"
#include "zelk_escape_controls.h"
#include "zelk_hex.h"
#include "zelk_holders.h"

std::string ZELK_EscapeControls(std::string_view text)
{
    return kestrin::runtime::EscapeControls(text);
}

std::string ZELK_ShownDName(const DName* name)
{
    const auto* names = static_cast<const SEC_DNAME_TYPE_TABLE*>(SEC_TypeTable(fptr__common_types, SEC_TYPE_DName));
    AuxPtr<char> text;
    if (name == nullptr || names == nullptr || FAILED(names->to_text(name, &text)) || text == nullptr)
        return std::string();
    const std::string_view written(text);
    std::string unescaped;
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] != '\\' || i + 1 == written.size()) {
            unescaped += written[i];
            continue;
        }
        const int high = ZELK_HexDigitValue(written[i + 1]);
        const int low = high < 0 || i + 2 == written.size() ? -1 : ZELK_HexDigitValue(written[i + 2]);
        const int value = low < 0 ? -1 : high * 16 + low;
        // For "\0A" high is 0 and low is 10, so the value is 10: a raw line feed is stored, which
        // EscapeControls then writes as "\n". An escape such as "\C3" is above the range and stays
        // as written.
        if (value >= 0 && (value < 0x20 || value == 0x7F)) {
            unescaped += static_cast<char>(value);
            i += 2;
        } else {
            // Any other escape (a special character, an escaped backslash)
            // stays as the name text has it.
            unescaped += written[i];
            // Copying both characters at once keeps an escaped backslash followed by "0A" from
            // being read as a line feed.
            unescaped += written[i + 1];
            ++i;
        }
    }
    return kestrin::runtime::EscapeControls(unescaped);
}
