// Text from outside (names in certificates and files, paths from the
// environment) made safe to show: it never moves a terminal's cursor, breaks
// a line, turns the text that follows around or hides a character. The
// desktop's rows and the terminal's lines (the key-store tool's, a refused
// start's) escape alike, each with its own choices below.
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
    // A double quote as "\"", for text shown between double quotes, so that
    // the text cannot close them.
    bool quote = false;
};

// The format characters (general category Cf: bidirectional controls, zero
// widths, invisible operators, tags) and the line and paragraph separators
// (Zl, Zp) of Unicode 14.0, as Python 3.11's unicodedata lists them; the
// escaper's test walks every code point against Python's verdict.
struct CodePointRange {
    uint32_t first;
    uint32_t last;
};
inline constexpr CodePointRange kFormatAndSeparatorRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

constexpr bool IsFormatOrSeparator(uint32_t cp)
{
    for (const CodePointRange& range : kFormatAndSeparatorRanges)
        if (cp >= range.first && cp <= range.last)
            return true;
    return false;
}

inline void AppendHexEscape(std::string& out, const char* prefix, uint32_t value, int digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 15];
}

// Line feed, carriage return and tab as "\n", "\r" and "\t", every other
// control character (C0, DEL, C1) and every byte that is not part of valid
// UTF-8 as "\xNN" (upper-case hex), a format character or separator as
// "\u202E" (beyond U+FFFF as "\U000E0001"), with the choices of `escapes`;
// the rest unchanged.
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
        else if (cp == '"' && escapes.quote)
            out += "\\\"";
        else if (cp < 0x20 || cp == 0x7F)
            AppendHexEscape(out, "\\x", cp, 2);
        else if (cp >= 0x80 && cp <= 0x9F && escapes.c1AsCodePoint)
            AppendHexEscape(out, "\\u", cp, 4);
        else if (cp >= 0x80 && cp <= 0x9F)
            for (size_t i = 0; i < length; ++i)
                AppendHexEscape(out, "\\x", static_cast<unsigned char>(text[at + i]), 2);
        else if (IsFormatOrSeparator(cp) && cp <= 0xFFFF)
            AppendHexEscape(out, "\\u", cp, 4);
        else if (IsFormatOrSeparator(cp))
            AppendHexEscape(out, "\\U", cp, 8);
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

// Text on a line of a terminal: every C0 control, DEL, C1 control, format
// character (such as U+202E, which turns the text after it around, or the
// zero widths), line or paragraph separator, backslash and byte that is not
// part of valid UTF-8 escaped ("\n", "\t", "\r", "\\", "\x1B" for a control
// or a stray byte, "\u009B" for a C1 control, "\u202E" and "\U000E0001" for
// the others): one line without terminal controls or hidden characters, and
// two texts never print alike.
inline std::string TerminalText(std::string_view text)
{
    return EscapeControls(text, {.backslash = true, .c1AsCodePoint = true});
}

// As TerminalText, with a double quote as "\"" too: the text as it stands
// between the double quotes of a label or a file name, which it cannot close.
inline std::string TextInQuotes(std::string_view text)
{
    return EscapeControls(text, {.backslash = true, .c1AsCodePoint = true, .quote = true});
}

}  // namespace kestrin::runtime
