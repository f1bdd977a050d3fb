// Decoding and naming of certificates, shared by every part of the store.
#include <openssl/sha.h>

#include <cstring>

#include "ossl_util.h"

namespace kestrin::keystore {
namespace detail {

// *out is assigned only on success. The size limit also keeps the length within what the cast to
// long can hold.
HRESULT DecodeCertificate(std::span<const uint8_t> der, X509Ptr* out)
{
    if (der.empty() || der.size() > kMaxCertificateSize)
        return E_INVALIDARG;
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it has read, so this also refuses bytes that follow a complete
    // certificate.
    if (!cert || p != der.data() + der.size())
        return KEYSTORE_E_BAD_CERTIFICATE;
    *out = std::move(cert);
    return S_OK;
}

HRESULT EncodeCertificate(X509* cert, std::vector<uint8_t>* der, Fingerprint* sha1)
{
    // Called without a buffer, i2d_X509 only returns the length. The second call writes and
    // advances its pointer, which is why it gets the copy p.
    int len = i2d_X509(cert, nullptr);
    if (len <= 0 || static_cast<size_t>(len) > kMaxCertificateSize)
        return KEYSTORE_E_BAD_CERTIFICATE;
    der->resize(static_cast<size_t>(len));
    unsigned char* p = der->data();
    if (i2d_X509(cert, &p) != len)
        return KEYSTORE_E_BAD_CERTIFICATE;
    if (sha1 != nullptr)
        SHA1(der->data(), der->size(), sha1->data());
    return S_OK;
}

// Hashes the whole encoded public key structure, algorithm included, and not just the key bits.
// Certificates with the same encoded key share this id, which is how the store links them to a
// private key.
HRESULT PublicKeyId(X509* cert, Fingerprint* out)
{
    unsigned char* spki = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    if (len <= 0)
        return KEYSTORE_E_BAD_CERTIFICATE;
    SHA1(spki, static_cast<size_t>(len), out->data());
    OPENSSL_free(spki);
    return S_OK;
}

// RSA-PSS keys are reported as Rsa too.
void DescribeKey(EVP_PKEY* key, KeyType* type, int* bits)
{
    int id = EVP_PKEY_get_base_id(key);
    *type = id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS ? KeyType::Rsa
            : id == EVP_PKEY_EC                          ? KeyType::Ec
                                                         : KeyType::Other;
    *bits = EVP_PKEY_get_bits(key);
}

}  // namespace detail

// Decoding serves only as a check; the digest is taken over the given bytes, which
// DecodeCertificate has found to be exactly one certificate.
HRESULT CertificateSha1(std::span<const uint8_t> der, Fingerprint* out)
{
    if (out == nullptr)
        return E_POINTER;
    detail::X509Ptr cert;
    HRESULT hr = detail::DecodeCertificate(der, &cert);
    if (FAILED(hr))
        return hr;
    SHA1(der.data(), der.size(), out->data());
    return S_OK;
}

// Upper-case digits without separators, high half first: byte 0x3F adds "3F".
std::string FingerprintHex(const Fingerprint& sha1)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : sha1) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// S_FALSE with an empty *out means that the certificate is readable but has no usable common name.
HRESULT CertificateCommonName(std::span<const uint8_t> der, std::string* out)
{
    if (out == nullptr)
        return E_POINTER;
    out->clear();
    detail::X509Ptr cert;
    HRESULT hr = detail::DecodeCertificate(der, &cert);
    if (FAILED(hr))
        return hr;
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // -1 starts the search before the first entry, so the first common name is taken if there are
    // several.
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0)
        return S_FALSE;
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (len < 0)
        return S_FALSE;
    // assign may throw, and utf8 belongs to OpenSSL's heap with no owner object, so it has to be
    // freed on this path as well.
    try {
        out->assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
        OPENSSL_free(utf8);
        return E_OUTOFMEMORY;
    }
    OPENSSL_free(utf8);
    return S_OK;
}

bool PrintNameMatches(std::string_view printName, std::string_view text, NameMatch how)
{
    if (how == NameMatch::Exact)
        return printName == text;
    // An empty text would be a prefix of every name, so it is ruled out here. With Exact it still
    // matches an empty name.
    return !text.empty() && printName.starts_with(text);
}

}  // namespace kestrin::keystore
