#include "terminal_text.h"

#include <cstdint>

namespace kestrin::keystore {
namespace {

// The length of the valid UTF-8 sequence at `at` with its code point, or 0.
size_t Utf8Sequence(std::string_view text, size_t at, uint32_t* codePoint)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1Fu;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0Fu;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return length;
}

void AppendHex(std::string* out, const char* prefix, unsigned value, int digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    *out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        *out += kDigits[(value >> shift) & 15];
}

}  // namespace

std::string TerminalText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t codePoint = 0;
        const size_t length = Utf8Sequence(text, at, &codePoint);
        if (length == 0) {
            AppendHex(&out, "\\x", static_cast<unsigned char>(text[at]), 2);
            ++at;
            continue;
        }
        if (codePoint == '\n')
            out += "\\n";
        else if (codePoint == '\r')
            out += "\\r";
        else if (codePoint == '\t')
            out += "\\t";
        else if (codePoint == '\\')
            out += "\\\\";
        else if (codePoint < 0x20 || codePoint == 0x7F)
            AppendHex(&out, "\\x", codePoint, 2);
        else if (codePoint >= 0x80 && codePoint <= 0x9F)
            AppendHex(&out, "\\u", codePoint, 4);
        else
            out.append(text, at, length);
        at += length;
    }
    return out;
}

}  // namespace kestrin::keystore
