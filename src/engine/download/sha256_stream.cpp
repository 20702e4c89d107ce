#include "engine/download/sha256_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace engine::download {

struct Sha256Stream::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    State() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : m_state(std::make_unique<State>()) {}
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view data) {
    EVP_DigestUpdate(m_state->ctx, data.data(), data.size());
}

Result<void> Sha256Stream::update_from_file(const std::filesystem::path& path,
                                            std::uint64_t length) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(fmt::format("{}: {}", path.string(), std::generic_category().message(errno)));
    std::vector<char> buffer(64 * 1024);
    Result<void> result;
    while (length > 0) {
        ssize_t n = ::read(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), length));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result =
                fail(fmt::format("{}: {}", path.string(), std::generic_category().message(errno)));
            break;
        }
        if (n == 0) {
            result = fail(fmt::format("{}: file is shorter than expected", path.string()));
            break;
        }
        update({buffer.data(), static_cast<std::size_t>(n)});
        length -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return result;
}

std::string Sha256Stream::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_state->ctx, digest, &size);
    EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace engine::download
