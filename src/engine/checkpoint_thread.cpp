/*
 * Placed files pass through `m_handed`, which `m_mutex` guards between the placing thread and the
 * checkpoint thread. `take_handed` empties it into the record and the list, before each checkpoint
 * and once more in `finish`. `request` only chooses how soon the next checkpoint comes.
 */
#include "engine/checkpoint_thread.hpp"

namespace engine {

CheckpointThread::CheckpointThread(WrittenFiles& written, std::vector<FileEntry>& completed,
                                   std::chrono::steady_clock::duration gap)
    : m_written(written), m_completed(completed) {
    m_work.emplace([this] { checkpoint(); }, gap);
}

CheckpointThread::~CheckpointThread() {
    finish();
}

void CheckpointThread::placed(const FileEntry& entry) {
    std::lock_guard lock(m_mutex);
    m_handed.push_back(entry);
    m_bytes += entry.size;
}

void CheckpointThread::request() {
    if (!m_work) return;
    bool due = false;
    {
        std::lock_guard lock(m_mutex);
        due = m_bytes >= checkpoint_bytes;
        // Placing 40 and then 30 MiB makes one ask due; the next counts from zero.
        if (due) m_bytes = 0;
    }
    if (due)
        m_work->request_now();
    else
        m_work->request();
}

// Every file it lists was in place before it started; the checkpoint makes them durable before it
// writes.
void CheckpointThread::checkpoint() {
    take_handed();
    m_written.checkpoint(m_completed);
}

void CheckpointThread::take_handed() {
    std::vector<FileEntry> handed;
    {
        std::lock_guard lock(m_mutex);
        handed.swap(m_handed);
    }
    for (auto& entry : handed) {
        m_written.add(entry);
        m_completed.push_back(std::move(entry));
    }
}

void CheckpointThread::finish() {
    if (!m_work) return;
    // The thread must end first: `take_handed` changes the record and the list outside the lock.
    m_work.reset();
    take_handed();
}

}  // namespace engine
