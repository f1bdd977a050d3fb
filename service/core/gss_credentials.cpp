// The credential of a connection: a Kerberos ticket, an X.509 credential
// chosen among the candidates (by the user when several qualify) and logged
// in, or encryption-only, in the order the connection's mode gives.
#include <openssl/crypto.h>

#include <string>

#include "../model/model_certs.h"
#include "../model/model_clients.h"
#include "../model/model_tempkeys.h"
#include "../tokens/kerberos_util.h"
#include "../tokens/token_kerberos.h"
#include "../tokens/token_manager.h"
#include "dialog_texts.h"
#include "gss_connections.h"
#include "model_filter_certs.h"
#include "qev_results.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_gui_model.h"
#include "zelk_ptr.h"
#include "zelk_resloader.h"
#include "zelk_secattribute.h"
#include "zelk_stringset.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

// Means that a token was found and logged in but gave no certificate. Masked as in IsCancel it is
// 0x8000001F, so it does not count as a cancel, and DoGssActionGetCredentials ends with S_OK.
constexpr HRESULT E_GSS_NOCREDENTIAL = ZELK_RC(0xA010001F);

unsigned PolicyNumber(ZELK_IPolicy* policy, const char* name)
{
    return policy != nullptr ? policy->GetDWORD(name) : 0;
}

const char* YesNo(bool flag)
{
    return flag ? "yes" : "no";
}

// The mask keeps the failure bit and the low 16 bits, so the facility does not matter: 0xA1E00019
// becomes 0x80000019 and matches. E_ABORT is 0x80004004, has another code and needs its own test.
// Success values lack the top bit and do not match.
bool IsCancel(HRESULT hr)
{
    return hr == E_ABORT || (static_cast<uint32_t>(hr) & 0x8000FFFFu) == 0x80000019u;
}

// A Kerberos value, wiped before it is freed: the session key is a secret.
struct KerberosValue {
    // Owned by this struct and filled through its address. The struct must not be copied, as both
    // copies would free the same value.
    OctetString* value = nullptr;
    ~KerberosValue()
    {
        if (value == nullptr)
            return;
        // OPENSSL_cleanse instead of memset, because a compiler may drop a memset on memory that
        // is about to be freed.
        if (value->data != nullptr)
            OPENSSL_cleanse(value->data, static_cast<size_t>(value->length));
        if (const SEC_TYPE_TABLE* table = SEC_TypeTable(fptr__common_types, SEC_TYPE_OctetString))
            table->free(value);
    }
};

std::wstring ResourceText(IResourceManager* resources, const char* key, const wchar_t* fallback)
{
    const wchar_t* text = resources != nullptr ? resources->GetW(key) : nullptr;
    // A missing manager, a missing key and an empty text all lead to the fallback. The result is a
    // copy and does not depend on the manager's lifetime.
    return text != nullptr && *text != L'\0' ? text : fallback;
}

// The user's choice among several candidates: 0 and the element, the
// dialog's failure, or 0x80004005 when the dialog confirmed no element.
HRESULT SelectCandidate(IGUIModelContainer* candidates, IUnknown** selected)
{
    ZELK_PTR(IGUIModelContainer) alternative;
    // The result is not checked: the alternative list is an extra for the dialog, and the
    // selection goes on without it.
    ZELK_CreateObject("zelk", "zelk.model.localcerts.only", IID_IGUIModelContainer,
                      reinterpret_cast<void**>(&alternative));
    IUnknown* object = nullptr;
    HRESULT hr = ZELK_CreateObject("zelkgui", "zelk.dlgselection", IID_IUnknown, reinterpret_cast<void**>(&object));
    // A success without an object is reported as E_FAIL, so the caller can't mistake it for a
    // choice.
    if (FAILED(hr) || object == nullptr) {
        SECTRACE_FormatLn(nullptr, 2, "The selection dialog can not be created: %8x", static_cast<unsigned>(hr));
        return FAILED(hr) ? hr : E_FAIL;
    }
    ZELK_PTR(ISelectionUI) dialog;
    hr = object->QueryInterface(IID_ISelectionUI, reinterpret_cast<void**>(&dialog));
    // Released before the result is checked, so the first reference is given back on both paths;
    // the dialog pointer holds its own.
    object->Release();
    if (FAILED(hr))
        return hr;
    AuxRefPtr<IResourceManager> resources;
    // May fail, for example while the resource loader is unbound; resources then stays empty and
    // the built-in English texts are shown.
    DialogTexts(&resources);
    const std::wstring caption = ResourceText(resources, "CAP_SELECT_AUTH_CERT", L"Select a certificate");
    const std::wstring text =
        ResourceText(resources, "SELECT_AUTH_CERT_DONT_STORE", L"Select the certificate for this connection:");
    const std::wstring none =
        ResourceText(resources, "SELECT_AUTH_CERT_NOT_AVAILABLE", L"No certificate is available.");
    hr = dialog->GuiSelectEx(caption.c_str(), text.c_str(), none.c_str(), candidates, alternative, selected);
    // The element decides, whatever the dialog returned. The caller must therefore pass a pointer
    // that is NULL, since nothing here clears it.
    if (*selected != nullptr)
        return S_OK;
    // A confirmation without an element chose nothing: no candidate.
    return FAILED(hr) ? hr : E_FAIL;
}

// The own certificate of a chosen element: the element itself, or the first
// own certificate of a token row.
HRESULT OwnCertOf(IUnknown* element, IGUIModelOwnCert** out)
{
    *out = nullptr;
    if (SUCCEEDED(element->QueryInterface(IID_IGUIModelOwnCert, reinterpret_cast<void**>(out))) && *out != nullptr)
        return S_OK;
    ZELK_PTR(IGUIModelToken) token;
    // The pointer decides below, not the result of GetOwnCert, so a token row without an own
    // certificate gives E_FAIL.
    if (SUCCEEDED(element->QueryInterface(IID_IGUIModelToken, reinterpret_cast<void**>(&token))) && token)
        token->GetOwnCert(0, out);
    return *out != nullptr ? S_OK : E_FAIL;
}

}  // namespace

// Tries the mechanisms that both sides accept, one after the other, and stops at the first
// success. Encryption-only comes last, and a user's cancel is reported only if nothing else
// worked.
HRESULT CGssConnections::DoGssActionGetCredentials(CModelApplicationConnection* record, SECAttribute* in,
                                                   SECAttribute* out)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "CGssConnections::DoGssActionGetCredentials");
    ZELK_PTR(ZELK_IPolicy) configuration;
    record->GetPolicy(nullptr, &configuration);
    // X.509 goes first in one case only: mode 1 without the Kerberos-first setting. Modes 0 and 2,
    // and a missing configuration that reads as 0, put Kerberos first.
    const bool kerberosFirst =
        PolicyNumber(configuration, "GVXModeSmartTryKerberosFirst") != 0 || PolicyNumber(configuration, "GVXMode") != 1;
    // What the server accepts is read from out: the caller puts the attribute there as a slot to
    // be filled, and its presence counts, not its value. This must be read before an attempt fills
    // any of them.
    const bool serverKerberos = SECAttributeArray_FindAttribute(out, SEC_ATTR_KERBEROS_TICKET) != nullptr;
    const bool serverX509 = SECAttributeArray_FindAttribute(out, SEC_ATTR_CREDENTIAL) != nullptr;
    // The attribute must be there and hold 0; the presence test keeps a missing attribute from
    // being taken for that value.
    const bool serverEom = SECAttributeArray_FindAttribute(in, SEC_ATTR_ENCRYPTION_ONLY) != nullptr
                           && SECAttributeArray_GetInteger(in, SEC_ATTR_ENCRYPTION_ONLY) == 0;
    const bool clientKerberos = record->HasTokenURIStartingWith("kerberos");
    const bool clientX509 = record->HasTokenURIStartingWith("tok");
    const bool clientEom = record->HasTokenURIStartingWith("eom:");

    if (SECTRACE_Check(nullptr, 3)) {
        SECTRACE_FormatLn(nullptr, 3,
                          "GSSConnection #%d needs a credential.\nServer accepts:\n  Kerberos:       %s\n  X.509:   "
                          "       %s\n  EncryptionOnly: %s\nClient configuration allows:\n  Kerberos:       %s\n  "
                          "X.509:          %s\n  EncryptionOnly: %s\n",
                          SECAttributeArray_GetInteger(in, SEC_ATTR_CONNECTION), YesNo(serverKerberos),
                          YesNo(serverX509), YesNo(serverEom), YesNo(clientKerberos), YesNo(clientX509),
                          YesNo(clientEom));
        if (SECTRACE_Check(nullptr, 4)) {
            SECTRACE_WriteLn(nullptr, 4, "Client has the following tokens:");
            AuxPtr<SET_OF_String> uris;
            record->GetTokenURIs(&uris);
            for (const SET_OF_String* node = uris; node != nullptr; node = node->next)
                SECTRACE_FormatLn(nullptr, 3, "  '%s'",
                                  node->element != nullptr && *node->element != '\0' ? node->element : "<null>");
        }
    }

    // Holds the result of the latest attempt only. If the user cancels the Kerberos login and
    // X.509 then fails with E_FAIL, the cancel is lost and the end result is S_OK.
    HRESULT last = S_OK;
    if (kerberosFirst && clientKerberos && serverKerberos) {
        last = DoGssActionGetCredentials_Kerberos(record, in, out);
        if (SUCCEEDED(last))
            return trace.result = last;
    }
    if (clientX509 && serverX509) {
        SECTRACE_WriteLn(nullptr, 4, "searching for a usable X.509 certificate...");
        last = DoGssActionGetCredentials_X509(record, in, out);
        if (SUCCEEDED(last)) {
            AuxPtr<PersonalCertificateInfo> selected;
            record->GetSelectedPCI(&selected);
            const char* uri = selected && selected->tokenName != nullptr && *selected->tokenName != '\0'
                                  ? selected->tokenName
                                  : "<unknown>";
            SECTRACE_FormatLn(nullptr, 3, "Using a X.509 certificate as credential:\nTokenURI:             %s", uri);
            return trace.result = last;
        }
        SECTRACE_WriteLn(nullptr, 4, "found no usable X.509 certificate");
    }
    // The counterpart of the first Kerberos attempt. As kerberosFirst does not change in between,
    // at most one of the two runs.
    if (!kerberosFirst && clientKerberos && serverKerberos) {
        last = DoGssActionGetCredentials_Kerberos(record, in, out);
        if (SUCCEEDED(last))
            return trace.result = last;
    }
    // Also taken after a cancelled login: the connection then goes on encrypted but without a
    // credential, and the cancel is not reported.
    if (serverEom) {
        SECTRACE_WriteLn(nullptr, 3, "Using encryption only mode");
        record->SetTokenURI("eom:");
        return trace.result = S_OK;
    }
    // Different cancel codes, such as E_ABORT from a dialog, leave here as one value, so the
    // caller has a single code to check.
    if (IsCancel(last))
        return trace.result = E_PSE_CANCELLED;
    SECTRACE_WriteLn(nullptr, 2, "Found no usable authentication mechanism");
    // Finding nothing is no failure of the action; the caller sees it by the credential attributes
    // that were not filled.
    return trace.result = S_OK;
}

// Also called by DoGssActionConnectionStart before the handshake, so it may rely on nothing but
// the target name in the attributes and the flags already set on the record.
HRESULT CGssConnections::DoGssActionGetCredentials_Kerberos(CModelApplicationConnection* record, SECAttribute* in,
                                                            SECAttribute* out)
{
    const std::string name = GssTargetText(in);
    char* subject = nullptr;
    char* parsed = nullptr;
    KerbUtil_parseKerberosName(name.c_str(), &subject, &parsed);
    // When the parser finds no principal in the target name, the whole name is used. Both buffers
    // are freed after the copy, the unused subject too.
    const std::string principal = parsed != nullptr && *parsed != '\0' ? parsed : name;
    sec_free(subject);
    sec_free(parsed);
    SECTRACE_FormatLn(nullptr, 4, "Trying to get a Kerberos ticket for '%s'...", principal.c_str());

    AuxRefPtr<CToken_Kerberos> kerberos;
    // E_NOTIMPL does not count as a cancel, so the caller goes on with the next mechanism.
    if (FAILED(CToken_Kerberos::New(&kerberos)) || !kerberos) {
        SECTRACE_WriteLn(nullptr, 4, "Kerberos is not enabled");
        return E_NOTIMPL;
    }
    const bool reauthentication = record->m_reauthentication.load();
    // A domain user gets a ticket without a question, unless a new authentication is forced. The
    // verb's failure is returned unchanged, so that a cancelled login can still be recognised by
    // IsCancel.
    if (reauthentication || !kerberos->IsDomainUser()) {
        SECTRACE_WriteLn(nullptr, 4, reauthentication ? "reauthentication forced" : "login required");
        HRESULT hr = CToken::DoVerbByName(kerberos, "verb.reauth");
        if (FAILED(hr)) {
            SECTRACE_WriteLn(nullptr, 4, "Login failed");
            return hr;
        }
    }
    // Both owners exist before the call, so values that CreateTicket hands out are wiped and freed
    // even if it fails afterwards.
    KerberosValue ticket;
    KerberosValue sessionKey;
    KerberosAlgorithmIdentifier algorithm = 0;
    HRESULT hr = kerberos->CreateTicket(principal.c_str(), &ticket.value, &sessionKey.value, &algorithm);
    if (FAILED(hr)) {
        SECTRACE_WriteLn(nullptr, 4, "failed to get a Kerberos ticket");
        return hr;
    }
    SECTRACE_WriteLn(nullptr, 3, "Using Kerberos as credential");
    // The attributes and the URI are set only after full success; a failed attempt leaves out and
    // record untouched for the next mechanism.
    SECAttributeArray_SetOctetString(out, SEC_ATTR_KERBEROS_TICKET, ticket.value);
    SECAttributeArray_SetOctetString(out, SEC_ATTR_KERBEROS_SESSION_KEY, sessionKey.value);
    SECAttributeArray_SetInteger(out, SEC_ATTR_KERBEROS_KEY_ALGORITHM, algorithm);
    // DoGssActionConnectionHandshakeDone compares with exactly this text to end the impersonation,
    // so both places must change together.
    record->SetTokenURI("kerberos:");
    return hr;
}

// Looks for a certificate in three places: one already selected on the record, one behind a
// reusable temporary key, and finally the choice of a token with its login. Each step stores its
// find on the record, from where it is read again.
HRESULT CGssConnections::DoGssActionGetCredentials_X509(CModelApplicationConnection* record, SECAttribute* in,
                                                        SECAttribute* out)
{
    AuxPtr<PersonalCertificateInfo> selected;
    record->GetSelectedPCI(&selected);
    if (!selected && record->m_sessionKeyMode.load()) {
        // A temporary key with cached signatures stands for its certificate:
        // a reconnection needs neither the token nor the user.
        DoGssActionGetTempKey(record, nullptr, nullptr);
        // Without attribute lists the call above can attach or drop a key but makes no new one.
        // Its result is ignored, because the key read here shows whether there is one.
        AuxRefPtr<CModelApplicationTempKey> key;
        record->GetTempKey(&key);
        AuxPtr<PersonalCertificateInfo> reused;
        if (key)
            key->GetPCI(&reused);
        // reused is set only when there is a key, which makes the call on key valid. Without valid
        // cached signatures the private key would be needed, so the normal choice with a login
        // follows.
        if (reused && key->HasValidCachedSignatures()) {
            record->SetSelectedPCI(reused);
            // The token's URI goes with its certificate, so that the end of the handshake finds
            // the token that belongs to it.
            record->SetTokenURI(reused->tokenName);
        }
        record->GetSelectedPCI(&selected);
    }
    if (!selected) {
        HRESULT hr = DoGssActionGetCredentials_X509_ChooseToken(record, in, out);
        if (FAILED(hr))
            return hr;
        record->GetSelectedPCI(&selected);
        // The choice reported success, but the credential is handed out only if the record really
        // holds one.
        if (!selected)
            return E_GSS_NOCREDENTIAL;
    }
    SECAttributeArray_SetPersonalCertificateInfo(out, SEC_ATTR_CREDENTIAL, selected);
    // Tells the caller whether temporary keys are in use for this connection, 1 for yes.
    SECAttributeArray_SetInteger(out, SEC_ATTR_CREDENTIAL_TEMP_KEYS, record->m_sessionKeyMode.load() ? 1 : 0);
    return S_OK;
}

// Finds the token, logs in and stores the certificate on the record. The login comes before the
// certificates are read, and nothing is stored before it succeeds except the container of
// candidates.
HRESULT CGssConnections::DoGssActionGetCredentials_X509_ChooseToken(CModelApplicationConnection* record,
                                                                    SECAttribute* in, SECAttribute*)
{
    std::string uri = record->GetTokenURI();
    // The own certificate the user (or the only candidate) chose; none when
    // the token came with the connection's start.
    ZELK_PTR(IGUIModelOwnCert) chosen;
    // A URI already on the record skips the search and the dialog; chosen then stays empty and the
    // token's first certificate is used.
    if (uri.empty()) {
        AuxPtr<SET_OF_String> uris;
        record->GetTokenURIs(&uris);
        ZELK_PTR(ZELK_IPolicy) application;
        record->GetPolicy(&application, nullptr);
        ZELK_PTR(IGUIModelContainer) candidates;
        // Narrows the candidates by the allowed URIs and by the issuers the server named in this
        // request.
        ModelFilterCerts::New(application, uris, SECAttributeArray_GetSET_OF_DName(in, SEC_ATTR_ROOT_ISSUERS),
                              &candidates);
        record->SetCertificateContainer(candidates);
        const uint64_t count = candidates ? candidates->GetElementCount() : 0;
        if (count == 0)
            return E_FAIL;
        ZELK_PTR(IUnknown) element;
        // One candidate is taken without asking, two or more open the dialog. The pointer starts
        // empty, as SelectCandidate requires.
        if (count == 1) {
            candidates->GetElement(0, IID_IUnknown, reinterpret_cast<void**>(&element));
        } else {
            HRESULT hr = SelectCandidate(candidates, &element);
            // Passed on unchanged, so that closing the dialog can be reported as a cancel and not
            // as a missing certificate.
            if (FAILED(hr))
                return hr;
        }
        if (!element || FAILED(OwnCertOf(element, &chosen)))
            return E_FAIL;
        uri = chosen->GetURI() != nullptr ? chosen->GetURI() : "";
    }

    AuxRefPtr<CTokenMgr> tokens;
    HRESULT hr = CSingletonFactoryImpl<CTokenMgr>::New(&tokens);
    if (FAILED(hr))
        return hr;
    AuxRefPtr<CToken> token;
    hr = tokens->GetTokenByName(uri.c_str(), &token);
    if (FAILED(hr))
        return hr;
    // The manager can succeed without a token, so the pointer is tested before its verb is called.
    if (!token)
        return E_TOKEN_NOTFOUND;
    // A forced new authentication asks for a different verb than a plain login. The flag is
    // cleared only after success, so a failed attempt keeps it for the next one.
    hr = token->DoVerbByReason(record->m_reauthentication.load() ? IGUIVerb_Reason_Reauth : IGUIVerb_Reason_Login);
    if (FAILED(hr))
        return hr;
    // A forced new authentication happens once per connection.
    record->m_reauthentication = false;
    // Stored only after the login: if that fails or is cancelled, an empty URI stays empty and the
    // next request offers the candidates again.
    record->SetTokenURI(uri.c_str());

    AuxPtr<SET_OF_PersonalCertificateInfo> certificates;
    hr = record->GetPCI(&certificates, nullptr);
    if (FAILED(hr))
        return hr;
    // Applies to a certificate chosen by the user as well: a token that shows none after the login
    // ends the attempt.
    if (!certificates || certificates->element == nullptr)
        return E_GSS_NOCREDENTIAL;
    AuxPtr<PersonalCertificateInfo> selected;
    record->GetSelectedPCI(&selected);
    // A certificate that is already selected on the record is kept and not replaced by the first
    // one of the token.
    if (!selected) {
        // The user's choice stands; the token's first certificate only serves
        // a token named by the connection's start.
        const PersonalCertificateInfo* pick = chosen ? chosen->GetPCI() : certificates->element;
        // pick is borrowed from chosen or from certificates, which both live until the return. The
        // cast is needed because chosen and the setter differ in const.
        record->SetSelectedPCI(const_cast<PersonalCertificateInfo*>(pick));
    }
    return S_OK;
}

}  // namespace ZELK::PSESVC
