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
    // Look-alikes as "\u0301" (see IsLookAlike): a name decomposed or with a
    // letter of another script in it never shows as the one it imitates.
    bool lookAlikes = false;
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

// The blocks of combining diacritical marks: the same letter composed
// ("\u00E9") or decomposed ("e\u0301") shows alike.
inline constexpr CodePointRange kCombiningMarkRanges[] = {
    {0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF}, {0xFE20, 0xFE2F},
};

// Latin letters: ASCII's, Latin-1's and the Latin Extended blocks'.
inline constexpr CodePointRange kLatinRanges[] = {
    {'A', 'Z'},       {'a', 'z'},       {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x024F},
    {0x1E00, 0x1EFF}, {0x2C60, 0x2C7F}, {0xA720, 0xA7FF}, {0xAB30, 0xAB6F},
};

// Letters of other scripts and forms of letters that pass for Latin ones
// among them: IPA and modifier letters, Greek, Cyrillic, Armenian, Georgian,
// Cherokee, phonetic small capitals, Coptic, letterlike symbols (a Kelvin
// sign "K"), full-width forms and mathematical letters.
inline constexpr CodePointRange kLatinLookAlikeRanges[] = {
    {0x0250, 0x02FF}, {0x0370, 0x058F}, {0x10A0, 0x10FF}, {0x13A0, 0x13FF},   {0x1C80, 0x1C8F},
    {0x1D00, 0x1DBF}, {0x1F00, 0x1FFF}, {0x2100, 0x214F}, {0x2C80, 0x2CFF},   {0x2DE0, 0x2DFF},
    {0xA640, 0xA69F}, {0xAB70, 0xABBF}, {0xFF00, 0xFFEF}, {0x1D400, 0x1D7FF},
};

constexpr bool InRanges(uint32_t cp, const auto& ranges)
{
    for (const CodePointRange& range : ranges)
        if (cp >= range.first && cp <= range.last)
            return true;
    return false;
}

// A character that shows like another text: a combining mark anywhere, and
// in a text with a Latin letter (`latin`) a letter of another script or a
// form of a letter (a Cyrillic "\u0430" among Latin letters reads "a").
// A name wholly in another script, and symbols ("\u20AC"), show as they are.
constexpr bool IsLookAlike(uint32_t cp, bool latin)
{
    return InRanges(cp, kCombiningMarkRanges) || (latin && InRanges(cp, kLatinLookAlikeRanges));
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
// a look-alike as well with `escapes.lookAlikes`; the rest unchanged.
inline std::string EscapeControls(std::string_view text, ControlEscapes escapes = {})
{
    std::string out;
    out.reserve(text.size());
    bool latin = false;
    for (size_t at = 0; escapes.lookAlikes && !latin && at < text.size();) {
        uint32_t cp = 0;
        bool valid = false;
        at += DecodeUtf8(text, at, &cp, &valid);
        latin = valid && InRanges(cp, kLatinRanges);
    }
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
        else if ((IsFormatOrSeparator(cp) || (escapes.lookAlikes && IsLookAlike(cp, latin))) && cp <= 0xFFFF)
            AppendHexEscape(out, "\\u", cp, 4);
        else if (IsFormatOrSeparator(cp) || (escapes.lookAlikes && IsLookAlike(cp, latin)))
            AppendHexEscape(out, "\\U", cp, 8);
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

// Text on a line of a terminal: every C0 control, DEL, C1 control, format
// character (such as U+202E, which turns the text after it around, or the
// zero widths), line or paragraph separator, look-alike (a combining mark,
// a letter of another script among Latin ones), backslash and byte
// that is not part of valid UTF-8 escaped ("\n", "\t", "\r", "\\", "\x1B"
// for a control or a stray byte, "\u009B" for a C1 control, "\u202E" and
// "\U000E0001" for the others): one line without terminal controls or hidden
// characters; two texts that differ in such a character, in composition or
// in a letter of another script among Latin ones never print alike. Texts
// written wholly in a script with letters like Latin ones (a Cyrillic
// "\u0430\u0435" and a Latin "ae") and symbols like ASCII ones (a minus
// sign and a hyphen) show as they are.
inline std::string TerminalText(std::string_view text)
{
    return EscapeControls(text, {.backslash = true, .c1AsCodePoint = true, .lookAlikes = true});
}

// As TerminalText, with a double quote as "\"" too: the text as it stands
// between the double quotes of a label or a file name, which it cannot close.
inline std::string TextInQuotes(std::string_view text)
{
    return EscapeControls(text, {.backslash = true, .c1AsCodePoint = true, .quote = true, .lookAlikes = true});
}

}  // namespace kestrin::runtime
