// Trust settings of certificates in the user, admin and system domains.
#include <openssl/sha.h>

#include "keystore_impl.h"
#include "ossl_util.h"

namespace kestrin::keystore {
namespace {

// An enum can carry any integer of its type, and the domain is bound into SQL as a number, so
// values are checked before use.
bool ValidDomain(TrustDomain domain)
{
    return domain == TrustDomain::User || domain == TrustDomain::Admin || domain == TrustDomain::System;
}

// Used on callers' values and, in GetTrustSetting, on what the database holds.
bool ValidSetting(TrustSetting setting)
{
    return setting == TrustSetting::Trusted || setting == TrustSetting::Deny || setting == TrustSetting::Unspecified;
}

}  // namespace

// Sets or replaces the one setting a certificate has in a domain. Unspecified is stored as a row
// like the others: GetTrustSetting returns it and ListTrustCertificates lists it, while
// EvaluateTrust passes over it.
HRESULT KeyStore::SetTrustSetting(TrustDomain domain, std::span<const uint8_t> der, TrustSetting setting)
{
    if (!ValidDomain(domain) || !ValidSetting(setting))
        return E_INVALIDARG;
    detail::X509Ptr cert;
    // Decoded only to refuse bytes that are no certificate; the fingerprint and the stored DER
    // come from the bytes as given.
    HRESULT hr = detail::DecodeCertificate(der, &cert);
    if (FAILED(hr))
        return hr;
    Fingerprint sha1;
    SHA1(der.data(), der.size(), sha1.data());
    return impl_->Change(kTrustChanged, [&] {
        detail::Statement st;
        // A second call for the same fingerprint and domain changes only the setting. Trusted
        // followed by Deny leaves one row, with its DER and its place in ListTrustCertificates
        // kept.
        HRESULT step = st.Prepare(impl_->db, "INSERT INTO trust(sha1, domain, setting, der) VALUES(?1, ?2, ?3, ?4)"
                                             " ON CONFLICT(sha1, domain) DO UPDATE SET setting = excluded.setting");
        st.Bind(1, std::span<const uint8_t>(sha1));
        st.Bind(2, static_cast<int64_t>(domain));
        st.Bind(3, static_cast<int64_t>(setting));
        st.Bind(4, der);
        if (SUCCEEDED(step))
            step = st.Step();
        // Step gives S_OK for a row, and an insert returns none, so each success is turned into
        // S_OK here.
        return FAILED(step) ? step : S_OK;
    });
}

HRESULT KeyStore::GetTrustSetting(TrustDomain domain, const Fingerprint& sha1, TrustSetting* out)
{
    if (out == nullptr)
        return E_POINTER;
    if (!ValidDomain(domain))
        return E_INVALIDARG;
    return NoThrow([&] {
        std::lock_guard lock(impl_->mutex);
        impl_->FollowPath();
        detail::Statement st;
        HRESULT hr = st.Prepare(impl_->db, "SELECT setting FROM trust WHERE sha1 = ?1 AND domain = ?2");
        st.Bind(1, std::span<const uint8_t>(sha1));
        st.Bind(2, static_cast<int64_t>(domain));
        if (SUCCEEDED(hr))
            hr = st.Step();
        // Without a row for this domain, Step's own success code is returned and `out` stays
        // untouched; other domains are not consulted.
        if (hr != S_OK)
            return hr;
        auto setting = static_cast<TrustSetting>(st.Int(0));
        // A stored number that is none of the known settings is reported as a database error, not
        // handed to the caller.
        if (!ValidSetting(setting))
            return KEYSTORE_E_DATABASE;
        *out = setting;
        return S_OK;
    });
}

HRESULT KeyStore::RemoveTrustSetting(TrustDomain domain, const Fingerprint& sha1)
{
    if (!ValidDomain(domain))
        return E_INVALIDARG;
    return impl_->ChangeWhatIsThere(kTrustChanged, [&] {
        detail::Statement st;
        HRESULT hr = st.Prepare(impl_->db, "DELETE FROM trust WHERE sha1 = ?1 AND domain = ?2");
        st.Bind(1, std::span<const uint8_t>(sha1));
        st.Bind(2, static_cast<int64_t>(domain));
        if (SUCCEEDED(hr))
            hr = st.Step();
        if (FAILED(hr))
            return hr;
        // The count is that of the latest change on this connection, so it is read before another
        // statement runs. Zero means there was no such setting.
        return sqlite3_changes(impl_->db) > 0 ? S_OK : S_FALSE;
    });
}

// Lists the certificates with a row in this domain whatever its setting, denied ones included,
// oldest row first.
HRESULT KeyStore::ListTrustCertificates(TrustDomain domain, std::vector<Certificate>* out)
{
    if (out == nullptr)
        return E_POINTER;
    if (!ValidDomain(domain))
        return E_INVALIDARG;
    return NoThrow([&] {
        std::vector<Certificate> found;
        std::lock_guard lock(impl_->mutex);
        impl_->FollowPath();
        detail::Statement st;
        // EXISTS keeps one result row per setting even when several keys match the certificate; a
        // join would repeat it.
        HRESULT hr = st.Prepare(impl_->db, "SELECT t.sha1, t.der, EXISTS(SELECT 1 FROM certificates c JOIN keys k"
                                           " ON k.key_id = c.key_id WHERE c.sha1 = t.sha1)"
                                           " FROM trust t WHERE t.domain = ?1 ORDER BY t.rowid");
        st.Bind(1, static_cast<int64_t>(domain));
        while (SUCCEEDED(hr) && (hr = st.Step()) == S_OK) {
            Certificate cert;
            // A malformed fingerprint ends the loop and fails the whole listing, where ReadStore
            // skips such a row.
            hr = st.Sha1At(0, &cert.sha1);
            auto der = st.Blob(1);
            cert.der.assign(der.begin(), der.end());
            cert.hasPrivateKey = st.Int(2) != 0;
            if (SUCCEEDED(hr))
                found.push_back(std::move(cert));
        }
        if (FAILED(hr))
            return hr;
        *out = std::move(found);
        return out->empty() ? S_FALSE : S_OK;
    });
}

}  // namespace kestrin::keystore
