#pragma once

// The throw-away certificate authority and server certificate of the fake service.

#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/result.hpp"

namespace fake {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

struct ServerIdentity {
    std::unique_ptr<X509, X509Free> cert;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::filesystem::path ca_file;  // the CA certificate (PEM) that clients trust
};

// Makes a fresh CA and a server certificate for 127.0.0.1 and localhost signed by it, and writes
// the CA certificate to `dir`/ca.pem. No private key is written anywhere.
Result<ServerIdentity> make_identity(const std::filesystem::path& dir);

}  // namespace fake
