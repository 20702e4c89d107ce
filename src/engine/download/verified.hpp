#pragma once

// Downloading one signed address to one target so that the target only ever holds a verified
// file: the data goes to "<target>.part", which a later attempt resumes, and replaces the target
// by a rename once its SHA-256 equals the expected digest. A body longer than the expected size
// is cut off at that size and fails the download: a service cannot fill the disk through it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "engine/download/client.hpp"
#include "engine/download/progress.hpp"
#include "engine/download/sha256_stream.hpp"
#include "engine/handoff.hpp"
#include "paths/file_io.hpp"

namespace engine {
class Places;
}

namespace engine::download {

// Called with the number of bytes the partial file holds so far: at the start of the transfer, at
// the pace of `ProgressPace` while the body comes, and at its end.
using ByteProgress = std::function<void(std::uint64_t)>;

// Where a download keeps the bytes of `target` until their digest is checked: beside it, under its
// name with ".part" added. `partial_name` gives the same for a name or a manifest path as text (a
// record names partial files that way, and must spell them as the download does).
std::filesystem::path partial_path(const std::filesystem::path& target);
std::string partial_name(std::string_view target);

// One verified download as a job of the client, so that many run at once on one client. The
// object must outlive the run of its job and stay where it is.
//
// With a `root` (the install folder the target lies in), no folder between the root and the
// target may be a symbolic link: the download fails instead of writing through it. Without one,
// the target's missing folders are simply created. Folders it made for a target whose partial
// file then cannot be made are removed again while empty.
class VerifiedDownload {
  public:
    VerifiedDownload(std::string url, std::filesystem::path target, std::string sha256,
                     std::uint64_t size, StopFlag stop, ByteProgress progress = {},
                     std::filesystem::path root = {});
    VerifiedDownload(const VerifiedDownload&) = delete;
    VerifiedDownload& operator=(const VerifiedDownload&) = delete;

    Job job();
    // True once this download has put its file at the target (false when the target already
    // held the expected content).
    bool placed() const { return m_placed; }
    // Writes and hashes the data on a thread of its own, fed through a bounded queue of large
    // buffers, while the calling thread receives and decrypts: for one large download alone.
    void write_aside() { m_aside = true; }
    // Checks and makes the target's folders through `places`, whose folder is the root, instead
    // of one walk of its own: for the many downloads of one install. `places` must outlive it.
    // A target in a folder that `places` made is not looked for, nor is its partial file.
    void prepare_through(Places& places) { m_places = &places; }

  private:
    Result<std::optional<Request>> start();
    Result<Flow> head(const Head& head);
    Result<Flow> data(std::string_view block);
    Result<void> complete();
    void report();
    // The target as texts name it: relative to the root when there is one. Never the address,
    // whose query is a signed key.
    std::string shown_name() const;
    // Writes a block to the partial file and adds it to the digest.
    Result<void> keep(std::string_view block);
    // Waits until every block received so far is written.
    Result<void> drain();
    // Where the target's names are looked up: its open folder when `start` got one, else the
    // working folder, with the whole paths as the names.
    int at() const;
    const char* name(const std::string& in_dir, const std::filesystem::path& whole) const;
    // Removes the partial file; one that is gone already is no failure.
    void remove_partial();

    std::string m_url;
    std::filesystem::path m_root;
    std::filesystem::path m_target;
    std::filesystem::path m_partial;
    std::string m_name;          // the target's name in its folder
    std::string m_partial_name;  // the partial file's name in that folder
    std::string m_expected;
    std::uint64_t m_size = 0;
    StopFlag m_stop;
    ByteProgress m_progress;

    bool m_skip_checked = false;
    bool m_placed = false;
    bool m_range_refused = false;  // a 416 answered the resume: the next request asks for all
    std::uint64_t m_offset = 0;
    Places* m_places = nullptr;
    std::vector<std::filesystem::path> m_made;  // folders the last start created, top first
    // The target's folder as `places` opened it for the last start, until the file is placed:
    // the partial file is made, checked, removed and renamed there, so the names are looked up
    // in the folder that was checked, not walked to again from the top.
    paths::Fd m_dir;
    paths::Fd m_file;
    Sha256Stream m_hash;
    std::uint64_t m_count = 0;
    ProgressPace m_pace;
    bool m_aside = false;
    // Declared last: it stops before the file and the digest it writes to go away.
    std::unique_ptr<Handoff> m_writer;
};

}  // namespace engine::download
