// The service PSE's own certificates: the tokens' certificate infos through
// the filter (or, for the signature layer, those of the token it logs in),
// then the real PSE's; the certificate search over the trust store and the
// tokens' certificates; the certificate info list.
#include <cstring>
#include <string>

#include "../model/model_clients.h"
#include "../tokens/token_manager.h"
#include "../tokens/trust.h"
#include "dialog_texts.h"
#include "gss_connections.h"
#include "qev_attributes.h"
#include "qev_results.h"
#include "zelk_resloader.h"
#include "zelk_secattribute.h"
#include "zelk_trace.h"
#include "zelk_utf.h"
#include "zelkpse.h"
#include "zelkpse_lists.h"

namespace ZELK::PSESVC {
namespace {

// A cancellation can arrive under either code; SignatureLayerCertificates turns both into
// E_PSE_CANCELLED.
bool IsCancel(HRESULT hr)
{
    return hr == ZELK_RC(0x80000007) || hr == CREDUI_E_CANCELLED;
}

// Decodes UTF-8 one character at a time. NULL gives an empty text, and each invalid sequence
// becomes U+FFFD so that the rest stays readable.
std::wstring Wide(const char* text)
{
    std::wstring out;
    if (text == nullptr)
        return out;
    size_t length = std::strlen(text);
    size_t i = 0;
    while (i < length) {
        uint32_t c = 0;
        bool valid = false;
        size_t used = kestrin::runtime::DecodeUtf8(text + i, &c, &valid);
        // Without progress the loop would never end.
        if (used == 0)
            break;
        out += valid ? static_cast<wchar_t>(c) : L'\uFFFD';
        i += used;
    }
    return out;
}

std::wstring ResourceText(IResourceManager* resources, const char* key, const wchar_t* fallback)
{
    const wchar_t* text = resources ? resources->GetW(key) : nullptr;
    // An empty resource text counts as a missing one, so the dialog does not show a blank label.
    return text && *text ? text : fallback;
}

// The question before a new authentication for a signature. A page in the
// browser is named by its address; a client program by its own name and
// process id, which the socket told, then the address it gave, if any.
HRESULT AskForSignature(ICredUI* dialog, CModelClient* client)
{
    AuxRefPtr<IResourceManager> resources;
    DialogTexts(&resources);
    const char* name = client->GetProcessNameA();
    // A client without a name is treated as a program, so only the exact browser name leads to the
    // website wording.
    const bool program = name == nullptr || std::strcmp(name, kBrowserClient) != 0;
    std::wstring text = program ? ResourceText(resources, "DLG_CRED_PERFORM_SIGNATURE_PROGRAM",
                                               L"The following program wants to perform a digital signature:")
                                : ResourceText(resources, "DLG_CRED_PERFORM_SIGNATURE",
                                               L"The following website wants to perform a digital signature:");
    text += L"\n\n";
    const char* url = client->GetURL();
    if (program) {
        // For a program "Tool" with process id 42 and address "x" this gives "Tool (process 42)"
        // with "x" on the next line. A browser page skips this block and shows its address alone.
        text += Wide(name) + L" (process " + std::to_wstring(client->GetGetProcessID()) + L")";
        if (url != nullptr && *url != 0)
            text += L"\n";
    }
    text += Wide(url);
    const char* description = client->GetDescription();
    if (description != nullptr && *description != 0) {
        text += L"\n\n";
        text += Wide(description);
    }
    dialog->GuiUpdate(ICredUI::GUIITEM_TITLE,
                      ResourceText(resources, "DLG_CRED_DIGITAL_SIGNATURE", L"Digital Signature").c_str(), 0);
    dialog->GuiUpdate(ICredUI::GUIITEM_OKTITLE, ResourceText(resources, "DLG_CRED_SIGN", L"Sign").c_str(), 0);
    return dialog->GuiAsk(text.c_str(), nullptr, nullptr, nullptr, nullptr);
}

bool IsSignatureLayer(const char* caller)
{
    // Accepts "MZT" itself or anything below it: "MZT.a" matches, "MZTX" does not.
    return caller != nullptr && (std::strcmp(caller, "MZT") == 0 || std::strncmp(caller, "MZT.", 4) == 0);
}

}  // namespace

bool ZELKPSE::InTokenFilter(const char* uri) const
{
    size_t count = m_tokenFilter.Count();
    // An empty filter admits every token, even one without a URI. Once SetFilterPolicy has added
    // "NONE", only a URI equal to an entry passes, which shuts out the tokens with other URIs.
    if (count == 0)
        return true;
    for (size_t i = 0; i < count; ++i) {
        const char* entry = m_tokenFilter.Get(i);
        if (entry != nullptr && uri != nullptr && std::strcmp(entry, uri) == 0)
            return true;
    }
    return false;
}

HRESULT ZELKPSE::getOwnCertificate(const History* history, SECAttribute* filter, SET_OF_PersonalCertificateInfo** out)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::getOwnCertificate");
    if (out == nullptr)
        return trace.result = E_INVALIDARG;
    // The outcome is not needed here: the tokens' certificates can be listed without a real PSE,
    // and m_realPSE is looked at again before the last step. Quiet, so that a mere listing does
    // not ask the user for a password.
    needRealPSE(true);
    if (SECAttributeArray_GetInteger(filter, SEC_ATTR_CONNECTION) != 0) {
        AuxRefPtr<CGssConnections> broker;
        trace.result = CSingletonFactoryImpl<CGssConnections>::New(&broker);
        if (FAILED(trace.result))
            return trace.result;
        trace.result = broker->getOwnCertificate(filter, out);
        // S_FALSE from the broker means that the normal search goes on; any other result, failures
        // included, is final.
        if (trace.result != S_FALSE)
            return trace.result;
    }
    bool signatureLayer = IsSignatureLayer(SECAttributeArray_GetString(filter, SEC_ATTR_CALLER));
    const char* uri = SECAttributeArray_GetString(filter, SEC_ATTR_TOKEN_URI);

    AuxRefPtr<CTokenMgr> tokens;
    trace.result = CSingletonFactoryImpl<CTokenMgr>::New(&tokens);
    if (FAILED(trace.result))
        return trace.result;
    SET_OF_PersonalCertificateInfo* collected = nullptr;
    // For the signature layer a "toksw:" URI already names its token. The listing is skipped,
    // collected stays NULL, and SignatureLayerCertificates finds the token by that URI.
    if (!(signatureLayer && uri != nullptr && std::strncmp(uri, "toksw:", 6) == 0))
        tokens->GetPCI(&collected, filter);

    SET_OF_PersonalCertificateInfo** cursor = ListTail(out);
    if (signatureLayer) {
        bool decided = false;
        trace.result = SignatureLayerCertificates(filter, collected, cursor, decided);
        // Undecided means that no token was chosen, or that the token manager could not be had;
        // the result is then dropped and the ordinary listing below runs.
        if (decided) {
            FreeList(SEC_TYPE_SET_OF_PersonalCertificateInfo, collected);
            return trace.result;
        }
    }
    for (SET_OF_PersonalCertificateInfo* node = collected; node != nullptr; node = node->next) {
        PersonalCertificateInfo* info = node->element;
        if (info == nullptr || !InTokenFilter(info->tokenName) || !sec_store_test_own_Certificate(info, filter))
            continue;
        SECTRACE_FormatLnEx(nullptr, 4, 0, "Using token URI: [%s]", info->tokenName ? info->tokenName : "");
        if (FAILED(AppendInfo(cursor, info)))
            break;
    }
    FreeList(SEC_TYPE_SET_OF_PersonalCertificateInfo, collected);
    PSE* real = m_realPSE.load();
    // A missing real PSE is no error: the call succeeds with what the tokens gave, which may be
    // nothing.
    if (real == nullptr)
        return trace.result = S_OK;
    return trace.result = real->getOwnCertificate(history, filter, cursor);
}

// Chooses one token, has the user log in to it or confirm again, and appends that token's infos at
// cursor. The choice depends on the request: without subject and URI the first token that policy
// offers and that can be opened, with an empty collection the one named by the URI, otherwise the
// token of the first collected info that passes the filter. While decided is false the caller
// ignores the result and lists certificates as usual; once it is true the result is the caller's
// answer.
HRESULT ZELKPSE::SignatureLayerCertificates(SECAttribute* filter, SET_OF_PersonalCertificateInfo* collected,
                                            SET_OF_PersonalCertificateInfo** cursor, bool& decided)
{
    decided = false;
    bool reauth = SECAttributeArray_FindAttribute(filter, SEC_ATTR_REAUTHENTICATE) != nullptr;
    const DName* subject = SECAttributeArray_GetDName(filter, SEC_ATTR_SUBJECT_NAME);
    const char* uri = SECAttributeArray_GetString(filter, SEC_ATTR_TOKEN_URI);
    AuxRefPtr<CModelClient> client;
    CModelClients::GetActiveClient(&client);
    AuxRefPtr<ICredUI> dialog;
    if (client)
        client->GetCredUi(&dialog);

    AuxRefPtr<CTokenMgr> tokens;
    HRESULT hr = CSingletonFactoryImpl<CTokenMgr>::New(&tokens);
    if (FAILED(hr))
        return hr;
    AuxRefPtr<CToken> token;
    if (subject == nullptr && uri == nullptr) {
        SET_OF_String* uris = nullptr;
        tokens->GetTokenURIsByPolicy(nullptr, nullptr, &uris);
        for (SET_OF_String* node = uris; node != nullptr && !token; node = node->next)
            if (node->element != nullptr && FAILED(tokens->GetTokenByName(node->element, &token)))
                token.Free();
        FreeList(SEC_TYPE_SET_OF_String, uris);
        if (!token) {
            // Nothing was asked for by name and no token is there, so the error must reach the
            // caller instead of an ordinary listing.
            decided = true;
            return E_PSE_NOTOKEN;
        }
    } else if (collected == nullptr) {
        // With only a subject and nothing collected there is no URI to go by. The token stays
        // empty and the decision is left to the caller.
        if (uri != nullptr && FAILED(tokens->GetTokenByName(uri, &token)))
            token.Free();
    } else {
        for (SET_OF_PersonalCertificateInfo* node = collected; node != nullptr && !token; node = node->next) {
            PersonalCertificateInfo* info = node->element;
            if (info == nullptr || info->tokenName == nullptr || !sec_store_test_own_Certificate(info, filter))
                continue;
            if (FAILED(tokens->GetTokenByName(info->tokenName, &token)))
                token.Free();
        }
    }
    if (!token)
        return S_OK;

    // From here on every outcome is final, a cancellation too: falling back to the ordinary
    // listing would pass over the user's answer.
    decided = true;
    IGUIVerb_Reason reason = reauth ? IGUIVerb_Reason_Reauth : IGUIVerb_Reason_Login;
    HRESULT answer = S_OK;
    if (!dialog) {
        // Without a client dialog the token is left to carry out the verb on its own, and no
        // signature question is put from here.
        answer = token->DoVerbByReason(reason);
    } else {
        token->UiUpdateProfile(dialog);
        if (reauth) {
            // The client cannot be NULL here, since the dialog was obtained from it.
            answer = AskForSignature(dialog, client);
            if (IsCancel(answer))
                return E_PSE_CANCELLED;
            // Only a confirmation lets the signature go on: a question that
            // could not be asked (a dialog not started or already ended) was
            // never answered.
            if (FAILED(answer))
                return answer;
        }
        AuxRefPtr<IGUIVerb> verb;
        token->GetVerbByReason(reason, &verb);
        // A token may have no verb for the reason; the answer then stays as it was and its infos
        // are fetched directly.
        if (verb)
            answer = verb->DoVerb(dialog);
    }
    if (IsCancel(answer))
        return E_PSE_CANCELLED;
    return token->GetPCI(cursor);
}

HRESULT ZELKPSE::searchCertificate(SECAttribute* filter, SET_OF_Certificate** out)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::searchCertificate");
    if (out == nullptr)
        return trace.result = E_INVALIDARG;
    needRealPSE(true);
    const DName* issuer = nullptr;
    const DName* subject = nullptr;
    const OctetString* serial = nullptr;
    const SEC_TYPE_TABLE* names = SEC_TypeTable(fptr__common_types, SEC_TYPE_DName);
    const SEC_TYPE_TABLE* octets = SEC_TypeTable(fptr__common_types, SEC_TYPE_OctetString);
    // Sorts out the criteria that are tested here: issuer, subject and serial number. Both subject
    // attributes feed the same criterion, so the later one in the filter replaces the earlier.
    for (SECAttribute* entry = filter; entry != nullptr; entry = entry->next) {
        switch (entry->id) {
        case SEC_ATTR_ISSUER:
            issuer = SECAttributeArray_GetDName(entry, entry->id);
            break;
        case SEC_ATTR_SUBJECT:
        case SEC_ATTR_SUBJECT_NAME:
            subject = SECAttributeArray_GetDName(entry, entry->id);
            break;
        case SEC_ATTR_SERIAL:
            // A value without a type is taken as an octet string. One of another type is not,
            // because its memory would be misread through this pointer.
            serial = static_cast<const OctetString*>(entry->type == nullptr || entry->type == octets ? entry->value
                                                                                                     : nullptr);
            break;
        default:
            // Continues the for loop and so skips the mark below: attributes not handled here stay
            // unanswered for the real PSE.
            continue;
        }
        // The real PSE does not evaluate it again.
        entry->answered = 1;
    }
    // A criterion that was not given matches anything, while one that was given never matches a
    // missing field.
    auto same = [](const SEC_TYPE_TABLE* table, const void* wanted, const void* have) {
        return wanted == nullptr || (have != nullptr && table != nullptr && table->compare(wanted, have) == 0);
    };
    // Names with the same encoding are equal without the library decoding them.
    auto sameName = [&](const DName* wanted, const DName* have) {
        if (wanted != nullptr && have != nullptr && wanted->length == have->length
            && (wanted->length == 0 || std::memcmp(wanted->der, have->der, wanted->length) == 0))
            return true;
        return same(names, wanted, have);
    };
    // All criteria given must hold together. With none given, every certificate passes.
    auto matches = [&](Certificate* certificate) {
        return certificate != nullptr && sameName(subject, certificate->getSubject())
               && sameName(issuer, certificate->getIssuer()) && same(octets, serial, certificate->getSerialNumber());
    };

    SET_OF_Certificate** cursor = ListTail(out);
    AuxRefPtr<CTrust> trust;
    // If the trust store cannot be had, the search goes on with the remaining sources instead of
    // failing; the token manager below is treated alike.
    if (SUCCEEDED(CSingletonFactoryImpl<CTrust>::New(&trust))) {
        SET_OF_Certificate* trusted = nullptr;
        trust->getAllTrustedCerts(&trusted);
        for (SET_OF_Certificate* node = trusted; node != nullptr; node = node->next)
            if (matches(node->element))
                AppendCertificate(cursor, node->element);
        FreeList(SEC_TYPE_SET_OF_Certificate, trusted);
    }
    AuxRefPtr<CTokenMgr> tokens;
    if (SUCCEEDED(CSingletonFactoryImpl<CTokenMgr>::New(&tokens))) {
        SET_OF_PersonalCertificateInfo* infos = nullptr;
        // No filter is passed, because the criteria are tested here and must also reach the chain
        // certificates.
        tokens->GetPCI(&infos, nullptr);
        for (SET_OF_PersonalCertificateInfo* node = infos; node != nullptr; node = node->next) {
            PersonalCertificateInfo* info = node->element;
            if (info == nullptr)
                continue;
            if (matches(info->certificate))
                AppendCertificate(cursor, info->certificate);
            // The certificates on the path are candidates too, so an issuer's certificate is found
            // even if it exists only in a token's chain.
            for (SEQUENCE_OF_Certificate* chain = info->path; chain != nullptr; chain = chain->next)
                if (matches(chain->element))
                    AppendCertificate(cursor, chain->element);
        }
        FreeList(SEC_TYPE_SET_OF_PersonalCertificateInfo, infos);
    }
    PSE* real = m_realPSE.load();
    if (real == nullptr)
        return trace.result = S_OK;
    // The real PSE appends to the same list, and its result becomes that of the whole search,
    // whatever was found before.
    return trace.result = real->searchCertificate(filter, cursor);
}

HRESULT ZELKPSE::getCertInfoList(SET_OF_PersonalCertificateInfo** out)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::getCertInfoList");
    if (out == nullptr)
        return trace.result = E_INVALIDARG;
    needRealPSE(true);
    AuxRefPtr<CTokenMgr> tokens;
    trace.result = CSingletonFactoryImpl<CTokenMgr>::New(&tokens);
    if (FAILED(trace.result))
        return trace.result;
    // Lists the tokens' infos unfiltered: unlike getOwnCertificate, neither the token filter nor
    // attributes are applied, and the real PSE's own certificates are not added.
    tokens->GetPCI(ListTail(out), nullptr);
    return trace.result = S_OK;
}

}  // namespace ZELK::PSESVC
