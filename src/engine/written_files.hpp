#pragma once

// The files that the install engine itself placed in an install folder, each with the digest it
// had when placed. The record lives in ".qmx-written.json" beside the install state file, and only
// the engine writes it: a locate or a folder scan never does, so a file that they listed (the
// player's saves, a game file the user copied in, whatever else the folder held) is never taken
// for one the launcher wrote. Deleting stale files goes by this record alone.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/result.hpp"
#include "engine/manifest.hpp"
#include "json/record.hpp"

namespace engine {

class WrittenFiles {
  public:
    // The record of this game (slug and platform) in the folder. A missing or damaged record, or
    // one that another game's install left, reads as empty, and the next save replaces it.
    static WrittenFiles read(const std::filesystem::path& folder, std::string_view slug,
                             std::string_view platform);

    // A file placed at `path` (a manifest path) with this digest.
    void add(std::string_view path, std::string_view sha256);

    // Deletes each path of `stale` that the launcher placed and that still holds what it placed,
    // unless a path of `keep` names the same place in another spelling. Nothing is deleted through
    // a symbolic link or outside the folder, and a failure to delete is ignored.
    void delete_stale(const std::vector<std::string>& stale, const std::vector<FileEntry>& keep);

    // Writes the record (atomically) when it changed since it was read or last saved.
    Result<void> save();

    // The record's form on disk; places are kept in one spelling (see `normal_path`).
    struct Record {
        std::string slug;
        std::string platform;
        std::map<std::string, std::string> files;  // place → digest when placed

        static constexpr auto json_fields() {
            return std::tuple{json::required("slug", &Record::slug),
                              json::required("platform", &Record::platform),
                              json::required("files", &Record::files)};
        }
    };

  private:
    WrittenFiles(std::filesystem::path folder, Record record)
        : m_folder(std::move(folder)), m_record(std::move(record)) {}

    std::filesystem::path m_folder;
    Record m_record;
    bool m_changed = false;
};

}  // namespace engine
