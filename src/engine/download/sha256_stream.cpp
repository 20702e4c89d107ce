/*
 * Feeds data into one OpenSSL digest context and turns the result into hex text. File input takes
 * the same path as memory input: update_from_file opens the file, update_from reads it block by
 * block, and each block goes through update. Construction, restart and finish each set the context
 * up anew, so feeding can begin right after any of them.
 */
#include "engine/download/sha256_stream.hpp"

#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "paths/file_io.hpp"

namespace engine::download {

namespace {

// 64 KiB reads hash fastest here; the digest does not depend on the buffer size.
constexpr std::size_t read_size = 64 * 1024;

// The algorithm, looked up once for the program: naming it at each start makes OpenSSL look it up
// again, under a lock that every download thread takes for each of many small files.
const EVP_MD* sha256_algorithm() {
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // If the fetch gives null, OpenSSL's built-in SHA-256 is used instead.
    return fetched ? fetched : EVP_sha256();
}

}  // namespace

struct Sha256Stream::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    State() { EVP_DigestInit_ex(ctx, sha256_algorithm(), nullptr); }
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : m_state(std::make_unique<State>()) {}
// A moved-from stream has no State: it may only be assigned to or destroyed, since the other
// methods dereference it.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view data) {
    EVP_DigestUpdate(m_state->ctx, data.data(), data.size());
}

Result<void> Sha256Stream::update_from_file(const std::filesystem::path& path, std::uint64_t length,
                                            const StopFlag& stop) {
    auto file = paths::open_for_reading(path, path);
    QMX_TRY(file);
    return update_from(file->get(), length, path, stop);
}

Result<void> Sha256Stream::update_from(int fd, std::optional<std::uint64_t> length,
                                       const std::filesystem::path& name, const StopFlag& stop) {
    std::vector<char> buffer(read_size);
    // Without a length the end of the file ends the loop. With 100000, the first read asks for
    // 65536 bytes and, if that came whole, the next for 34464.
    std::uint64_t left = length.value_or(UINT64_MAX);
    while (left > 0) {
        if (stop.raised()) return fail_cancelled();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        auto n = paths::read_some(fd, {buffer.data(), want}, name);
        QMX_TRY(n);
        if (*n == 0) {
            if (!length) return {};
            return fail(fmt::format("{}: file is shorter than expected", name.string()));
        }
        update({buffer.data(), *n});
        left -= *n;
    }
    return {};
}

void Sha256Stream::restart() {
    EVP_DigestInit_ex(m_state->ctx, sha256_algorithm(), nullptr);
}

std::string Sha256Stream::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_state->ctx, digest, &size);
    // A finalised context takes no more data until it is initialised again.
    EVP_DigestInit_ex(m_state->ctx, sha256_algorithm(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: byte 0xa7 becomes "a7".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace engine::download
