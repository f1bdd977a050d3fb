// Certificates of the store, with or without a private key (issuer
// certificates are kept without one).
#include <openssl/sha.h>

#include "keystore_impl.h"
#include "ossl_util.h"

namespace kestrin::keystore {
namespace {

// CertificateFromRow reads these columns by position, so their order must change in both places.
// Whether a private key exists is looked up on each query through key_id and not stored with the
// certificate.
constexpr const char* kCertificateColumns =
    "SELECT c.sha1, c.der, EXISTS(SELECT 1 FROM keys k WHERE k.key_id = c.key_id) FROM certificates c";

// The row must be the current one of the statement. The DER bytes are copied out, since SQLite's
// blob memory does not outlast the next step.
HRESULT CertificateFromRow(const detail::Statement& row, Certificate* out)
{
    HRESULT hr = row.Sha1At(0, &out->sha1);
    if (FAILED(hr))
        return hr;
    auto der = row.Blob(1);
    out->der.assign(der.begin(), der.end());
    out->hasPrivateKey = row.Int(2) != 0;
    return S_OK;
}

}  // namespace

// S_OK means the certificate was added, S_FALSE that it was already there; *sha1 is filled in both
// cases. Decoding and hashing come first, so bad input never reaches the database.
HRESULT KeyStore::AddCertificate(std::span<const uint8_t> der, Fingerprint* sha1)
{
    detail::X509Ptr cert;
    HRESULT hr = detail::DecodeCertificate(der, &cert);
    if (FAILED(hr))
        return hr;
    Fingerprint digest;
    Fingerprint keyId;
    SHA1(der.data(), der.size(), digest.data());
    hr = detail::PublicKeyId(cert.get(), &keyId);
    if (FAILED(hr))
        return hr;
    hr = impl_->Change(kIdentitiesChanged, [&] {
        detail::Statement st;
        HRESULT step = st.Prepare(impl_->db, "INSERT INTO certificates(sha1, key_id, der) VALUES(?1, ?2, ?3)"
                                             " ON CONFLICT(sha1) DO NOTHING");
        st.Bind(1, std::span<const uint8_t>(digest));
        st.Bind(2, std::span<const uint8_t>(keyId));
        st.Bind(3, der);
        if (SUCCEEDED(step))
            step = st.Step();
        if (FAILED(step))
            return step;
        // ON CONFLICT DO NOTHING is no error in SQLite, so only the number of changed rows tells a
        // new certificate from a known one.
        return sqlite3_changes(impl_->db) > 0 ? S_OK : S_FALSE;
    });
    if (SUCCEEDED(hr) && sha1 != nullptr)
        *sha1 = digest;
    return hr;
}

// *out is changed only when a certificate was found and read completely.
HRESULT KeyStore::FindCertificate(const Fingerprint& sha1, Certificate* out)
{
    if (out == nullptr)
        return E_POINTER;
    return NoThrow([&] {
        std::lock_guard lock(impl_->mutex);
        impl_->FollowPath();
        detail::Statement st;
        HRESULT hr = st.Prepare(impl_->db, (std::string(kCertificateColumns) + " WHERE c.sha1 = ?1").c_str());
        st.Bind(1, std::span<const uint8_t>(sha1));
        if (SUCCEEDED(hr))
            hr = st.Step();
        // S_OK from Step means that there is a row. Any other value ends the search here, be it an
        // error or the success code for no match, and is passed to the caller.
        if (hr != S_OK)
            return hr;
        Certificate found;
        hr = CertificateFromRow(st, &found);
        if (SUCCEEDED(hr))
            *out = std::move(found);
        return hr;
    });
}

// Gives the certificates in the order of their ids. They are collected in a list of their own, so
// a failure halfway leaves *out as it was.
HRESULT KeyStore::ListCertificates(std::vector<Certificate>* out)
{
    if (out == nullptr)
        return E_POINTER;
    return NoThrow([&] {
        std::vector<Certificate> found;
        std::lock_guard lock(impl_->mutex);
        impl_->FollowPath();
        detail::Statement st;
        HRESULT hr = st.Prepare(impl_->db, (std::string(kCertificateColumns) + " ORDER BY c.id").c_str());
        // hr is tested before Step overwrites it; without that, an error from CertificateFromRow
        // would be lost on the next round. The loop also ends when Step has no more rows, which is
        // a success.
        while (SUCCEEDED(hr) && (hr = st.Step()) == S_OK) {
            Certificate cert;
            hr = CertificateFromRow(st, &cert);
            if (SUCCEEDED(hr))
                found.push_back(std::move(cert));
        }
        if (FAILED(hr))
            return hr;
        *out = std::move(found);
        return S_OK;
    });
}

// Deletes by fingerprint and returns S_FALSE if there was no such certificate. The statement names
// only the certificates table, not the keys.
HRESULT KeyStore::DeleteCertificate(const Fingerprint& sha1)
{
    return impl_->ChangeWhatIsThere(kIdentitiesChanged, [&] {
        detail::Statement st;
        HRESULT hr = st.Prepare(impl_->db, "DELETE FROM certificates WHERE sha1 = ?1");
        st.Bind(1, std::span<const uint8_t>(sha1));
        if (SUCCEEDED(hr))
            hr = st.Step();
        if (FAILED(hr))
            return hr;
        return sqlite3_changes(impl_->db) > 0 ? S_OK : S_FALSE;
    });
}

}  // namespace kestrin::keystore
