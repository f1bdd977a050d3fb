#include "zelk_escape.h"

#include <cstdint>

#include "zelk_utf.h"

namespace {

void AppendHex(std::string& out, unsigned char byte)
{
    static const char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
}

}  // namespace

std::string ZELK_EscapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        bool valid = false;
        const size_t length = kestrin::runtime::DecodeUtf8(text, at, &cp, &valid);
        if (!valid) {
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
