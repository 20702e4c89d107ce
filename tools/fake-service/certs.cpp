/*
 * Creates one P-256 key for a CA and one for a server, self-signs the CA certificate, signs the
 * server certificate with the CA key, and leaves just the CA certificate on disk as PEM. Both
 * certificates come from one helper, which treats a missing issuer as self-signing. The CA has to
 * be built first, because the server certificate takes its issuer name and key identifier from it.
 */
#include "certs.hpp"

#include <cstdio>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace fake {
namespace {

using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL parses the text value; the context supplies the subject and issuer certificates that
// "hash" and "keyid" are worked out from. X509_add_ext stores a copy, so ext is freed on both
// outcomes.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

Result<Cert> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                       bool is_ca) {
    Cert cert(X509_new());
    if (!cert) return fail("X509_new failed");
    // The field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit set, DER would put a zero byte in front and the serial would take 17 bytes
    // instead of 16.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour back lets a client whose clock runs a little slow accept the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Quillmoss test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (is_ca) {
        ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
             add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    if (!ok) return fail("cannot add certificate extensions");
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return fail("X509_sign failed");
    return cert;
}

}  // namespace

Result<ServerIdentity> make_identity(const std::filesystem::path& dir) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) return fail("cannot generate keys");
    auto ca = make_cert(ca_key.get(), "Quillmoss test CA", nullptr, ca_key.get(), true);
    QMX_TRY(ca);
    auto server = make_cert(server_key.get(), "127.0.0.1", ca->get(), ca_key.get(), false);
    QMX_TRY(server);

    auto ca_file = dir / "ca.pem";
    FILE* f = std::fopen(ca_file.c_str(), "w");
    if (f == nullptr) return fail("cannot write " + ca_file.string());
    bool written = PEM_write_X509(f, ca->get()) == 1;
    // fclose stands first so that it runs even after a failed write, and its own flush error
    // counts too.
    written = std::fclose(f) == 0 && written;
    if (!written) return fail("cannot write " + ca_file.string());
    return ServerIdentity{std::move(*server), std::move(server_key), ca_file};
}

}  // namespace fake
