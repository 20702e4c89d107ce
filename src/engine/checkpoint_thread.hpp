#pragma once

// The checkpoints of an install step that places files on a thread which must not wait for the
// disk (the bundle stream's writer, the patch pass): the step hands each file it placed to a
// thread of its own, which adds it to the record of written files and to the list of files in
// place, and writes a checkpoint when asked, at most one per `checkpoint_gap` unless
// `checkpoint_bytes` came since the last. While the thread runs, the record and the list are its
// own; once `finish` has returned they are the caller's again.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/requested_work.hpp"
#include "engine/manifest.hpp"
#include "engine/written_files.hpp"

namespace engine {

// Each checkpoint costs a flush of the whole file system, however little came since the one
// before: at most one this often keeps that cost bounded for games of many small files, and a
// kill still loses no more than this much work.
inline constexpr std::chrono::milliseconds checkpoint_gap{1000};
// A checkpoint comes sooner once this much data came since the last: its sync then writes that data
// out on the checkpoint's thread while the downloads go on, rather than leaving a second's worth
// of a fast download to the sync that ends the install.
inline constexpr std::uint64_t checkpoint_bytes = 64ULL * 1024 * 1024;

class CheckpointThread {
  public:
    CheckpointThread(WrittenFiles& written, std::vector<FileEntry>& completed,
                     std::chrono::steady_clock::duration gap = checkpoint_gap);
    // Finishes, unless `finish` did.
    ~CheckpointThread();
    CheckpointThread(const CheckpointThread&) = delete;
    CheckpointThread& operator=(const CheckpointThread&) = delete;

    // `entry` is in place: the next checkpoint lists it.
    void placed(const FileEntry& entry);
    // Asks for a checkpoint of the files placed so far; never waits for one.
    void request();
    // The checkpoint asked for last is written at once and the thread ends; the files placed since
    // then go to the record and the list without one (the next step's checkpoints, or the
    // install's end, list them).
    void finish();

  private:
    void checkpoint();
    void take_handed();

    WrittenFiles& m_written;
    std::vector<FileEntry>& m_completed;
    std::mutex m_mutex;
    std::vector<FileEntry> m_handed;  // placed, not yet in the record; under `m_mutex`
    std::uint64_t m_bytes = 0;        // bytes placed since the last ask that was due at once
    std::optional<RequestedWork> m_work;
};

}  // namespace engine
