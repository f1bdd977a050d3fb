#include "zelk_escape.h"

#include <cstdint>

namespace {

void AppendHex(std::string& out, unsigned char byte)
{
    static const char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
}

// The length of the valid UTF-8 sequence at `at` (its code point in *cp), or
// 0 when the bytes there are not one: overlong forms, surrogates and values
// past U+10FFFF count as invalid.
size_t SequenceAt(std::string_view text, size_t at, uint32_t* cp)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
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
        value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *cp = value;
    return length;
}

}  // namespace

std::string ZELK_EscapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        const size_t length = SequenceAt(text, at, &cp);
        if (length == 0) {
            AppendHex(out, static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (cp == '\n')
            out += "\\n";
        else if (cp == '\r')
            out += "\\r";
        else if (cp == '\t')
            out += "\\t";
        else if (cp < 0x20 || cp == 0x7F)
            AppendHex(out, static_cast<unsigned char>(cp));
        else if (cp >= 0x80 && cp <= 0x9F)
            for (size_t i = 0; i < length; ++i)
                AppendHex(out, static_cast<unsigned char>(text[at + i]));
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}
