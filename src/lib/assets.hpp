#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace run {

// One file of the embedded front end: its key (its path below the build output, with a leading
// "/") and one complete brotli stream that decompresses to the file's bytes.
struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> stored;
};

// The read-only table of the embedded front end, and the hashes of its scripts in the form a
// content security policy names them ("'sha256-<base64>'").
struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> script_hashes;
};

// The key's decompressed bytes, decompressed whole on every call; nothing when the key is not in
// the table or its stream does not decompress.
std::optional<std::string> lookup(const AssetTable& table, std::string_view key);

// What the window shell answers for a request path: the file and its content type.
struct ServedAsset {
    std::string key;
    std::string bytes;
    std::string_view content_type;
};

// Serves a request path: "" and "/" mean the start page, a path without its leading "/" names the
// same key, a query or fragment is ignored, and a path outside the table answers the start page.
// Nothing only when the start page itself is missing.
std::optional<ServedAsset> serve(const AssetTable& table, std::string_view path);

// The content type served for a key, by its extension.
std::string_view content_type(std::string_view key);

// "'sha256-" + standard base64 of the SHA-256 of the bytes + "'".
std::string script_hash(std::string_view bytes);

}  // namespace run
