// Server-session keys and the key operations of a connection: temporary key
// pairs that the connections of one application to one server share for a
// while, signatures of the user's own key cached for them, and the signing
// and decryption the handshake asks for.
#include <string_view>

#include "../model/model_certs.h"
#include "../model/model_clients.h"
#include "../model/model_tempkeys.h"
#include "../tokens/token_manager.h"
#include "gss_connections.h"
#include "qev_results.h"
#include "zelk_ptr.h"
#include "zelk_secattribute.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

// Serves the handshake's key requests on a connection by choosing between two keys.
// SEC_ATTR_TEMP_KEY in the attribute list selects the temporary key held by the connection record;
// without it, signing uses the user's selected certificate through the token manager. A signature
// made that way is stored in the temporary key together with its certificate, and
// getOwnCertificate and encryptDigest_withSelectedKey look there first. The selected path needs a
// certificate chosen beforehand, which getOwnCertificate does when none is selected yet.
constexpr HRESULT E_GSS_NOCREDENTIAL = ZELK_RC(0xA010001F);
// The lowest lifetime of a temporary key, in seconds.
constexpr uint32_t kMinTempKeyLifetime = 900;

}  // namespace

// Works in two steps: an expired key is retired first, then a key is asked for with the lifetime
// that TempKeyAttributes decides. Without `in` or `out` only the first step runs and the answer is
// S_FALSE.
HRESULT CGssConnections::DoGssActionGetTempKey(CModelApplicationConnection* record, SECAttribute* in, SECAttribute* out)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "CGssConnections::DoGssActionGetTempKey");
    {
        // The inner block drops this reference to the old key before a key is asked for below.
        AuxRefPtr<CModelApplicationTempKey> key;
        CModelApplicationTempKeys::GetKey(record, nullptr, nullptr, &key);
        if (key && key->IsExpired()) {
            // Cached signatures belong to the expired key and go with it. The use is given back
            // before the record lets go of the key, so the lookup below does not find it on the
            // record.
            key->ClearSignatureCache();
            key->DecrementUsageCount();
            record->SetTempKey(nullptr);
        }
    }
    if (in == nullptr || out == nullptr)
        return trace.result = S_FALSE;

    // Both variables must live until GetKey returns, because the list handed to it may begin with
    // `front`, whose value points to `lifetime`.
    SECAttribute front {};
    uint32_t lifetime = 0;
    SECAttribute* list = TempKeyAttributes(record, in, front, lifetime);
    CModelApplicationTempKeys::GetKey(record, list, out, nullptr);
    return trace.result = S_OK;
}

// Decides the lifetime in a fixed order: a token URI of "eom:" forces 0, then a nonzero request is
// taken as it is, even below 900, and last comes the policy. The returned list is either `in`
// itself or `front` linked before it, so it is valid only as long as the caller's `front` and
// `lifetime`.
SECAttribute* CGssConnections::TempKeyAttributes(CModelApplicationConnection* connection, SECAttribute* in,
                                                 SECAttribute& front, uint32_t& lifetime)
{
    const auto requested = static_cast<uint32_t>(SECAttributeArray_GetInteger(in, SEC_ATTR_TEMP_KEY_LIFETIME));
    if (std::string_view(connection->GetTokenURI()) == "eom:") {
        lifetime = 0;
    } else if (requested != 0) {
        lifetime = requested;
    } else {
        ZELK_PTR(ZELK_IPolicy) configuration;
        connection->GetPolicy(nullptr, &configuration);
        // The policy value is in minutes: 60 gives 3600 seconds, while 10 gives 600 and is raised
        // to 900. No policy counts as 0 and also ends at 900.
        const uint32_t minutes = configuration ? configuration->GetDWORD("ServerSessionKeyTTL") : 0;
        lifetime = minutes * 60u;
        if (lifetime < kMinTempKeyLifetime)
            lifetime = kMinTempKeyLifetime;
    }
    // Equal values need no extra node: a nonzero request that was accepted, or "eom:" with a
    // request of 0. A request of 600 on "eom:" differs from 0, so a node with 0 goes in front of
    // it.
    if (lifetime == requested)
        return in;
    // The caller's list stays as it is: the lifetime decided here goes in
    // front, where the key finds it first.
    front = SECAttribute {};
    front.id = SEC_ATTR_TEMP_KEY_LIFETIME;
    // Points to the caller's variable, which is why `lifetime` is a reference parameter and not a
    // local.
    front.value = &lifetime;
    front.type = SEC_TypeTable(fptr__common_types, SEC_TYPE_int);
    front.next = in;
    return &front;
}

// A certificate kept with the temporary key wins over the record's own list, so the certificate
// shown matches the cached signatures. An unknown connection gives S_FALSE, which SUCCEEDED
// accepts, so callers have to compare the result itself.
HRESULT CGssConnections::getOwnCertificate(SECAttribute* in, SET_OF_PersonalCertificateInfo** out)
{
    AuxRefPtr<CModelApplicationConnection> record;
    if (FAILED(GssFindConnection(in, &record)))
        return S_FALSE;
    AuxRefPtr<CModelApplicationTempKey> key;
    record->GetTempKey(&key);
    AuxPtr<PersonalCertificateInfo> certificate;
    if (key)
        key->GetPCI(&certificate);
    if (certificate) {
        const SEC_TYPE_TABLE* list = SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_PersonalCertificateInfo);
        const SEC_TYPE_TABLE* type = SEC_TypeTable(fptr__common_types, SEC_TYPE_PersonalCertificateInfo);
        if (out == nullptr || list == nullptr || type == nullptr)
            return E_FAIL;
        void* node = nullptr;
        if (FAILED(list->new_node(&node)) || node == nullptr)
            return E_OUTOFMEMORY;
        void* copy = nullptr;
        // The set gets a copy of its own and does not depend on the `certificate` holder of this
        // call.
        if (FAILED(type->copy(certificate, &copy))) {
            // Nothing else refers to the new node yet, so it is freed here; `*out` is left
            // untouched on this path.
            list->free(node);
            return E_OUTOFMEMORY;
        }
        static_cast<SET_OF_PersonalCertificateInfo*>(node)->element = static_cast<PersonalCertificateInfo*>(copy);
        *out = static_cast<SET_OF_PersonalCertificateInfo*>(node);
        return S_OK;
    }
    record->GetPCI(out, in);
    AuxPtr<PersonalCertificateInfo> selected;
    record->GetSelectedPCI(&selected);
    // Only the first certificate of the list is selected, and only if there was no selection, so
    // an earlier choice is kept.
    if (!selected && out != nullptr && *out != nullptr && (*out)->element != nullptr)
        record->SetSelectedPCI((*out)->element);
    return S_OK;
}

HRESULT CGssConnections::encryptDigest(SECAttribute* in, const unsigned char* data, unsigned long length,
                                       unsigned char* out, unsigned long* outLength)
{
    AuxRefPtr<CModelApplicationConnection> record;
    if (FAILED(GssFindConnection(in, &record)))
        return E_GSS_NOCREDENTIAL;
    // The presence of the attribute decides; its value is not read here.
    if (SECAttributeArray_FindAttribute(in, SEC_ATTR_TEMP_KEY) != nullptr)
        return encryptDigest_withTempKey(record, in, data, length, out, outLength);
    return encryptDigest_withSelectedKey(record, in, data, length, out, outLength);
}

HRESULT CGssConnections::encryptDigest_withTempKey(CModelApplicationConnection* record, SECAttribute* in,
                                                   const unsigned char* data, unsigned long length, unsigned char* out,
                                                   unsigned long* outLength)
{
    AuxRefPtr<CModelApplicationTempKey> key;
    record->GetTempKey(&key);
    // No fallback to the user's key: the caller asked for the temporary key by name.
    if (!key)
        return E_GSS_NOCREDENTIAL;
    const bool eom = std::string_view(record->GetTokenURI()) == "eom:";
    return key->encryptDigest(in, eom, data, length, out, outLength);
}

// Tries the cache of the temporary key before the token, so a connection sharing that key can
// reuse a signature over the same data. Without a temporary key the token signs and nothing is
// cached.
HRESULT CGssConnections::encryptDigest_withSelectedKey(CModelApplicationConnection* record, SECAttribute* in,
                                                       const unsigned char* data, unsigned long length,
                                                       unsigned char* out, unsigned long* outLength)
{
    AuxRefPtr<CModelApplicationTempKey> key;
    record->GetTempKey(&key);
    if (key) {
        HRESULT cached = key->GetCachedSignature(data, length, out, outLength);
        if (cached == S_OK) {
            SECTRACE_WriteLn(nullptr, 3, "the same session key has already been signed -> using a cached signature");
            return S_OK;
        }
        // A short buffer ends the call here instead of going on to the token. Any other result
        // except S_OK counts as a miss.
        if (cached == E_COMMON_BUFFERTOOSMALL)
            return cached;
    }
    AuxPtr<PersonalCertificateInfo> selected;
    record->GetSelectedPCI(&selected);
    if (!selected)
        return E_GSS_NOCREDENTIAL;
    AuxRefPtr<CTokenMgr> tokens;
    HRESULT hr = CSingletonFactoryImpl<CTokenMgr>::New(&tokens);
    if (FAILED(hr))
        return hr;
    hr =
        tokens->Sign(selected->tokenName, selected->keyId, SECAttributeArray_GetAlgId(in, SEC_ATTR_SIGNATURE_ALGORITHM),
                     true, data, length, out, outLength, in);
    if (SUCCEEDED(hr) && key) {
        hr = key->SetCachedSignature(data, length, out, *outLength);
        AuxPtr<PersonalCertificateInfo> held;
        key->GetPCI(&held);
        // The first certificate stays with the key; later signatures do not replace it.
        if (!held)
            key->SetPCI(selected);
    }
    return hr;
}

// S_FALSE means that nothing was decrypted and `out` was not written; it passes a SUCCEEDED test,
// so callers must tell it from S_OK.
HRESULT CGssConnections::decryptKey(SECAttribute* in, const unsigned char* data, unsigned long length,
                                    unsigned char* out, unsigned long* outLength)
{
    AuxRefPtr<CModelApplicationConnection> record;
    if (FAILED(GssFindConnection(in, &record)))
        return E_GSS_NOCREDENTIAL;
    if (SECAttributeArray_FindAttribute(in, SEC_ATTR_TEMP_KEY) != nullptr)
        return decryptKey_withTempKey(record, in, data, length, out, outLength);
    // The connection's own key: the service PSE decrypts with the token.
    return S_FALSE;
}

HRESULT CGssConnections::decryptKey_withTempKey(CModelApplicationConnection* record, SECAttribute* in,
                                                const unsigned char* data, unsigned long length, unsigned char* out,
                                                unsigned long* outLength)
{
    AuxRefPtr<CModelApplicationTempKey> key;
    record->GetTempKey(&key);
    // An error and not S_FALSE, since S_FALSE would send the caller on to the token's key.
    if (!key)
        return E_GSS_NOCREDENTIAL;
    return key->decryptKey(in, data, length, out, outLength);
}

}  // namespace ZELK::PSESVC
