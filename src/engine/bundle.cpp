#include <sys/stat.h>

#include <unordered_set>

#include <fmt/format.h>

#include "api/client.hpp"
#include "engine/bundle_frames.hpp"
#include "engine/download/http_text.hpp"
#include "engine/download/sha256_stream.hpp"
#include "engine/download/verified.hpp"
#include "engine/file_io.hpp"
#include "engine/install.hpp"
#include "install/files.hpp"
#include "install/records.hpp"
#include "paths/safe_join.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t checkpoint_step = 64ULL * 1024 * 1024;

std::uint64_t total_size(const std::vector<FileEntry>& files) {
    std::uint64_t sum = 0;
    for (const auto& f : files) sum += f.size;
    return sum;
}

// The state of one bundle step: what was asked for, what has arrived, and the file being written.
class BundleReceiver {
  public:
    BundleReceiver(const InstallCall& call, const Manifest& manifest,
                   const manifest::SyncPlan& plan)
        : m_call(call),
          m_wanted_digests(manifest::hash_by_path(plan.to_fetch)),
          m_wanted_entries(manifest::entry_by_path(plan.to_fetch)),
          m_completed(manifest::entries_outside(manifest.files, manifest::path_set(plan.to_fetch))),
          m_total(total_size(manifest.files)),
          m_done(m_total - total_size(plan.to_fetch)) {}

    bundle::FrameSink sink() {
        return bundle::FrameSink{
            .begin = [this](const std::string& path,
                            std::uint64_t size) { return begin(path, size); },
            .data = [this](std::string_view data) { return data_block(data); },
            .end = [this] { return end(); },
        };
    }

    std::uint64_t done() const { return m_done; }
    std::uint64_t total() const { return m_total; }
    const std::unordered_set<std::string>& received() const { return m_received; }

  private:
    Result<void> begin(const std::string& path, std::uint64_t size) {
        auto target = paths::safe_join(m_call.folder, path);
        if (!target) return fail(fmt::format("unsafe path {}", path));
        std::error_code ec;
        if (target->has_parent_path()) {
            fs::create_directories(target->parent_path(), ec);
            if (ec) return std::unexpected(fs_error(ec, target->parent_path()));
        }
        // No link standing at the target is followed: the file is written where its name says.
        auto file = open_file(*target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
        if (!file) return std::unexpected(file.error());
        m_file = std::move(*file);
        m_path = path;
        m_target = *target;
        m_size = size;
        m_hash = download::Sha256Stream();
        m_since_event = 0;
        return {};
    }

    Result<void> data_block(std::string_view data) {
        if (auto r = write_all(m_file.get(), data, m_target); !r) return r;
        m_hash.update(data);
        m_done += data.size();
        m_since_event += data.size();
        if (m_since_event >= download::progress_step) {
            m_since_event = 0;
            m_call.report("", m_done, m_total);
        }
        return {};
    }

    Result<void> end() {
        if (auto r = m_file.close(m_target); !r) return r;
        std::string digest = m_hash.finish();
        if (auto wanted = m_wanted_digests.find(m_path);
            wanted != m_wanted_digests.end() && wanted->second != digest)
            return fail(fmt::format("sha256 mismatch for {}", m_path));
        if (auto entry = m_wanted_entries.find(m_path); entry != m_wanted_entries.end()) {
            m_completed.push_back(entry->second);
            m_received.insert(m_path);
        }
        m_call.report("", m_done, m_total);
        m_since_checkpoint += m_size;
        if (m_since_checkpoint >= checkpoint_step) {
            m_since_checkpoint = 0;
            (void)install::write_state(m_call.folder, m_completed);
        }
        return {};
    }

    const InstallCall& m_call;
    std::unordered_map<std::string, std::string> m_wanted_digests;
    std::unordered_map<std::string, FileEntry> m_wanted_entries;
    std::vector<FileEntry> m_completed;
    std::unordered_set<std::string> m_received;
    std::uint64_t m_total;
    std::uint64_t m_done;
    std::uint64_t m_since_checkpoint = 0;

    Fd m_file;
    std::string m_path;
    fs::path m_target;
    std::uint64_t m_size = 0;
    download::Sha256Stream m_hash;
    std::uint64_t m_since_event = 0;
};

// The requested paths that the stream did not deliver, or success when none is missing.
Result<void> check_all_arrived(const manifest::SyncPlan& plan,
                               const std::unordered_set<std::string>& received) {
    std::size_t missing = 0;
    const std::string* first = nullptr;
    for (const auto& entry : plan.to_fetch) {
        if (received.contains(entry.path)) continue;
        if (!first) first = &entry.path;
        ++missing;
    }
    if (missing == 0) return {};
    return fail(
        fmt::format("bundle stream ended without {} requested file(s), first {}", missing, *first));
}

}  // namespace

Result<void> sync_download_bundle(const InstallCall& call, download::DownloadClient& client,
                                  const Manifest& manifest, const manifest::SyncPlan& plan) {
    BundleReceiver receiver(call, manifest, plan);
    call.report("", receiver.done(), receiver.total());

    bundle::FrameReader reader(receiver.sink());
    download::Job job{
        .start = [&]() -> Result<std::optional<download::Request>> {
            return download::Request{
                .url = api::api_base(call.settings) + "/bundle",
                .json_body =
                    api::path_request_body(call.slug, file_paths(plan.to_fetch), call.platform),
                .bearer = call.token,
            };
        },
        .head = [](const download::Head& head) -> Result<download::Flow> {
            if (auto ok = download::check_status(head); !ok) return std::unexpected(ok.error());
            return download::Flow::more;
        },
        .data = [&](std::string_view block) -> Result<download::Flow> {
            if (stop_raised(call.stop)) return fail("cancelled");
            if (auto r = reader.feed(block); !r) return std::unexpected(r.error());
            return reader.finished() ? download::Flow::finished : download::Flow::more;
        },
        .complete = [&] { return reader.close(); },
    };
    if (auto r = client.run_one(job, call.stop); !r) return r;
    // Recording files that are not in the folder would keep later installs from fetching them.
    if (auto r = check_all_arrived(plan, receiver.received()); !r) return r;

    for (const auto& path : plan.to_delete) {
        if (auto target = paths::safe_join(call.folder, path)) ::unlink(target->c_str());
    }
    if (auto r = install::write_state(call.folder, manifest.files); !r) return r;
    return install::write_marker_p(call.folder, call.slug, manifest.version, call.platform,
                                   manifest.files);
}

}  // namespace engine
