// "SEC_KERBEROS_1": service tickets (MIT krb5) and SPNEGO tokens (GSSAPI)
// from the user's default credential cache.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>

#include <cstring>
#include <mutex>
#include <string>

#include "qev_kerberos.h"
#include "qev_tables.h"
#include "qev_trace.h"
#include "types_values.h"
#include "zelk_credential_cache.h"

namespace {

using kestrin::qevcrypto::values::FreeOctets;
using kestrin::qevcrypto::values::NewOctets;

// Gets a Kerberos service ticket with its session key, or the first SPNEGO token for a service,
// from the user's credential cache. Both calls check the target, make a new krb5 context, open the
// cache through Krb5Session and reduce library errors to "no credentials" or "failed". The ticket
// call then asks krb5 directly, while the token call imports the opened cache into GSSAPI.
// Krb5Session frees the krb5 objects whichever way a call ends; the GSSAPI handles are released by
// hand.
HRESULT sec_kerberos_get_info(const char** table, const char** module, const char** description)
{
    return qev_fill_info(table, module, description, SEC_KERBEROS_API, "Kerberos tickets and SPNEGO tokens");
}

// The scan stops one character past the limit, so an overlong text is not read to its end. A
// target of exactly SEC_KERBEROS_MAX_TARGET characters passes.
bool ValidTarget(const char* target)
{
    return target != nullptr && target[0] != '\0'
           && strnlen(target, SEC_KERBEROS_MAX_TARGET + 1) <= SEC_KERBEROS_MAX_TARGET;
}

// Failures that mean the user simply has no (valid) credentials yet.
HRESULT FromKrb5(krb5_error_code code)
{
    switch (code) {
    case KRB5_FCC_NOFILE:
    case KRB5_CC_NOTFOUND:
    case KRB5_CC_END:
    case KRB5_CC_FORMAT:
    case KRB5_NO_TKT_SUPPLIED:
    case KRB5KRB_AP_ERR_TKT_EXPIRED:
    case KRB5KDC_ERR_TGT_REVOKED:
        return SEC_E_KERBEROS_NO_CREDENTIALS;
    default:
        return SEC_E_KERBEROS_FAILED;
    }
}

// Holds the context in a type of its own, so that its release follows the member order in
// Krb5Session and not the body of that destructor.
struct Krb5Context {
    krb5_context context = nullptr;
    ~Krb5Context()
    {
        if (context)
            krb5_free_context(context);
    }
};

// What a request obtained, freed as far as it got; the context last.
struct Krb5Session {
    // Must stay the first member. The destructor's body frees creds, server and client, then the
    // members go in reverse order: cache, and the context last. Declared below cache, the context
    // would go before the cache that was opened with it.
    Krb5Context owner;
    ZELK_DefaultCredentialCache cache;
    krb5_principal client = nullptr;
    krb5_principal server = nullptr;
    krb5_creds* creds = nullptr;

    ~Krb5Session()
    {
        if (creds)
            krb5_free_creds(owner.context, creds);
        if (server)
            krb5_free_principal(owner.context, server);
        if (client)
            krb5_free_principal(owner.context, client);
    }

    // Opens the user's default cache, judged (see ZELK_DefaultCredentialCache);
    // a refusal is said once, whatever the trace level: each request looks
    // at the cache afresh.
    krb5_error_code OpenCache()
    {
        std::string refusal;
        const krb5_error_code code = cache.Open(owner.context, &refusal);
        if (!refusal.empty())
            SayRefusedCache(refusal);
        return code;
    }

    // Only the last text is remembered: refusals A, A, B, A are said three times, as the second A
    // is the only one that repeats its forerunner.
    static void SayRefusedCache(const std::string& refusal)
    {
        // Not fork-handled: Kerberos is OpenSSL and krb5 work of the process's own, which a child does not do (see
        // qev_fork.h).
        static std::mutex lock;
        static std::string said;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (refusal == said)
                return;
            said = refusal;
        }
        // Said after the guard's scope has ended, so the trace call does not run under the lock.
        qev_trace_say(1, refusal.c_str());
    }
};

HRESULT sec_kerberos_clientGetTicket(const char* target, OctetString** ticket, OctetString** sessionKey,
                                     KerberosAlgorithmIdentifier* algorithm)
{
    // Both results are optional, and they are cleared before the first check so that a failure
    // leaves null in them.
    if (ticket)
        *ticket = nullptr;
    if (sessionKey)
        *sessionKey = nullptr;
    if (!ValidTarget(target))
        return E_INVALIDARG;
    Krb5Session s;
    // A fresh context per request, so that KRB5CCNAME and the configuration
    // are read as they are now.
    if (krb5_init_context(&s.owner.context) != 0) {
        // Reset so that the session's destructor frees nothing after a failed init.
        s.owner.context = nullptr;
        return SEC_E_KERBEROS_FAILED;
    }
    krb5_context context = s.owner.context;
    krb5_error_code code = s.OpenCache();
    if (code == 0)
        code = krb5_cc_get_principal(context, s.cache.get(), &s.client);
    if (code != 0)
        return FromKrb5(code);
    if (krb5_parse_name(context, target, &s.server) != 0)
        return SEC_E_KERBEROS_FAILED;
    // wanted only borrows the two principals. The session frees them, so wanted itself must not be
    // freed.
    krb5_creds wanted;
    std::memset(&wanted, 0, sizeof wanted);
    wanted.client = s.client;
    wanted.server = s.server;
    // Takes a fitting ticket from the cache or asks the KDC for one, so this call may wait on the
    // network.
    code = krb5_get_credentials(context, 0, s.cache.get(), &wanted, &s.creds);
    if (code != 0)
        return FromKrb5(code);
    // Both values are made before either is handed out, so a caller does not get a ticket without
    // its key when memory runs out.
    OctetString* t = NewOctets(reinterpret_cast<const uint8_t*>(s.creds->ticket.data), s.creds->ticket.length);
    OctetString* k = NewOctets(s.creds->keyblock.contents, s.creds->keyblock.length);
    if (t == nullptr || k == nullptr) {
        FreeOctets(t);
        FreeOctets(k);
        return E_OUTOFMEMORY;
    }
    if (algorithm)
        *algorithm = static_cast<KerberosAlgorithmIdentifier>(s.creds->keyblock.enctype);
    if (ticket)
        *ticket = t;
    else
        FreeOctets(t);
    if (sessionKey)
        *sessionKey = k;
    else
        FreeOctets(k);
    return S_OK;
}

HRESULT FromGss(OM_uint32 major, OM_uint32 minor)
{
    if (GSS_ROUTINE_ERROR(major) == GSS_S_NO_CRED || GSS_ROUTINE_ERROR(major) == GSS_S_CREDENTIALS_EXPIRED)
        return SEC_E_KERBEROS_NO_CREDENTIALS;
    // The major code is often just a general failure, with the krb5 reason, such as an expired
    // ticket, in the minor code. Both are looked at before the call is reported as failed.
    if (minor != 0 && FromKrb5(static_cast<krb5_error_code>(minor)) == SEC_E_KERBEROS_NO_CREDENTIALS)
        return SEC_E_KERBEROS_NO_CREDENTIALS;
    return SEC_E_KERBEROS_FAILED;
}

HRESULT sec_kerberos_spnego_CreateToken(const char* target, OctetString** token)
{
    if (token == nullptr)
        return E_POINTER;
    *token = nullptr;
    if (!ValidTarget(target))
        return E_INVALIDARG;
    static gss_OID_desc spnego {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
    OM_uint32 minor = 0;
    gss_buffer_desc text {std::strlen(target), const_cast<char*>(target)};
    gss_name_t name = GSS_C_NO_NAME;
    // The target is read as a Kerberos principal name, the form sec_kerberos_clientGetTicket
    // parses as well, not as GSSAPI's service@host form.
    OM_uint32 major = gss_import_name(&minor, &text, GSS_KRB5_NT_PRINCIPAL_NAME, &name);
    if (GSS_ERROR(major))
        return SEC_E_KERBEROS_FAILED;
    // The credentials are those of the cache judged, not of whatever the
    // default name leads to when GSSAPI looks.
    Krb5Session s;
    if (krb5_init_context(&s.owner.context) != 0) {
        s.owner.context = nullptr;
        // The name is the only GSSAPI object so far, and this return does not reach the cleanup at
        // the end.
        OM_uint32 ignored = 0;
        gss_release_name(&ignored, &name);
        return SEC_E_KERBEROS_FAILED;
    }
    const krb5_error_code code = s.OpenCache();
    gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
    if (code == 0)
        major = gss_krb5_import_cred(&minor, s.cache.get(), nullptr, nullptr, &credentials);
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc out {0, nullptr};
    // This is a single step: no token comes in and the context is deleted below.
    // GSS_S_CONTINUE_NEEDED is no error to GSS_ERROR, so a token that expects an answer is
    // delivered too.
    if (code == 0 && !GSS_ERROR(major))
        major = gss_init_sec_context(&minor, credentials, &context, name, &spnego, 0, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                     GSS_C_NO_BUFFER, nullptr, &out, nullptr, nullptr);
    HRESULT hr = S_OK;
    // The cache's code is tested first: if OpenCache failed, major still holds the success of
    // gss_import_name.
    if (code != 0) {
        hr = FromKrb5(code);
    } else if (GSS_ERROR(major)) {
        hr = FromGss(major, minor);
    } else if (out.length == 0) {
        hr = SEC_E_KERBEROS_FAILED;
    } else {
        *token = NewOctets(static_cast<const uint8_t*>(out.value), out.length);
        if (*token == nullptr)
            hr = E_OUTOFMEMORY;
    }
    OM_uint32 ignored = 0;
    // Handles that were never filled still have their GSS_C_NO_ values, which the release calls
    // accept, so one cleanup serves each outcome. The session, with the cache the credentials came
    // from, is destroyed only after this.
    gss_release_buffer(&ignored, &out);
    gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
    gss_release_cred(&ignored, &credentials);
    gss_release_name(&ignored, &name);
    return hr;
}

QevTable<> s_table(SEC_KERBEROS_API, &sec_kerberos_get_info,
                   {{1, qev_slot(&sec_kerberos_clientGetTicket)}, {20, qev_slot(&sec_kerberos_spnego_CreateToken)}});

}  // namespace
