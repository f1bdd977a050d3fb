// Text from outside (names in certificates and files, paths from the
// environment) made safe to show: it never moves a terminal's cursor nor
// breaks a line. The desktop's rows and the key-store tool escape alike,
// each with its own choices below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelk_utf.h"

namespace kestrin::runtime {

struct ControlEscapes {
    // A backslash as "\\", so that no two texts show alike.
    bool backslash = false;
    // A C1 control as "\u009B" rather than as its UTF-8 bytes ("\xC2\x9B").
    bool c1AsCodePoint = false;
};

inline void AppendHexEscape(std::string& out, const char* prefix, uint32_t value, int digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 15];
}

// Line feed, carriage return and tab as "\n", "\r" and "\t", every other
// control character (C0, DEL, C1) and every byte that is not part of valid
// UTF-8 as "\xNN" (upper-case hex), with the choices of `escapes`; the rest
// unchanged.
inline std::string EscapeControls(std::string_view text, ControlEscapes escapes = {})
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        bool valid = false;
        const size_t length = DecodeUtf8(text, at, &cp, &valid);
        if (!valid) {
            AppendHexEscape(out, "\\x", static_cast<unsigned char>(text[at]), 2);
            ++at;
            continue;
        }
        if (cp == '\n')
            out += "\\n";
        else if (cp == '\r')
            out += "\\r";
        else if (cp == '\t')
            out += "\\t";
        else if (cp == '\\' && escapes.backslash)
            out += "\\\\";
        else if (cp < 0x20 || cp == 0x7F)
            AppendHexEscape(out, "\\x", cp, 2);
        else if (cp >= 0x80 && cp <= 0x9F && escapes.c1AsCodePoint)
            AppendHexEscape(out, "\\u", cp, 4);
        else if (cp >= 0x80 && cp <= 0x9F)
            for (size_t i = 0; i < length; ++i)
                AppendHexEscape(out, "\\x", static_cast<unsigned char>(text[at + i]), 2);
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

}  // namespace kestrin::runtime
