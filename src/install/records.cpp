#include "install/records.hpp"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "paths/atomic_file.hpp"

namespace install {
namespace {

namespace fs = std::filesystem;

// Serialises every read, change and write of an install index in this process. Sync commands on
// the main thread and install or locate tasks elsewhere all mutate the same file.
std::mutex index_mutex;

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

template <class T>
std::optional<T> read_json_file(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto value = json::read<T>(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

Result<void> write_index_unlocked(const fs::path& index_path,
                                  const std::vector<InstallRecord>& records) {
    if (index_path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(index_path.parent_path(), ec);
        if (ec) return fail(ec.message());
    }
    return paths::write_file_atomic(index_path, json::write(records));
}

// The index a mutation starts from. An index that exists but cannot be read or parsed would be
// replaced by one holding only the new change; it is moved aside first so that a hand edit gone
// wrong (or a file another program damaged) can still be recovered.
std::vector<InstallRecord> read_index_for_change(const fs::path& index_path) {
    if (auto records = read_json_file<std::vector<InstallRecord>>(index_path)) return *records;
    std::error_code ec;
    if (fs::exists(index_path, ec)) {
        auto aside = index_path;
        aside += ".damaged";
        fs::rename(index_path, aside, ec);
    }
    return {};
}

bool same_game(const InstallRecord& record, std::string_view slug, std::string_view platform) {
    return record.slug == slug && record.platform == platform;
}

}  // namespace

std::optional<InstallRecord> find_record(const std::vector<InstallRecord>& records,
                                         std::string_view slug, std::string_view platform) {
    for (const auto& record : records)
        if (same_game(record, slug, platform)) return record;
    return std::nullopt;
}

std::vector<InstallRecord> read_index(const fs::path& index_path) {
    return read_json_file<std::vector<InstallRecord>>(index_path)
        .value_or(std::vector<InstallRecord>{});
}

Result<void> write_index(const fs::path& index_path, const std::vector<InstallRecord>& records) {
    std::lock_guard lock(index_mutex);
    return write_index_unlocked(index_path, records);
}

Result<void> upsert_index_p(const fs::path& index_path, std::string_view slug,
                            std::string_view install_path, std::string_view version,
                            std::string_view platform) {
    std::lock_guard lock(index_mutex);
    auto records = read_index_for_change(index_path);
    std::erase_if(records, [&](const auto& r) { return same_game(r, slug, platform); });
    records.push_back(InstallRecord{std::string(slug), std::string(install_path),
                                    std::string(version), std::string(platform), std::nullopt});
    return write_index_unlocked(index_path, records);
}

Result<void> remove_index_p(const fs::path& index_path, std::string_view slug,
                            std::string_view platform) {
    std::lock_guard lock(index_mutex);
    auto records = read_index_for_change(index_path);
    std::erase_if(records, [&](const auto& r) { return same_game(r, slug, platform); });
    return write_index_unlocked(index_path, records);
}

Result<void> set_launch_exe_p(const fs::path& index_path, std::string_view slug,
                              std::string_view platform,
                              const std::optional<std::string>& launch_exe) {
    std::lock_guard lock(index_mutex);
    auto records = read_index_for_change(index_path);
    for (auto& record : records) {
        if (!same_game(record, slug, platform)) continue;
        record.launchExe = launch_exe;
        return write_index_unlocked(index_path, records);
    }
    return {};
}

std::vector<engine::FileEntry> read_state(const fs::path& folder) {
    auto files = read_json_file<std::vector<engine::FileEntry>>(folder / state_file_name);
    if (files && !files->empty()) return std::move(*files);
    if (auto marker = read_marker(folder); marker && !marker->files.empty())
        return std::move(marker->files);
    return {};
}

Result<void> write_state(const fs::path& folder, const std::vector<engine::FileEntry>& files) {
    return paths::write_file_atomic(folder / state_file_name, json::write(files));
}

std::optional<GameMarker> read_marker(const fs::path& folder) {
    return read_json_file<GameMarker>(folder / marker_file_name);
}

Result<void> write_marker_p(const fs::path& folder, std::string_view slug, std::string_view version,
                            std::string_view platform,
                            const std::vector<engine::FileEntry>& files) {
    GameMarker marker{std::string(slug), std::string(version), std::string(platform), files};
    return paths::write_file_atomic(folder / marker_file_name, json::write(marker));
}

}  // namespace install
