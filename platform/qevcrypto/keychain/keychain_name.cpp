/*
 * Turns slot names into a selection of identities and bytes into hexadecimal text. ParseSlotName
 * resets its result to all identities first, and narrows it to one SHA-1 only after every digit
 * has been read. HexLower writes the digits in the lower case.
 */
#include "keychain_name.h"

#include "zelk_hex.h"

namespace kestrin::qevcrypto::keychain {
namespace {

// Folds only text, and only ASCII letters, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i])
            return false;
    }
    return true;
}

}  // namespace

HRESULT ParseSlotName(std::string_view name, SlotName* out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = SlotName {};
    if (name.size() > kMaxSlotName || name.find('\0') != std::string_view::npos || !name.starts_with(kSlotPrefix)
        || name == kNoTokenName) {
        return E_INVALIDARG;
    }
    std::string_view rest = name.substr(kSlotPrefix.size());
    constexpr std::string_view kCert = "cert=";
    // The slot prefix itself is case-sensitive, but "CERT=" counts as "cert=".
    if (!StartsWithNoCase(rest, kCert))
        return S_OK;
    std::string_view hex = rest.substr(kCert.size());
    if (hex.size() != 2 * out->sha1.size())
        return E_INVALIDARG;
    // Filled apart from out, so a bad digit late in the name leaves no partial hash there.
    SlotName parsed;
    for (size_t i = 0; i < parsed.sha1.size(); ++i) {
        int hi = ZELK_HexDigitValue(hex[2 * i]);
        int lo = ZELK_HexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return E_INVALIDARG;
        // Digits '4' and 'f' give 4 << 4 | 15, which is 0x4f.
        parsed.sha1[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    parsed.all = false;
    *out = parsed;
    return S_OK;
}

std::string HexLower(const uint8_t* bytes, size_t length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
}

}  // namespace kestrin::qevcrypto::keychain
