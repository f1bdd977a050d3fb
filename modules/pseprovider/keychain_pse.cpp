/*
 * Serves a key store slot as a PSE whose token is read again on demand, while its trusted
 * certificates are read once, in Init. New builds the object, and Init opens the slot, then the
 * store, fills the trust list and last subscribes to identity changes. The callback does nothing
 * but raise an atomic counter, which each SlotEvents object compares with the value it last saw.
 * Slot and own-certificate queries repeat Token::Init before the Base answer, unless the name
 * stands for no token. Kerberos tickets are fetched per request and use none of this state.
 */
#include "keychain_pse.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kerberos_util.h"
#include "qev_kerberos.h"
#include "zelk_module.h"

namespace ZELK::ZELKPSE {
namespace {

constexpr const char* kNoTokenName = "tokkeychain:-";
constexpr const char* kKerberosPrefix = "Kerberos-";
constexpr auto kPollInterval = std::chrono::milliseconds(100);

API_COMMON* s_kerberos = nullptr;
CLoadAPI s_loadKerberos(nullptr, SEC_KERBEROS_API, &s_kerberos);

::Certificate* DecodeCertificate(const std::vector<uint8_t>& der)
{
    const SEC_TYPE_TABLE* table = TypeTable(SEC_TYPE_Certificate);
    if (table == nullptr || table->decode == nullptr || der.empty())
        return nullptr;
    // Borrows the storage of der without copying, so der must outlive the decode call.
    OctetString bytes {der.size(), const_cast<unsigned char*>(der.data())};
    void* certificate = nullptr;
    if (FAILED(table->decode(&bytes, &certificate)))
        return nullptr;
    return static_cast<::Certificate*>(certificate);
}

}  // namespace

HRESULT PSEKeychain::New(const char* name, PSE** out)
{
    if (name == nullptr || out == nullptr)
        return E_PSE_NOARG;
    *out = nullptr;
    HRESULT hr = ZELK_GetAPI_SEC_PSE();
    if (FAILED(hr))
        return hr;
    CComObject<PSEKeychain>* pse = nullptr;
    hr = CComObject<PSEKeychain>::CreateInstance(&pse);
    if (FAILED(hr))
        return hr;
    // Takes the caller's reference before Init, so that the Release on failure destroys the object
    // and *out stays null.
    pse->AddRef();
    hr = pse->Init(name);
    if (FAILED(hr)) {
        pse->Release();
        return hr;
    }
    *out = pse;
    return S_OK;
}

HRESULT PSEKeychain::Init(const char* name)
{
    try {
        m_name = name;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // The whole name must match: "tokkeychain:-" means no token, but "tokkeychain:-x" is opened as
    // a slot.
    m_noToken = m_name == kNoTokenName;
    // A slot that cannot be opened leaves a PSE without token.
    if (!m_noToken)
        Token::Init(name, false);
    // Followed for as long as the PSE lives: it makes the store's own folder
    // again for a change, never the data home above it.
    kestrin::keystore::Options options;
    options.making = kestrin::keystore::Making::StoreFolder;
    if (SUCCEEDED(kestrin::keystore::KeyStore::Open(options, &m_store)) && m_store) {
        ReadTrustSettings();
        // The callback captures this without a reference, so m_subscription must end before
        // m_changes does; the member order in the class ensures it.
        m_store->Subscribe(
            kestrin::keystore::kIdentitiesChanged, [this](unsigned) { ++m_changes; }, &m_subscription);
    }
    return S_OK;
}

// Certificates that a domain trusts as roots, user before admin before
// system; one that several domains trust appears once per domain. Settings
// that deny trust or leave it unspecified add nothing.
void PSEKeychain::ReadTrustSettings()
{
    using kestrin::keystore::TrustDomain;
    using kestrin::keystore::TrustSetting;
    SET_OF_Certificate** cursor = ListTail(m_trusted.out());
    for (TrustDomain domain : {TrustDomain::User, TrustDomain::Admin, TrustDomain::System}) {
        std::vector<kestrin::keystore::Certificate> certificates;
        // A domain that cannot be listed is skipped, and the later ones are still read.
        if (m_store->ListTrustCertificates(domain, &certificates) != S_OK)
            continue;
        for (const auto& entry : certificates) {
            TrustSetting setting = TrustSetting::Unspecified;
            if (m_store->GetTrustSetting(domain, entry.sha1, &setting) != S_OK || setting != TrustSetting::Trusted)
                continue;
            ::Certificate* certificate = DecodeCertificate(entry.der);
            if (certificate == nullptr)
                continue;
            HRESULT hr = AppendCertificate(cursor, certificate);
            // Drops the decoder's reference before the result is tested, so the early return does
            // not leak it.
            certificate->Release();
            if (FAILED(hr))
                return;
        }
    }
}

HRESULT PSEKeychain::getOwnCertificate(const History* history, SECAttribute* filter,
                                       SET_OF_PersonalCertificateInfo** out)
{
    if (!m_noToken)
        Token::Init(m_name.c_str(), false);
    return Base::getOwnCertificate(history, filter, out);
}

HRESULT PSEKeychain::getSlots(SecSlot** slots, unsigned long* count)
{
    if (!m_noToken)
        Token::Init(m_name.c_str(), false);
    return Base::getSlots(slots, count);
}

HRESULT PSEKeychain::getSlotEvents(SecSlotEvents** out)
{
    if (out == nullptr)
        return S_OK;
    *out = nullptr;
    auto* events = new (std::nothrow) CComObject<SlotEvents>(this);
    if (events == nullptr)
        return E_OUTOFMEMORY;
    events->AddRef();
    *out = events;
    return S_OK;
}

HRESULT PSEKeychain::readApplObject(const char* name, OctetString** out)
{
    if (out == nullptr)
        return E_PSE_NOARG;
    *out = nullptr;
    if (name == nullptr || std::strncmp(name, kKerberosPrefix, std::strlen(kKerberosPrefix)) != 0)
        return E_PSE_NOTSUPPORTED;
    Owned<char, SEC_TYPE_String> subject;
    Owned<char, SEC_TYPE_String> principal;
    HRESULT hr = PSESVC::KerbUtil_parseKerberosName(name, subject.out(), principal.out());
    if (FAILED(hr))
        return hr;
    const auto* kerberos = ZELK_ApiCast<SEC_KERBEROS_TABLE>(s_kerberos);
    Owned<OctetString, SEC_TYPE_OctetString> ticket;
    Owned<OctetString, SEC_TYPE_OctetString> key;
    KerberosAlgorithmIdentifier algorithm = 0;
    // The call's result is not looked at; a ticket that is still null afterwards tells of failure,
    // also when the call was not made.
    if (kerberos != nullptr && kerberos->clientGetTicket != nullptr && principal.get() != nullptr)
        kerberos->clientGetTicket(principal.get(), ticket.out(), key.out(), &algorithm);
    if (ticket.get() == nullptr)
        return E_FAIL;
    PSESVC::KerbUtil_convertTicket2OctetString(principal.get(), ticket.get(), key.get(), static_cast<int>(algorithm),
                                               out);
    return *out != nullptr ? S_OK : E_FAIL;
}

// m_seen is declared before m_owner and so initialised first; it must read the count through the
// parameter, not the member.
PSEKeychain::SlotEvents::SlotEvents(PSEKeychain* owner) : m_seen(owner->ChangeCount()), m_owner(owner)
{
    m_owner->AddRef();
}

PSEKeychain::SlotEvents::~SlotEvents()
{
    m_owner->Release();
}

HRESULT PSEKeychain::SlotEvents::cpy(SecSlotEvents** out)
{
    if (out == nullptr)
        return E_PSE_NOARG;
    // A copy is the same object with one more reference, so cancelling it or consuming a change
    // through it affects every holder.
    AddRef();
    *out = this;
    return S_OK;
}

HRESULT PSEKeychain::SlotEvents::wait(unsigned long flags, SecSlot** slot)
{
    if (slot == nullptr)
        return E_PSE_NOARG;
    *slot = nullptr;
    for (;;) {
        // Tested before the counter, so cancellation wins over a pending change; nothing resets
        // the flag, and later waits end here too.
        if (m_cancelled)
            return SLOT_EVENT_CANCELLED;
        if (m_owner->ChangeCount() != m_seen)
            break;
        if (flags & SLOT_EVENT_DONT_BLOCK)
            return SLOT_EVENT_NONE;
        std::this_thread::sleep_for(kPollInterval);
    }
    // Several changes merge into one report: with 3 seen and the counter at 5, this stores 5 and
    // the next wait needs a sixth. Stored before getSlots, so a change that arrives during the
    // query is reported by the next wait.
    m_seen = m_owner->ChangeCount();
    // Room for one slot, as slot points to a single pointer.
    unsigned long count = 1;
    return m_owner->getSlots(slot, &count);
}

HRESULT PSEKeychain::SlotEvents::cancel()
{
    // A sleeping wait notices this at its next poll, after about 100 ms at most.
    m_cancelled = true;
    return S_OK;
}

}  // namespace ZELK::ZELKPSE
