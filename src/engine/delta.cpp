#include <fmt/format.h>

#include "engine/download/sha256.hpp"
#include "engine/install.hpp"
#include "engine/patch.hpp"
#include "engine/place.hpp"
#include "paths/file_io.hpp"

namespace engine {

namespace fs = std::filesystem;

Result<fs::path> delta_target(const InstallCall& call, const FileEntry& entry) {
    if (call.stop.raised()) return fail_cancelled();
    auto target = target_path(call.folder, entry.path);
    if (!target) return fail(fmt::format("unsafe path {}", entry.path));
    // The new version is written beside the old one: not through a link on the way.
    QMX_TRY(check_place(call.folder, *target));

    std::error_code ec;
    auto size = fs::file_size(*target, ec);
    if (ec) return std::unexpected(paths::fs_error(ec, *target));
    if (size > patch::max_reference_size) return fail("reference too large for delta");
    return *target;
}

Result<void> apply_fetched_delta(const InstallCall& call, const FileEntry& entry,
                                 const fs::path& target, std::span<const std::byte> patch_data) {
    // The patch was fetched after the target was checked: check the way to it again.
    if (auto r = check_place(call.folder, target); !r) return r;
    fs::path output = target;
    output += ".delta.part";
    auto applied = patch::apply_zstd_patch(target, patch_data, output, entry.size, entry.path);
    if (!applied) return applied;
    auto digest = download::sha256_file(output);
    QMX_TRY(digest);
    std::error_code ec;
    if (*digest != entry.sha256) {
        fs::remove(output, ec);
        return fail(fmt::format("delta result sha mismatch for {}", entry.path));
    }
    fs::rename(output, target, ec);
    if (ec) return std::unexpected(paths::fs_error(ec, target));
    return {};
}

}  // namespace engine
