#include "engine/archive_shares.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <thread>
#include <unordered_set>
#include <utility>

#include "engine/archive_stream.hpp"
#include "paths/file_io.hpp"

namespace engine::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t share_block_size = 64 * 1024;
constexpr std::size_t max_writers = 8;

}  // namespace

std::optional<Plan> plan_writers(const Source& source, const Rules& rules) {
    if (source.format != Format::zip || source.file.empty()) return std::nullopt;
    auto a = open_archive(source, rules, header_block_size);
    if (!a) return std::nullopt;
    Reader reader(a->get(), rules, nullptr);
    Plan plan;
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> folders;
    for (std::size_t position = 0;; ++position) {
        auto entry = reader.next();
        if (!entry) return std::nullopt;
        if (!*entry) break;
        auto checked = reader.check(**entry);
        if (!checked) return std::nullopt;
        if (!*checked) continue;
        const Checked& c = **checked;
        const bool file = c.entry.kind == Kind::file;
        if (!file && c.entry.kind != Kind::folder) return std::nullopt;
        if (file && !files.insert(c.place.path).second) return std::nullopt;
        if (file) plan.places.push_back(c.place.path);
        if (!file) folders.insert(c.place.path);
        for (auto slash = c.place.path.find('/'); slash != std::string::npos;
             slash = c.place.path.find('/', slash + 1))
            folders.insert(c.place.path.substr(0, slash));
        plan.entries.push_back({.position = position,
                                .file = file,
                                .size = file && archive_entry_size_is_set(**entry) != 0
                                            ? static_cast<std::uint64_t>(std::max<la_int64_t>(
                                                  0, archive_entry_size(**entry)))
                                            : 0});
        plan.last = position;
    }
    for (const auto& f : files)
        if (folders.contains(f) || f.ends_with(".part")) return std::nullopt;
    for (const auto& f : folders)
        if (f.ends_with(".part")) return std::nullopt;
    return plan;
}

namespace {

// The writer each entry goes to: largest files first, each to the writer with the least bytes so
// far, so that all finish about together.
std::vector<std::size_t> share_out(const Plan& plan, std::size_t writers) {
    std::vector<std::size_t> order(plan.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return plan.entries[x].size > plan.entries[y].size;
    });
    // A folder or an empty file still costs a few calls: count it as a small file.
    constexpr std::uint64_t entry_cost = 16 * 1024;
    std::vector<std::uint64_t> load(writers, 0);
    std::vector<std::size_t> owner(plan.last + 1, writers);  // `writers`: no writer's entry
    for (std::size_t i : order) {
        const auto least =
            static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[least] += plan.entries[i].size + entry_cost;
        owner[plan.entries[i].position] = least;
    }
    return owner;
}

// What one writer did: the files it placed by position, or the position where it failed.
struct Share {
    std::vector<std::pair<std::size_t, FileEntry>> files;
    std::optional<std::pair<std::size_t, Error>> failure;
};

Share write_share(const Source& source, const fs::path& folder, int base, const Rules& rules,
                  const Watch& watch, const Plan& plan, const std::vector<std::size_t>& owner,
                  std::size_t me, std::atomic<std::size_t>& failed_at) {
    Share share;
    auto fail_at = [&](std::size_t position, Error error) {
        share.failure.emplace(position, std::move(error));
        std::size_t seen = failed_at.load();
        while (position < seen && !failed_at.compare_exchange_weak(seen, position)) {
        }
    };
    paths::Fd own(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) {
        fail_at(0, paths::os_error(errno, folder));
        return share;
    }
    auto a = open_archive(source, rules, share_block_size);
    if (!a) {
        fail_at(0, a.error());
        return share;
    }
    Writer writer(folder, std::move(own), rules, watch);
    std::vector<std::size_t> file_positions;
    std::size_t last_mine = 0;
    for (std::size_t p = 0; p < owner.size(); ++p)
        if (owner[p] == me) last_mine = p;
    Reader reader(a->get(), rules,
                  [&writer](std::string_view bytes) { return writer.consume(bytes); });
    // Entries after an entry that failed are left alone; entries before it are still placed, as
    // one reader in archive order would have placed them.
    auto read = reader.run([&](std::size_t position) {
        if (position > last_mine || position > failed_at.load()) return Turn::stop;
        if (owner[position] != me) return Turn::skip;
        return Turn::take;
    });
    if (!read) {
        writer.abort();
        fail_at(reader.position(), read.error());
        return share;
    }
    // Stopped before its last entry: another writer failed, and the unpacking fails with it.
    if (reader.position() <= last_mine) return share;
    for (const auto& e : plan.entries)
        if (e.file && owner[e.position] == me) file_positions.push_back(e.position);
    auto files = writer.take_files();
    if (files.size() != file_positions.size()) {
        fail_at(last_mine, fail("the archive changed while it was unpacked").error());
        return share;
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        share.files.emplace_back(file_positions[i], std::move(files[i]));
    return share;
}

}  // namespace

Result<std::vector<FileEntry>> unpack_shared(const Source& source, const fs::path& folder, int base,
                                             const Rules& rules, const Watch& watch,
                                             const Plan& plan) {
    const std::size_t writers = std::clamp<std::size_t>(
        std::min<std::size_t>(std::thread::hardware_concurrency(), max_writers), 1,
        std::max<std::size_t>(plan.entries.size(), 1));
    const auto owner = share_out(plan, writers);
    std::atomic<std::size_t> failed_at{std::numeric_limits<std::size_t>::max()};
    std::vector<Share> shares(writers);
    // Threads of their own rather than a shared pool of workers: each reader opens the archive
    // itself and passes over the entries of the others, so nothing is queued between them; they
    // share only the earliest failed position, which stops the readers of later entries.
    {
        std::vector<std::jthread> threads;
        for (std::size_t w = 1; w < writers; ++w)
            threads.emplace_back([&, w] {
                shares[w] =
                    write_share(source, folder, base, rules, watch, plan, owner, w, failed_at);
            });
        shares[0] = write_share(source, folder, base, rules, watch, plan, owner, 0, failed_at);
    }
    // The failure of the earliest entry is the one one reader would have met first.
    const std::pair<std::size_t, Error>* first = nullptr;
    for (const auto& share : shares)
        if (share.failure && (!first || share.failure->first < first->first))
            first = &*share.failure;
    if (first) return std::unexpected(first->second);
    std::vector<std::pair<std::size_t, FileEntry>> placed;
    for (auto& share : shares)
        for (auto& f : share.files) placed.push_back(std::move(f));
    std::sort(placed.begin(), placed.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<FileEntry> out;
    out.reserve(placed.size());
    for (auto& f : placed) out.push_back(std::move(f.second));
    return out;
}

}  // namespace engine::archive
