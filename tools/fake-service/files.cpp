// Game content helpers: generated files, folders, archives, digests, zlib and zstd patches.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include "fake_service.hpp"

namespace fake {

std::vector<FileData> generate_files(const std::vector<std::uint64_t>& sizes, std::uint32_t seed,
                                     std::string_view prefix) {
    std::vector<FileData> files;
    files.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + i * 0x100000001B3ULL + sizes[i]);
        std::string bytes(sizes[i], '\0');
        // Half random, half a repeating text, so that compression and patches have something to
        // work with, as real game data would.
        for (std::size_t at = 0; at < bytes.size(); at += 8) {
            std::uint64_t word = rng();
            if ((at / 4096) % 2 == 1) word = 0x2e6c656e69617274ULL + (at / 4096);
            for (std::size_t b = 0; b < 8 && at + b < bytes.size(); ++b)
                bytes[at + b] = static_cast<char>(word >> (8 * b));
        }
        files.push_back({fmt::format("{}{}.bin", prefix, i), std::move(bytes)});
    }
    return files;
}

std::vector<FileData> mutate_files(const std::vector<FileData>& files, std::uint32_t seed) {
    std::vector<FileData> out = files;
    std::mt19937 rng(seed);
    for (auto& f : out) {
        for (int i = 0; i < 4 && !f.bytes.empty(); ++i)
            f.bytes[rng() % f.bytes.size()] ^= static_cast<char>(1 + rng() % 255);
        f.bytes += fmt::format("v{}", seed);
    }
    return out;
}

Result<std::vector<FileData>> files_from_folder(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<FileData> files;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) return fail("cannot read " + it->path().string());
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        files.push_back({it->path().lexically_relative(dir).generic_string(), std::move(bytes)});
    }
    if (ec) return fail(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
    std::sort(files.begin(), files.end(),
              [](const FileData& a, const FileData& b) { return a.path < b.path; });
    return files;
}

Result<std::string> make_archive(const std::vector<FileData>& files, ArchiveFormat format) {
    archive* a = archive_write_new();
    const bool deflate = format == ArchiveFormat::zip_deflate;
    if (format == ArchiveFormat::tar) {
        archive_write_set_format_pax_restricted(a);
    } else {
        archive_write_set_format_zip(a);
        if (deflate)
            archive_write_zip_set_compression_deflate(a);
        else
            archive_write_zip_set_compression_store(a);
    }
    // The archive ends where its data ends, with no padding to a whole block.
    archive_write_set_bytes_in_last_block(a, 1);
    // Deflate never grows data by more than a few bytes per 16 KiB block; add room for the
    // headers and the central directory or the end of the tar.
    std::size_t room = 4 * 1024 * 1024;
    for (const auto& f : files)
        room += f.bytes.size() + (deflate ? f.bytes.size() / 16 : 0) + 4 * f.path.size() + 2048;
    std::string buffer(room, '\0');
    std::size_t used = 0;
    if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
        archive_write_free(a);
        return fail("cannot open archive writer");
    }
    for (const auto& f : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, f.path.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(f.bytes.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_mtime(e, 1700000000, 0);
        bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
                  archive_write_data(a, f.bytes.data(), f.bytes.size()) ==
                      static_cast<la_ssize_t>(f.bytes.size());
        archive_entry_free(e);
        if (!ok) {
            std::string msg = archive_error_string(a) ? archive_error_string(a) : "archive write";
            archive_write_free(a);
            return fail(msg);
        }
    }
    if (archive_write_close(a) != ARCHIVE_OK) {
        archive_write_free(a);
        return fail("cannot finish archive");
    }
    archive_write_free(a);
    buffer.resize(used);
    return buffer;
}

Result<std::string> make_zip(const std::vector<FileData>& files) {
    return make_archive(files, ArchiveFormat::zip_deflate);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

Result<std::string> make_patch(std::string_view old_bytes, std::string_view new_bytes) {
    // Like `zstd --patch-from`: the window must cover the old file and the new one, so that every
    // match into the prefix stays reachable, and long-distance matching finds those matches (the
    // level's own match finder only looks back a short way into a large prefix, so without it a
    // changed file's patch is nearly as large as the file).
    std::uint64_t span = old_bytes.size() + new_bytes.size() + 1;
    int window_log = 10;
    while (window_log < 31 && (std::uint64_t{1} << window_log) < span) ++window_log;
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) return fail("zstd: cannot create context");
    auto check = [](size_t rc) { return !ZSTD_isError(rc); };
    if (!check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 3)) ||
        !check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log)) ||
        !check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1)) ||
        !check(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), new_bytes.size())) ||
        !check(ZSTD_CCtx_refPrefix(cctx.get(), old_bytes.data(), old_bytes.size())))
        return fail("zstd: cannot configure patch compression");
    std::string out(ZSTD_compressBound(new_bytes.size()), '\0');
    size_t n =
        ZSTD_compress2(cctx.get(), out.data(), out.size(), new_bytes.data(), new_bytes.size());
    if (ZSTD_isError(n)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
}

}  // namespace fake
