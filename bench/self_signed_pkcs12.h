// A self-signed identity of the benchmarks, as a PKCS#12 file.
#pragma once

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace kestrin::bench {

// `key` with a self-signed certificate named `name`, password "secret", one
// iteration: the set-up of many identities stays short.
inline std::vector<unsigned char> SelfSignedPkcs12(EVP_PKEY* key, const std::string& name)
{
    X509* x509 = X509_new();
    X509_set_version(x509, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_NAME* subject = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x509, subject);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_set_pubkey(x509, key);
    X509_sign(x509, key, EVP_sha256());
    PKCS12* p12 = PKCS12_create("secret", name.c_str(), key, x509, nullptr, 0, 0, 1, 1, 0);
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(p12, &der);
    std::vector<unsigned char> file(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(x509);
    return file;
}

}  // namespace kestrin::bench
