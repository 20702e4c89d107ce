#pragma once

// Where an install may write and delete inside the folder it was given. The folder belongs to the
// user: a path from a manifest or a stream reaches it only through `paths::safe_join`, never names
// one of the launcher's own record files, and no file is created, written or deleted through a
// symbolic link that stands inside the folder.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "paths/file_io.hpp"

namespace engine {

// The place of a manifest or stream path below the install folder, or nothing when the path is
// unsafe: what `paths::safe_join` refuses, and the launcher's own files at the top of the folder
// (the install state file, the install marker, the record of written files and the install
// journal) in any spelling.
std::optional<std::filesystem::path> target_path(const std::filesystem::path& folder,
                                                 std::string_view relative);

// One spelling per place ("a//b", "a\b" and "a/./b" are all "a/b"), or nothing when unsafe.
std::optional<std::string> normal_path(std::string_view relative);

// Makes `target`, a path below `folder`, ready to be written: its folders exist (permission bits
// 0o777 before the umask) and none of them is a symbolic link, or anything but a folder; the error
// names the target, relative to the folder, and the link. Answers the folders it created, top
// first, and removes them again when it fails part way.
Result<std::vector<std::filesystem::path>> prepare_place(const std::filesystem::path& folder,
                                                         const std::filesystem::path& target);

// `prepare_place` for the many targets of one install below one folder, held open: a target whose
// folders all exist is checked in one step below the open folder, which refuses a link on any
// level (no walk of one look per level from the top); a target with a missing folder, or any
// other answer, gets the walk of `prepare_place`, which makes what is missing and names what is
// wrong. Nothing is remembered from one target to the next about what stands on the way, so a
// folder replaced by a link between two files is found as the walk would find it; what is
// remembered is which folders these calls made. Safe for several threads at once.
class Places {
  public:
    struct Prepared {
        std::vector<std::filesystem::path> made;  // as `prepare_place` answers
        // The target's own folder is one that a call of this object made: nothing the install
        // found stands in it, so neither the target nor its partial file was there before the
        // install's own downloads (two entries never share a name or a partial file's name).
        bool fresh = false;
        // The target's folder, opened for use as the folder of the target's names (not valid
        // when it could not be opened in one step below the folder): the partial file is made
        // and renamed there, without a walk of the whole path for each.
        paths::Fd dir;
    };

    explicit Places(std::filesystem::path folder);
    Result<Prepared> prepare(const std::filesystem::path& target);

  private:
    bool made_here(const std::string& below);
    // The folder `below` (relative) opened with no link on any level; not valid on failure.
    paths::Fd open_below(const std::filesystem::path& below) const;
    // Makes the missing folder `below` in its parent, opened as `open_below` opens, and opens it:
    // one step for the common case of a fresh install (a folder whose parent is there) instead of
    // a walk from the top. Nothing when the parent is missing too or anything else is in the way:
    // the walk then makes what is missing and names what is wrong.
    std::optional<Prepared> make_in_parent(const std::filesystem::path& below);

    std::filesystem::path m_folder;
    paths::Fd m_open;  // the folder, or not valid when it could not be opened: every target walks
    std::mutex m_mutex;
    std::unordered_set<std::string> m_made;  // folders made by `prepare`, below the folder
};

// Checks that no folder between `folder` and `target` is a symbolic link; creates nothing.
Result<void> check_place(const std::filesystem::path& folder, const std::filesystem::path& target);

// Removes the folders `prepare_place` created for a target that could not be written after all,
// deepest first, for as long as they are empty.
void remove_made_dirs(const std::vector<std::filesystem::path>& made);

// The failure of a file whose data goes past the size its manifest entry gives:
// "<path> is larger than the manifest says".
Error larger_than_manifest(std::string_view path);

}  // namespace engine
