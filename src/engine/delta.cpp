#include <fmt/format.h>

#include "api/client.hpp"
#include "engine/download/sha256.hpp"
#include "engine/install.hpp"
#include "engine/patch.hpp"
#include "engine/place.hpp"
#include "paths/file_io.hpp"

namespace engine {

namespace fs = std::filesystem;

Result<fs::path> delta_target(const InstallCall& call, const FileEntry& entry) {
    if (stop_raised(call.stop)) return fail_cancelled();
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

Result<void> apply_delta(const InstallCall& call, download::DownloadClient& client,
                         const FileEntry& entry, const DeltaEntry& delta) {
    auto target = delta_target(call, entry);
    QMX_TRY(target);

    auto signed_urls = api::sign(call.settings, call.token, call.slug, call.platform,
                                 {delta.patchUrl}, call.stop.get());
    QMX_TRY(signed_urls);
    auto url = signed_urls->urls.find(delta.patchUrl);
    if (url == signed_urls->urls.end())
        return fail(fmt::format("no url for patch {}", delta.patchUrl));

    auto patch_data = client.fetch(url->second, call.stop);
    QMX_TRY(patch_data);
    return apply_fetched_delta(call, entry, *target,
                               std::as_bytes(std::span(patch_data->data(), patch_data->size())));
}

}  // namespace engine
