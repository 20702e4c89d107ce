#include "engine/written_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/download/sha256.hpp"
#include "engine/place.hpp"
#include "install/records.hpp"
#include "paths/atomic_file.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

}  // namespace

WrittenFiles WrittenFiles::read(const fs::path& folder, std::string_view slug,
                                std::string_view platform) {
    Record fresh{std::string(slug), std::string(platform), {}};
    auto text = read_text(folder / install::written_file_name);
    if (!text) return WrittenFiles(folder, std::move(fresh));
    auto record = json::read<Record>(*text);
    if (!record || record->slug != slug || record->platform != platform)
        return WrittenFiles(folder, std::move(fresh));
    return WrittenFiles(folder, std::move(*record));
}

void WrittenFiles::add(std::string_view path, std::string_view sha256) {
    auto place = normal_path(path);
    if (!place) return;
    auto& digest = m_record.files[*place];
    if (digest == sha256) return;
    digest = std::string(sha256);
    m_changed = true;
}

void WrittenFiles::delete_stale(const std::vector<std::string>& stale,
                                const std::vector<FileEntry>& keep) {
    std::set<std::string> kept;
    for (const auto& entry : keep)
        if (auto place = normal_path(entry.path)) kept.insert(*place);
    auto forget = [&](auto it) {
        m_record.files.erase(it);
        m_changed = true;
    };
    for (const auto& path : stale) {
        auto place = normal_path(path);
        if (!place || kept.contains(*place)) continue;
        auto written = m_record.files.find(*place);
        if (written == m_record.files.end()) continue;
        auto target = target_path(m_folder, path);
        if (!target || !check_place(m_folder, *target)) continue;
        struct stat st {};
        if (::lstat(target->c_str(), &st) != 0) {
            if (errno == ENOENT) forget(written);
            continue;
        }
        // Something else stands there now, or the file has been changed since: not the
        // launcher's any more.
        if (!S_ISREG(st.st_mode)) {
            forget(written);
            continue;
        }
        auto digest = download::sha256_file(*target);
        if (!digest) continue;
        if (*digest != written->second) {
            forget(written);
            continue;
        }
        if (::unlink(target->c_str()) == 0) forget(written);
    }
}

Result<void> WrittenFiles::save() {
    if (!m_changed) return {};
    if (auto r =
            paths::write_file_atomic(m_folder / install::written_file_name, json::write(m_record));
        !r)
        return r;
    m_changed = false;
    return {};
}

}  // namespace engine
