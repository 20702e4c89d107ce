#include "engine/manifest.hpp"

#include <fmt/format.h>

#include "engine/place.hpp"

namespace engine::manifest {

Result<void> check_names(const Manifest& manifest) {
    std::unordered_set<std::string> places;
    places.reserve(manifest.files.size());
    for (const auto& entry : manifest.files) {
        auto place = normal_path(entry.path);
        if (!place) continue;
        if (!places.insert(*place).second)
            return fail(fmt::format("manifest names \"{}\" twice", *place));
    }
    return {};
}

SyncPlan diff(const Manifest& manifest, const std::vector<FileEntry>& local) {
    const auto local_hashes = hash_by_path(local);
    const auto manifest_paths = path_set(manifest.files);
    SyncPlan plan;
    for (const auto& entry : manifest.files) {
        auto it = local_hashes.find(entry.path);
        if (it == local_hashes.end() || it->second != entry.sha256) plan.to_fetch.push_back(entry);
    }
    for (const auto& entry : local) {
        if (!manifest_paths.contains(entry.path)) plan.to_delete.push_back(entry.path);
    }
    return plan;
}

std::unordered_map<std::string, std::string> hash_by_path(const std::vector<FileEntry>& files) {
    std::unordered_map<std::string, std::string> out;
    for (const auto& f : files) out.insert_or_assign(f.path, f.sha256);
    return out;
}

std::unordered_set<std::string> path_set(const std::vector<FileEntry>& files) {
    std::unordered_set<std::string> out;
    for (const auto& f : files) out.insert(f.path);
    return out;
}

std::vector<FileEntry> entries_outside(const std::vector<FileEntry>& files,
                                       const std::unordered_set<std::string>& paths) {
    std::vector<FileEntry> out;
    for (const auto& f : files)
        if (!paths.contains(f.path)) out.push_back(f);
    return out;
}

}  // namespace engine::manifest
