/*
 * Answers request paths from a table of brotli-compressed files held in memory. `serve` turns the
 * path into a key, and `lookup` finds the entry by a linear scan and decompresses it afresh. A
 * miss falls back to the start page, whose key then decides the content type. Nothing is kept
 * between calls, and each result owns its bytes.
 */
#include "lib/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace run {
namespace {

constexpr std::string_view start_page = "/index.html";

std::optional<std::string> decompress(std::span<const std::uint8_t> stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 16384> buffer{};
    const std::uint8_t* next_in = stored.data();
    size_t available_in = stored.size();
    // Starts as "more output" so that the loop runs at least once. All the input is offered at
    // once, so a decoder asking for more has met a truncated stream, which ends the loop as a
    // failure.
    BrotliDecoderResult status = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buffer.data();
        size_t available_out = buffer.size();
        // The decoder advances the input pointer and count itself, so only the output pair is
        // reset each round.
        status = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    // A stream must end exactly where the stored bytes end; anything else is a broken entry.
    bool whole = status == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    BrotliDecoderDestroyInstance(state);
    if (!whole) return std::nullopt;
    return out;
}

std::string normalise(std::string_view path) {
    // Cut before the empty test, so "?v=2" means the start page and "/app.js?v=2#top" gives
    // "/app.js".
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
        path = path.substr(0, cut);
    if (path.empty() || path == "/") return std::string(start_page);
    if (path.front() != '/') return "/" + std::string(path);
    return std::string(path);
}

}  // namespace

std::optional<std::string> lookup(const AssetTable& table, std::string_view key) {
    auto it = std::ranges::find(table.entries, key, &AssetEntry::key);
    if (it == table.entries.end()) return std::nullopt;
    return decompress(it->stored);
}

std::optional<ServedAsset> serve(const AssetTable& table, std::string_view path) {
    std::string key = normalise(path);
    auto bytes = lookup(table, key);
    if (!bytes) {
        // The key changes with the bytes: "/missing.png" is answered as "text/html".
        key = std::string(start_page);
        bytes = lookup(table, key);
        if (!bytes) return std::nullopt;
    }
    // Taken before `key` is moved from; the view points at a literal, not into `key`.
    std::string_view type = content_type(key);
    return ServedAsset{std::move(key), std::move(*bytes), type};
}

std::string_view content_type(std::string_view key) {
    struct Kind {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array kinds = {
        Kind{".html", "text/html"},        Kind{".js", "text/javascript"},
        Kind{".mjs", "text/javascript"},   Kind{".css", "text/css"},
        Kind{".png", "image/png"},         Kind{".svg", "image/svg+xml"},
        Kind{".json", "application/json"}, Kind{".ico", "image/x-icon"},
        Kind{".woff2", "font/woff2"},      Kind{".woff", "font/woff"},
        Kind{".jpg", "image/jpeg"},        Kind{".webp", "image/webp"},
    };
    for (const auto& kind : kinds)
        if (key.ends_with(kind.extension)) return kind.type;
    return "application/octet-stream";
}

std::string script_hash(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    // 32 digest bytes need 4 * 11 = 44 characters, plus the NUL that `EVP_EncodeBlock` writes but
    // leaves out of its count.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> text{};
    int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), written) + "'";
}

}  // namespace run
