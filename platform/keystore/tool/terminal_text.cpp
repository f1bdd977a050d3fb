#include "terminal_text.h"

#include <cstdint>

#include "zelk_utf.h"

namespace kestrin::keystore {
namespace {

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
        bool valid = false;
        const size_t length = kestrin::runtime::DecodeUtf8(text, at, &codePoint, &valid);
        if (!valid) {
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
