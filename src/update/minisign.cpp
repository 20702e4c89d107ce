/*
 * Checks update packages against minisign signatures with libsodium. A key or signature arrives as
 * base64 of a whole minisign file, whose own lines hold base64 again, so both are decoded twice.
 * read_public_key produces the key that verify and verify_file take. Those two first compare key
 * ids, then check the package bytes either directly or through a BLAKE2b digest, as the
 * signature's algorithm tag demands. Both finish in conclude, which also checks the trusted
 * comment.
 */
#include "update/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>

#include <cerrno>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "paths/file_io.hpp"

namespace update::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// sodium_init runs once, on the first call, and its outcome is kept. It returns 1 when the library
// was already initialised, so any value from 0 up counts as success.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    // For "  ab\n" the first kept index is 2 and the last is 3, giving a length of 2. Text of
    // nothing but blanks has already returned empty.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::string> base64_decode(std::string_view text) {
    text = trim(text);
    // Room for the largest result plus a spare group: 8 characters decode to at most 6 bytes and
    // get 9. The string is cut to the real length after decoding.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports success even if it stopped at a foreign character,
    // so the position is compared with the end of the text. No characters are ignored, so a line
    // break inside the text makes the decoding fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// The lines of a key or signature file; a carriage return before a line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. A final line feed adds no
    // empty line: "a\r\nb\n" gives "a" and "b", while an empty line in the middle is kept.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
    // minisign shows key ids as the little-endian 64-bit number in upper-case hex.
    std::string out;
    // Walks from the last byte to the first: bytes 01 02 03 04 05 06 07 08 print as
    // "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

// Owns copies of its bytes, because the decoded file they come from is gone when read_signature
// returns. prehashed says whether the signature covers a digest of the package or the package
// itself.
struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

Result<Signature> read_signature(std::string_view encoded) {
    const auto invalid = [] {
        return fail("the update signature is not a valid minisign signature");
    };
    const auto file = base64_decode(encoded);
    if (!file) return invalid();
    const auto lines = lines_of(*file);
    // The four lines are a comment, the package signature, the trusted comment and the global
    // signature. Further lines are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix))
        return invalid();
    const auto sig = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    // The signature line holds a 2-byte algorithm tag, an 8-byte key id and a 64-byte signature,
    // 74 bytes in all. These exact sizes are what make the fixed copies below stay in bounds.
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global ||
        global->size() != crypto_sign_BYTES)
        return invalid();

    Signature out;
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    // The tags differ only in the case of the second letter: "ED" signs a digest, "Ed" the package
    // itself.
    if (algorithm == "ED")
        out.prehashed = true;
    else if (algorithm != "Ed")
        return fail("the update signature uses an unknown signature algorithm");
    std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
    std::copy_n(sig->begin() + 10, crypto_sign_BYTES, out.signature.begin());
    // Kept without its prefix and otherwise as it stands, blanks included, since the global
    // signature covers these exact bytes.
    out.trusted_comment = lines[2].substr(trusted_prefix.size());
    std::copy(global->begin(), global->end(), out.global_signature.begin());
    return out;
}

bool verify_detached(const std::uint8_t* signature, const void* message, std::size_t size,
                     const PublicKey& key) {
    return crypto_sign_verify_detached(signature, static_cast<const unsigned char*>(message), size,
                                       key.key.data()) == 0;
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view encoded_key_file) {
    const auto invalid = [] {
        return fail("the update signing key is not a valid minisign public key");
    };
    if (!sodium_ready()) return fail("the signature library could not be initialised");
    const auto file = base64_decode(encoded_key_file);
    if (!file) return invalid();
    const auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) return invalid();
    const auto raw = base64_decode(lines[1]);
    // A key line is 42 bytes: tag, key id and a 32-byte key. Its tag is "Ed" for both kinds of
    // signature, so "ED" is refused here though read_signature accepts it.
    if (!raw || raw->size() != 2 + 8 + 32 || !raw->starts_with("Ed")) return invalid();
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

namespace {

// The signature, once it is known to be one of the configured key.
Result<Signature> signature_of_key(std::string_view encoded_signature_file, const PublicKey& key) {
    if (!sodium_ready()) return fail("the signature library could not be initialised");
    auto sig = read_signature(encoded_signature_file);
    QMX_TRY(sig);
    // A matching id proves nothing by itself; it gives a clearer error than a failed verification
    // would, and the signature checks still follow.
    if (sig->key_id != key.key_id)
        return fail(fmt::format("the update was signed with another key (key id {}, expected {})",
                                hex_id(sig->key_id), hex_id(key.key_id)));
    return sig;
}

// After the package's own check: the global signature covers the file signature followed by the
// trusted comment.
Result<void> conclude(const Signature& sig, bool package_matches, const PublicKey& key) {
    if (!package_matches) return fail("the update package does not match its signature");
    // Including the package signature ties the comment to this one package, so a comment taken
    // from another signature file fails even when the same key signed it.
    std::string covered(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    covered += sig.trusted_comment;
    if (!verify_detached(sig.global_signature.data(), covered.data(), covered.size(), key))
        return fail("the trusted comment of the update signature does not verify");
    return {};
}

// Finishes the hash, so a state can be used for one call only. The digest length must equal the
// one given to crypto_generichash_init, here the maximum of 64 bytes.
bool matches_digest(const Signature& sig, crypto_generichash_state& state, const PublicKey& key) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return verify_detached(sig.signature.data(), digest.data(), digest.size(), key);
}

// A read-only mapping of a whole open file, unmapped when it goes.
class Mapping {
  public:
    Mapping(int fd, std::size_t size) : m_size(size) {
        // mmap refuses a length of zero, so an empty file is left unmapped. valid() still accepts
        // it, and data() then points to an empty string that is read for zero bytes.
        if (size == 0) return;
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED) m_data = at;
    }
    ~Mapping() {
        if (m_data) ::munmap(m_data, m_size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool valid() const { return m_data != nullptr || m_size == 0; }
    const void* data() const { return m_data ? m_data : ""; }

  private:
    std::size_t m_size;
    void* m_data = nullptr;
};

}  // namespace

Result<void> verify(std::string_view data, std::string_view encoded_signature_file,
                    const PublicKey& key) {
    auto sig = signature_of_key(encoded_signature_file, key);
    QMX_TRY(sig);
    bool good = false;
    if (sig->prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size());
        good = matches_digest(*sig, state, key);
    } else {
        good = verify_detached(sig->signature.data(), data.data(), data.size(), key);
    }
    return conclude(*sig, good, key);
}

Result<void> verify_file(const std::filesystem::path& file, std::string_view encoded_signature_file,
                         const PublicKey& key) {
    auto sig = signature_of_key(encoded_signature_file, key);
    QMX_TRY(sig);
    // With O_NOFOLLOW, opening fails if the last part of the path is a symbolic link. The bytes
    // are then read through this one descriptor, not by opening the path again.
    auto fd = paths::open_for_reading(file, file, O_NOFOLLOW);
    QMX_TRY(fd);
    bool good = false;
    if (sig->prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        // Hashing block by block keeps memory use at 64 KiB whatever the size of the package.
        std::vector<char> block(64 * 1024);
        for (;;) {
            auto got = paths::read_some(fd->get(), block, file);
            QMX_TRY(got);
            if (*got == 0) break;
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                                      *got);
        }
        good = matches_digest(*sig, state, key);
    } else {
        // This kind of signature is checked over the whole message in one call, so the file must
        // be contiguous in memory; mapping it avoids a heap copy of its full size.
        auto size = paths::file_size(fd->get(), file);
        QMX_TRY(size);
        const Mapping mapped(fd->get(), static_cast<std::size_t>(*size));
        // errno still holds the reason from mmap, so no other call that could change it may come
        // between.
        if (!mapped.valid()) return std::unexpected(paths::os_error(errno, file));
        good = verify_detached(sig->signature.data(), mapped.data(), *size, key);
    }
    return conclude(*sig, good, key);
}

}  // namespace update::minisign
