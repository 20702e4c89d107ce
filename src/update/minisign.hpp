#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

// Verification of minisign signatures (Ed25519), the format in which launcher update packages are
// signed.
namespace update::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Reads a public key in the form the configuration carries it: standard base64 of the whole key
// file (an "untrusted comment:" line, then the key line).
Result<PublicKey> read_public_key(std::string_view encoded_key_file);

// Checks a detached signature, given as standard base64 of the whole signature file, over `data`.
// Both the prehashed ("ED": BLAKE2b-512 of the data) and the legacy ("Ed": the data itself) kinds
// are accepted. The trusted comment is covered by the global signature and checked too, so a
// tampered comment fails like a tampered package.
Result<void> verify(std::string_view data, std::string_view encoded_signature_file,
                    const PublicKey& key);

// The same over the content of the file at `file` (a link there is not followed), read block by
// block for a prehashed signature so that a large package is never held in memory. A legacy
// signature covers the whole content at once: the file is mapped rather than read.
Result<void> verify_file(const std::filesystem::path& file, std::string_view encoded_signature_file,
                         const PublicKey& key);

}  // namespace update::minisign
