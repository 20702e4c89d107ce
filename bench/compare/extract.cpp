// qmx-bench-extract: the least a bundle stream needs, as the yardstick for the launcher's bundle
// install. Reads the stream on standard input (per file: 4-byte big-endian path length, the path,
// 8-byte big-endian size, the bytes; a zero path length ends it), writes each file below the
// folder given as the only argument and computes its SHA-256. Prints the file count.
//
//   curl ... /bundle | qmx-bench-extract DIR

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<char> buffer(1 << 20);
std::size_t have = 0;
std::size_t at = 0;

// Ensures `n` bytes are buffered at `at`; false at the end of input.
bool need(std::size_t n) {
    if (have - at >= n) return true;
    std::copy(buffer.begin() + static_cast<long>(at), buffer.begin() + static_cast<long>(have),
              buffer.begin());
    have -= at;
    at = 0;
    while (have < n) {
        ssize_t got = ::read(0, buffer.data() + have, buffer.size() - have);
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

std::uint64_t big_endian(std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        v = (v << 8) | static_cast<unsigned char>(buffer[at + i]);
    at += bytes;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qmx-bench-extract DIR < stream\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t files = 0;
    for (;;) {
        if (!need(4)) return 1;
        const auto path_length = big_endian(4);
        if (path_length == 0) break;
        if (!need(path_length + 8)) return 1;
        std::string path(buffer.data() + at, path_length);
        at += path_length;
        std::uint64_t left = big_endian(8);
        const auto target = root / path;
        std::filesystem::create_directories(target.parent_path());
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        while (left > 0) {
            if (!need(1)) return 1;
            std::size_t take = std::min<std::uint64_t>(left, have - at);
            EVP_DigestUpdate(md, buffer.data() + at, take);
            for (std::size_t off = 0; off < take;) {
                ssize_t w = ::write(fd, buffer.data() + at + off, take - off);
                if (w <= 0) return 1;
                off += static_cast<std::size_t>(w);
            }
            at += take;
            left -= take;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(md, digest, &length);
        ::close(fd);
        ++files;
    }
    EVP_MD_CTX_free(md);
    std::printf("%zu\n", files);
    return 0;
}
