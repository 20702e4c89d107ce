// minisign public keys and signatures. The input is a key file, a signature file and the signed
// data, split at the first two NULs; the files are given to the readers base64-encoded, as the
// configuration and the update document carry them, and also as they are, as hostile base64 text.
// A signature that verifies must stop verifying once the data changes.

#include <sodium.h>

#include "support.hpp"
#include "update/minisign.hpp"

namespace {

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

void check(std::string_view key_text, std::string_view signature_text, std::string_view data) {
    auto key = update::minisign::read_public_key(key_text);
    if (!key) return;
    if (!update::minisign::verify(data, signature_text, *key)) return;
    std::string changed(data);
    changed.push_back('\n');
    fuzz::expect(!update::minisign::verify(changed, signature_text, *key),
                 "a signature still verifies after the data changed");
    if (!data.empty()) {
        changed.assign(data.substr(1));
        fuzz::expect(!update::minisign::verify(changed, signature_text, *key),
                     "a signature still verifies after the data changed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::split(fuzz::as_text(data, size), 3);
    check(base64(parts[0]), base64(parts[1]), parts[2]);
    check(parts[0], parts[1], parts[2]);
    return 0;
}
