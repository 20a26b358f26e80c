/*
 * Creates a self-signed P-256 certificate with its private key as PEM text, and parses such text
 * back into OpenSSL objects. Both directions go through memory BIOs, so no files are touched.
 * OpenSSL objects are held in unique_ptrs with matching deleters, which frees them on each early
 * return, and failures come back as text in the expected.
 */
#include "tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velotrix::devmarket::tls {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// The buffer belongs to the BIO and is not NUL-terminated, so it is copied by length before the
// BIO is freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

bool add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is given as both issuer and subject because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it at the end.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

std::expected<Pem, std::string> make_self_signed() {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected("tls: could not generate a key");
    std::unique_ptr<X509, CertFree> cert(X509_new());
    if (!cert) return std::unexpected("tls: could not create a certificate");
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(time(nullptr)));
    // Starting an hour back tolerates a client whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("devmarket local"), -1,
                               -1, 0);
    // Issuer equal to subject is what makes it self-signed, so the subject must be filled in
    // first.
    X509_set_issuer_name(cert.get(), name);
    // Clients match the host against these alternative names, so both the address and "localhost"
    // must be listed.
    if (!add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
        !add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"))
        return std::unexpected("tls: could not add certificate extensions");
    // The signature covers every field set above, so signing has to come last.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return std::unexpected("tls: could not sign the certificate");

    std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected("tls: could not write the certificate");
    return Pem{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

std::expected<Credentials, std::string> read_pem(const Pem& pem) {
    // BIO_new_mem_buf reads the string in place without copying, so pem must stay alive until
    // parsing is done.
    std::unique_ptr<BIO, BioFree> cert_bio(
        BIO_new_mem_buf(pem.certificate.data(), static_cast<int>(pem.certificate.size())));
    std::unique_ptr<BIO, BioFree> key_bio(
        BIO_new_mem_buf(pem.privateKey.data(), static_cast<int>(pem.privateKey.size())));
    if (!cert_bio || !key_bio) return std::unexpected("tls: the stored certificate cannot be read");
    Credentials out{
        std::unique_ptr<X509, CertFree>(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)),
        std::unique_ptr<EVP_PKEY, KeyFree>(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr))};
    // Either pointer is null if its text did not parse; the half that did is freed with out.
    if (!out.certificate || !out.key) return std::unexpected("tls: the stored certificate cannot be read");
    return out;
}

}  // namespace velotrix::devmarket::tls
