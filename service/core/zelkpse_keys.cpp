// The service PSE's key operations: signing and decryption by the token
// manager with the real PSE taking over a failure, and the private-key and
// certificate objects of a token by name.
#include <cstring>
#include <string>

#include "../tokens/token_manager.h"
#include "gss_connections.h"
#include "qev_attributes.h"
#include "qev_crypt.h"
#include "qev_results.h"
#include "zelk_hex.h"
#include "zelk_module.h"
#include "zelk_secattribute.h"
#include "zelk_trace.h"
#include "zelkpse.h"
#include "zelkpse_lists.h"

namespace ZELK::PSESVC {
namespace {

// Carries out signing, decryption and object lookup by token. Each public method asks the token
// manager first and turns to m_realPSE when that does not succeed; signing and decryption put the
// connection broker ahead of both when the attributes carry a connection. Decryption can find its
// token through getOwnCertificate when no attribute names one. getPrivateKey also accepts a
// certificate hash at the end of the token name, which verifyCertHash checks with the crypt table
// reached through s_crypt; a mismatch there is final and does not go on to the real PSE.
API_COMMON* s_crypt = nullptr;
CLoadAPI s_loadCrypt(nullptr, SEC_CRYPT_API, &s_crypt);

// A token name that carries the hash of the key's certificate:
// "toksw:mem://kestrin/<profile>\<40 hexadecimal digits>".
constexpr const char* HASHED_PREFIX = "toksw:mem://kestrin/";
constexpr size_t HASH_DIGITS = 40;

// The SHA-1 of the key's first certificate, DER-encoded.
HRESULT CertificateHash(TokenObjectPrivateKey* key, unsigned char hash[20])
{
    // Every failure in here is reported as E_CERT_HASHMISMATCH, so a key whose certificate cannot
    // be read or hashed is treated like one with the wrong certificate.
    TokenObjectCertificate* object = nullptr;
    unsigned long count = 1;
    HRESULT hr = key->getCertObjs(nullptr, &object, &count);
    if (FAILED(hr) || count == 0 || object == nullptr) {
        if (object)
            object->Release();
        return E_CERT_HASHMISMATCH;
    }
    Certificate* certificate = nullptr;
    hr = object->getCertPath(&certificate, nullptr, nullptr);
    // The object is released as soon as the certificate has been fetched, before the result is
    // tested, so both outcomes give it back. The certificate is likewise released right after
    // encoding, since only the DER bytes are needed from there on.
    object->Release();
    if (FAILED(hr) || certificate == nullptr) {
        if (certificate)
            certificate->Release();
        return E_CERT_HASHMISMATCH;
    }
    const SEC_TYPE_TABLE* type = SEC_TypeTable(fptr__common_types, SEC_TYPE_Certificate);
    AuxPtr<OctetString> der;
    hr = type && type->encode ? type->encode(certificate, &der) : E_FAIL;
    certificate->Release();
    const SEC_CRYPT_TABLE* crypt = ZELK_ApiCast<SEC_CRYPT_TABLE>(s_crypt);
    if (FAILED(hr) || !der || crypt == nullptr || crypt->hash_all == nullptr)
        return E_CERT_HASHMISMATCH;
    // The hash code travels in the value pointer itself.
    SECAttribute hashAttribute {
        SEC_ATTR_HASH, reinterpret_cast<void*>(static_cast<uintptr_t>(SEC_HASH_SHA1)), 0, 0, 0, nullptr, nullptr};
    // Goes in as the size of the buffer and comes back as the size of the hash; a result of
    // another length is refused below.
    uint64_t length = 20;
    hr = crypt->hash_all(&hashAttribute, der->data, der->length, hash, &length);
    return SUCCEEDED(hr) && length == 20 ? S_OK : E_CERT_HASHMISMATCH;
}

// 0 when the SHA-1 of the key's certificate is the hexadecimal value.
HRESULT verifyCertHash(TokenObjectPrivateKey* key, const char* hexHash)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "verifyCertHash");
    // The length is checked first, so the loop can read 2 * 20 characters without looking for the
    // terminator.
    if (key == nullptr || hexHash == nullptr || std::strlen(hexHash) != 2 * 20)
        return trace.result = E_CERT_HASHMISMATCH;
    unsigned char wanted[20];
    for (size_t i = 0; i < 20; ++i) {
        int high = ZELK_HexDigitValue(hexHash[2 * i]);
        int low = ZELK_HexDigitValue(hexHash[2 * i + 1]);
        if (high < 0 || low < 0)
            return trace.result = E_CERT_HASHMISMATCH;
        // Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31.
        wanted[i] = static_cast<unsigned char>(high * 16 + low);
    }
    unsigned char have[20];
    trace.result = CertificateHash(key, have);
    if (FAILED(trace.result))
        return trace.result;
    return trace.result = std::memcmp(have, wanted, 20) == 0 ? S_OK : E_CERT_HASHMISMATCH;
}

void TraceIssuerAndSerial(const IssuerAndSerial* value)
{
    // Leaves before any conversion when the trace level is off, as the text serves the trace
    // alone.
    if (value == nullptr || !SECTRACE_Check(nullptr, 5))
        return;
    auto* names = static_cast<const SEC_DNAME_TYPE_TABLE*>(SEC_TypeTable(fptr__common_types, SEC_TYPE_DName));
    char* issuer = nullptr;
    if (names && value->issuer && SUCCEEDED(names->to_text(value->issuer, &issuer)) && issuer)
        SECTRACE_FormatLnEx(nullptr, 5, 0, "Searching Issuer: %s", issuer);
    sec_free(issuer);
    std::string serial;
    if (value->serial) {
        // Two digits and the terminator; the zero padding keeps a byte of 10 as "0a", so the
        // digits of neighbouring bytes cannot run together ambiguously.
        char digits[3];
        for (uint64_t i = 0; i < value->serial->length; ++i) {
            std::snprintf(digits, sizeof digits, "%02x", value->serial->data[i]);
            serial += digits;
        }
    }
    SECTRACE_FormatLnEx(nullptr, 5, 0, "Searching Serial: %s", serial.c_str());
}

}  // namespace

HRESULT ZELKPSE::encryptDigest(const History* history, SECAttribute* attributes, const unsigned char* in,
                               unsigned long inLength, unsigned char* out, unsigned long* outLength)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::encryptDigest");
    const char* uri = SECAttributeArray_GetString(attributes, SEC_ATTR_TOKEN_URI);
    const char* keyId = SECAttributeArray_GetString(attributes, SEC_ATTR_KEY_ID);
    const AlgId* algorithm = SECAttributeArray_GetAlgId(attributes, SEC_ATTR_SIGNATURE_ALGORITHM);
    // The broker gets the first try when a connection is given. Its S_FALSE means the request goes
    // on to the token manager; any other result, success or failure, is final.
    if (SECAttributeArray_GetInteger(attributes, SEC_ATTR_CONNECTION) != 0) {
        AuxRefPtr<CGssConnections> broker;
        trace.result = CSingletonFactoryImpl<CGssConnections>::New(&broker);
        if (FAILED(trace.result))
            return trace.result;
        trace.result = broker->encryptDigest(attributes, in, inLength, out, outLength);
        if (trace.result != S_FALSE)
            return trace.result;
    }
    // Checked only after the broker, which can sign for a connection without a token name in the
    // attributes.
    if (uri == nullptr)
        return trace.result = E_FAIL;
    SECTRACE_FormatLnEx(nullptr, 4, 0, "Signing with token: %s and keyid: %s", uri, keyId ? keyId : "");
    AuxRefPtr<CTokenMgr> tokens;
    trace.result = CSingletonFactoryImpl<CTokenMgr>::New(&tokens);
    if (FAILED(trace.result))
        return trace.result;
    // A null keyId is handed on as null; the empty string above is for the trace line only.
    trace.result = tokens->Sign(uri, keyId, algorithm, true, in, inLength, out, outLength, attributes);
    if (SUCCEEDED(trace.result))
        return trace.result;
    // The result of needRealPSE is not used; the pointer loaded afterwards decides. Without a real
    // PSE the caller gets the token manager's error, which is still in trace.result.
    needRealPSE(true);
    PSE* real = m_realPSE.load();
    if (real == nullptr)
        return trace.result;
    return trace.result = real->encryptDigest(history, attributes, in, inLength, out, outLength);
}

HRESULT ZELKPSE::decryptKey(const History* history, SECAttribute* attributes, const unsigned char* in,
                            unsigned long inLength, unsigned char* out, unsigned long* outLength)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::decryptKey");
    // The same rule as in encryptDigest: only S_FALSE from the broker leads on to the tokens.
    if (SECAttributeArray_GetInteger(attributes, SEC_ATTR_CONNECTION) != 0) {
        AuxRefPtr<CGssConnections> broker;
        trace.result = CSingletonFactoryImpl<CGssConnections>::New(&broker);
        if (FAILED(trace.result))
            return trace.result;
        trace.result = broker->decryptKey(attributes, in, inLength, out, outLength);
        if (trace.result != S_FALSE)
            return trace.result;
    }
    const char* keyIdValue = nullptr;
    const char* uriValue = nullptr;
    const AlgId* algorithm = nullptr;
    const SEC_TYPE_TABLE* strings = SEC_TypeTable(fptr__common_types, SEC_TYPE_String);
    const SEC_TYPE_TABLE* algIds = SEC_TypeTable(fptr__common_types, SEC_TYPE_AlgId);
    const SEC_TYPE_TABLE* records = SEC_TypeTable(fptr__common_types, SEC_TYPE_IssuerAndSerial);
    // One pass collects the values. An entry counts when it has no type or exactly the expected
    // type table; others are skipped. If an identifier occurs more than once, the last accepted
    // entry wins.
    for (SECAttribute* entry = attributes; entry != nullptr; entry = entry->next) {
        switch (entry->id) {
        case SEC_ATTR_KEY_ID:
            if (entry->type == nullptr || entry->type == strings)
                keyIdValue = static_cast<const char*>(entry->value);
            break;
        case SEC_ATTR_DECRYPT_ALGORITHM:
            if (entry->type == nullptr || entry->type == algIds)
                algorithm = static_cast<const AlgId*>(entry->value);
            break;
        case SEC_ATTR_TOKEN_URI:
            if (entry->type == nullptr || entry->type == strings)
                uriValue = static_cast<const char*>(entry->value);
            break;
        case SEC_ATTR_ISSUER_AND_SERIAL:
            if (entry->type == nullptr || entry->type == records)
                TraceIssuerAndSerial(static_cast<const IssuerAndSerial*>(entry->value));
            break;
        default:
            break;
        }
    }
    // Copies: the own certificate that names them is freed before they are used.
    std::string uri = uriValue ? uriValue : "";
    std::string keyId = keyIdValue ? keyIdValue : "";
    // The flags keep a missing value apart from an empty one, which the strings alone cannot do.
    // Decrypt receives a null key id when none was given, and "" when an empty one was.
    bool hasUri = uriValue != nullptr;
    bool hasKeyId = keyIdValue != nullptr;
    // Without a token name, the attributes serve as the search for an own certificate, and the
    // first one found supplies the token. The return value is not consulted; the list itself shows
    // whether anything was found.
    if (!hasUri) {
        SET_OF_PersonalCertificateInfo* own = nullptr;
        getOwnCertificate(nullptr, attributes, &own);
        if (own != nullptr && own->element != nullptr && own->element->tokenName != nullptr) {
            uri = own->element->tokenName;
            hasUri = true;
            // The key id is replaced together with the token name, even if the attributes had one,
            // so that both come from the same info. An info without a key id clears it.
            hasKeyId = own->element->keyId != nullptr;
            keyId = hasKeyId ? own->element->keyId : "";
        }
        FreeList(SEC_TYPE_SET_OF_PersonalCertificateInfo, own);
    }
    if (!hasUri)
        return trace.result = E_PSE_NOTFOUND;
    SECTRACE_FormatLnEx(nullptr, 4, 0, "Decrypting with token: %s and keyid: %s", uri.c_str(), keyId.c_str());
    AuxRefPtr<CTokenMgr> tokens;
    trace.result = CSingletonFactoryImpl<CTokenMgr>::New(&tokens);
    if (FAILED(trace.result))
        return trace.result;
    trace.result = tokens->Decrypt(uri.c_str(), hasKeyId ? keyId.c_str() : nullptr, algorithm, in, inLength, out,
                                   outLength, attributes);
    if (SUCCEEDED(trace.result))
        return trace.result;
    // As in encryptDigest, the token manager's error stands when there is no real PSE. Otherwise
    // the real PSE gets the caller's original attributes, not the token name and key id worked out
    // here.
    needRealPSE(true);
    PSE* real = m_realPSE.load();
    if (real == nullptr)
        return trace.result;
    return trace.result = real->decryptKey(history, attributes, in, inLength, out, outLength);
}

// On success the caller receives the reference to the key and must release it. *out is null on
// every failure before the real PSE is asked.
HRESULT ZELKPSE::getPrivateKey(const char* tokenName, const char* keyId, TokenObjectPrivateKey** out)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::getPrivateKey");
    if (out == nullptr || tokenName == nullptr)
        return trace.result = E_INVALIDARG;
    *out = nullptr;
    std::string name = tokenName;
    std::string hash;
    size_t length = name.size();
    // The length test comes before the index, which would wrap around for a name shorter than 41
    // characters. With the 20-character prefix and the profile "abc", a full name has 20 + 3 + 1 +
    // 40 = 64 characters: the backslash is at 23, the hash starts at 24 and the name is cut to 23.
    if (name.rfind(HASHED_PREFIX, 0) == 0 && length > HASH_DIGITS + 1 && name[length - HASH_DIGITS - 1] == '\\') {
        hash = name.substr(length - HASH_DIGITS);
        name.resize(length - HASH_DIGITS - 1);
    }
    AuxRefPtr<CTokenMgr> tokens;
    AuxRefPtr<SecToken> token;
    if (SUCCEEDED(CSingletonFactoryImpl<CTokenMgr>::New(&tokens))
        && SUCCEEDED(tokens->GetTokenByName(name.c_str(), &token)) && token) {
        TokenObject* object = nullptr;
        // Asks for at most one object; on return the count tells whether one was found.
        unsigned long count = 1;
        HRESULT hr = token->getObjects(&object, &count, TOKEN_OBJECT_PRIVATE_KEY, keyId, nullptr);
        if (SUCCEEDED(hr) && count != 0 && object != nullptr) {
            // The cast relies on the object kind requested in the call above.
            auto* key = static_cast<TokenObjectPrivateKey*>(object);
            if (!hash.empty()) {
                trace.result = verifyCertHash(key, hash.c_str());
                if (FAILED(trace.result)) {
                    SECTRACE_FormatLnEx(nullptr, 2, 0,
                                        "Access to token '%s' rejected,\nbecause certificate has been updated and "
                                        "client still uses the old certificate",
                                        name.c_str());
                    // The key has not been handed out yet, so its reference is given back here.
                    // Returning at once keeps the real PSE from answering for a key whose
                    // certificate has changed.
                    key->Release();
                    return trace.result;
                }
            }
            *out = key;
            return trace.result = S_OK;
        }
        if (object)
            object->Release();
    }
    // Reached when the token manager, the token or the object is not available. Here, unlike in
    // signing, a failure of needRealPSE is what the caller gets, as the earlier errors were not
    // kept.
    trace.result = needRealPSE(false);
    PSE* real = m_realPSE.load();
    if (FAILED(trace.result) || real == nullptr)
        return trace.result;
    return trace.result = real->getPrivateKey(name.c_str(), keyId, out);
}

// Follows the same path as getPrivateKey, with the label as a further search value and the token
// name used unchanged, without splitting off a hash. The caller owns the returned reference.
HRESULT ZELKPSE::getCertificate(const char* tokenName, const char* keyId, const char* label,
                                TokenObjectCertificate** out)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::getCertificate");
    if (out == nullptr || tokenName == nullptr)
        return trace.result = E_INVALIDARG;
    *out = nullptr;
    AuxRefPtr<CTokenMgr> tokens;
    AuxRefPtr<SecToken> token;
    if (SUCCEEDED(CSingletonFactoryImpl<CTokenMgr>::New(&tokens))
        && SUCCEEDED(tokens->GetTokenByName(tokenName, &token)) && token) {
        TokenObject* object = nullptr;
        unsigned long count = 1;
        HRESULT hr = token->getObjects(&object, &count, TOKEN_OBJECT_CERTIFICATE, keyId, label);
        if (SUCCEEDED(hr) && count != 0 && object != nullptr) {
            *out = static_cast<TokenObjectCertificate*>(object);
            return trace.result = S_OK;
        }
        // An object that came back with a failure or a count of zero is still released before the
        // real PSE is tried.
        if (object)
            object->Release();
    }
    trace.result = needRealPSE(false);
    PSE* real = m_realPSE.load();
    if (FAILED(trace.result) || real == nullptr)
        return trace.result;
    return trace.result = real->getCertificate(tokenName, keyId, label, out);
}

}  // namespace ZELK::PSESVC
