#include "engine/manifest.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/place.hpp"
#include "install/records.hpp"
#include "paths/atomic_file.hpp"

namespace engine::manifest {

namespace {

// The names an install gives the files it writes beside a target before they become it: the
// download's and the patch's partial files.
constexpr std::string_view partial_suffixes[] = {".part", ".delta.part"};

// Whether a place is one of the launcher's own files at the top of the folder, or a name it
// writes for one of them: a partial file of the kept archive, a record's temporary file.
bool launcher_name(std::string_view place) {
    if (place.find('/') != std::string_view::npos) return false;
    auto own = [](std::string_view name) {
        return std::ranges::find(install::own_file_names, name) != install::own_file_names.end();
    };
    if (own(place)) return true;
    for (auto suffix : partial_suffixes)
        if (place.ends_with(suffix) && own(place.substr(0, place.size() - suffix.size())))
            return true;
    auto temp = paths::atomic_temp_of(place);
    return temp && own(temp->target);
}

}  // namespace

namespace {

// `check_names` over the places of the entries, in entry order.
Result<void> check_places(const std::vector<std::string>& ordered) {
    std::unordered_set<std::string_view> places;
    places.reserve(ordered.size());
    for (const auto& place : ordered) {
        if (launcher_name(place))
            return fail(fmt::format("manifest names \"{}\", a file of the launcher's own", place));
        if (!places.insert(place).second)
            return fail(fmt::format("manifest names \"{}\" twice", place));
    }
    // Every folder that some entry's place lies in: a file can stand at none of them.
    std::unordered_set<std::string_view> folders;
    for (const auto& place : ordered)
        for (auto slash = place.find('/'); slash != std::string::npos;
             slash = place.find('/', slash + 1))
            folders.insert(std::string_view(place).substr(0, slash));
    for (const auto& place : ordered) {
        if (folders.contains(place))
            return fail(
                fmt::format("manifest names \"{}\" as a file and as a folder of others", place));
        // The partial file of an entry is where its bytes wait until they are verified: another
        // entry there would share it, and a folder there would keep it from being made.
        for (auto suffix : partial_suffixes) {
            const std::string partial = place + std::string(suffix);
            if (!places.contains(partial) && !folders.contains(partial)) continue;
            const auto what = fmt::format("where the partial file of \"{}\" goes", place);
            return fail(fmt::format("manifest names \"{}\", {}", partial, what));
        }
    }
    return {};
}

}  // namespace

Result<void> check_names(const Manifest& manifest) {
    std::vector<std::string> places;
    places.reserve(manifest.files.size());
    for (const auto& entry : manifest.files)
        if (auto place = normal_path(entry.path)) places.push_back(std::move(*place));
    return check_places(places);
}

Result<void> check(const Manifest& manifest) {
    const bool archive = manifest.distribution == "archive";
    std::vector<std::string> places;
    places.reserve(manifest.files.size());
    for (const auto& entry : manifest.files) {
        auto place = normal_path(entry.path);
        if (!place)
            return fail(
                fmt::format("{} {}", archive ? "unsafe archive path" : "unsafe path", entry.path));
        places.push_back(std::move(*place));
    }
    QMX_TRY(check_places(places));
    std::uint64_t total = 0;
    for (const auto& entry : manifest.files) {
        if (entry.size > std::numeric_limits<std::uint64_t>::max() - total)
            return fail("the manifest's file sizes add up to more than 2^64 bytes");
        total += entry.size;
    }
    return {};
}

SyncPlan diff(const Manifest& manifest, const std::vector<FileEntry>& local) {
    const auto local_hashes = hash_by_path(local);
    const auto manifest_paths = path_set(manifest.files);
    SyncPlan plan;
    for (const auto& entry : manifest.files) {
        auto it = local_hashes.find(entry.path);
        if (it == local_hashes.end() || it->second != entry.sha256) plan.to_fetch.push_back(&entry);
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

std::unordered_set<std::string> path_set(const std::vector<const FileEntry*>& files) {
    std::unordered_set<std::string> out;
    for (const auto* f : files) out.insert(f->path);
    return out;
}

std::uint64_t total_size(const std::vector<FileEntry>& files) {
    std::uint64_t sum = 0;
    for (const auto& f : files) sum += f.size;
    return sum;
}

std::uint64_t total_size(const std::vector<const FileEntry*>& files) {
    std::uint64_t sum = 0;
    for (const auto* f : files) sum += f->size;
    return sum;
}

std::vector<FileEntry> entries_outside(const std::vector<FileEntry>& files,
                                       const std::unordered_set<std::string>& paths) {
    std::vector<FileEntry> out;
    out.reserve(files.size());
    for (const auto& f : files)
        if (!paths.contains(f.path)) out.push_back(f);
    return out;
}

}  // namespace engine::manifest
