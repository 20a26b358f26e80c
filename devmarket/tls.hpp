#pragma once
// The self-signed certificate of the https listener (snapshot part uploads), made on first start.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>

namespace velotrix::devmarket::tls {

struct Pem {
    std::string certificate;
    std::string privateKey;
};

// A P-256 key and a certificate for 127.0.0.1 and localhost, valid for ten years.
std::expected<Pem, std::string> make_self_signed();

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};

// The certificate and key of a Pem as OpenSSL objects, freed with their owner.
struct Credentials {
    std::unique_ptr<X509, CertFree> certificate;
    std::unique_ptr<EVP_PKEY, KeyFree> key;
};
std::expected<Credentials, std::string> read_pem(const Pem& pem);

}  // namespace velotrix::devmarket::tls
