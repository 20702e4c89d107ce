#pragma once

// Rebuilding a file from its previous version and a zstd patch made against that version.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace engine::patch {

// Largest reference file a patch may be decoded against (4 GiB, inclusive).
inline constexpr std::uint64_t max_reference_size = 4'294'967'296ULL;

// "zstd: " followed by the library's name for the error code.
Error zerr(std::size_t code);

// Decodes one zstd frame from `patch` with the content of `reference` as its prefix and writes
// the result to `output` (made afresh as `paths::open_for_writing` makes it). Bytes after the
// first frame are ignored. The reference is mapped, not read, so memory use is the patch plus a
// 1 MiB output buffer. Output that would pass `max_size` bytes is not written: the call fails
// with "<name> is larger than the manifest says". On any failure `output` is removed again.
Result<void> apply_zstd_patch(const std::filesystem::path& reference,
                              std::span<const std::byte> patch, const std::filesystem::path& output,
                              std::uint64_t max_size, std::string_view name);

}  // namespace engine::patch
