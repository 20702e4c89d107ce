#include "engine/download/verified.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "engine/download/http_text.hpp"
#include "engine/download/sha256.hpp"
#include "engine/place.hpp"

namespace engine::download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view partial_suffix = ".part";

// The bytes of a partial file (`name` in the open folder `dir`, or a path with AT_FDCWD) that a
// resume may build on: only a regular file with no other link counts (anything else is replaced,
// not continued).
std::uint64_t resumable_size(int dir, const char* name) {
    struct stat st{};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

fs::path partial_path(const fs::path& target) {
    fs::path partial = target;
    partial += partial_suffix;
    return partial;
}

std::string partial_name(std::string_view target) {
    std::string partial(target);
    partial += partial_suffix;
    return partial;
}

VerifiedDownload::VerifiedDownload(std::string url, fs::path target, std::string sha256,
                                   std::uint64_t size, StopFlag stop, ByteProgress progress,
                                   fs::path root)
    : m_url(std::move(url)),
      m_root(std::move(root)),
      m_target(std::move(target)),
      m_partial(partial_path(m_target)),
      m_name(m_target.filename().native()),
      m_partial_name(partial_name(m_name)),
      m_expected(std::move(sha256)),
      m_size(size),
      m_stop(std::move(stop)),
      m_progress(std::move(progress)) {}

Job VerifiedDownload::job() {
    return Job{
        .start = [this] { return start(); },
        .head = [this](const Head& h) { return head(h); },
        .data = [this](std::string_view block) { return data(block); },
        .complete = [this] { return complete(); },
    };
}

Result<std::optional<Request>> VerifiedDownload::start() {
    // A partial file is resumed from its size: everything received before goes to disk first.
    (void)drain();
    std::error_code ec;
    // In a folder that this install made, nothing stands at the target or its partial file but
    // what this download writes: neither needs a look (two for each of many small files).
    bool fresh = false;
    m_dir.reset();
    if (m_places) {
        auto prepared = m_places->prepare(m_target);
        QMX_TRY(prepared);
        m_made = std::move(prepared->made);
        fresh = prepared->fresh;
        m_dir = std::move(prepared->dir);
        // A whole path that the system refuses stays refused, as without the folder: the rest of
        // the launcher (verify, uninstall) reaches the file by its whole path.
        if (m_partial.native().size() >= PATH_MAX) m_dir.reset();
    } else if (!m_root.empty()) {
        auto made = prepare_place(m_root, m_target);
        QMX_TRY(made);
        m_made = std::move(*made);
    } else if (m_target.has_parent_path()) {
        fs::create_directories(m_target.parent_path(), ec);
        if (ec) return std::unexpected(paths::fs_error(ec, m_target.parent_path()));
    }
    if (!m_skip_checked) {
        m_skip_checked = true;
        // A target that already holds the wanted content costs one local hash and no request.
        // Only a file counts: a link standing at the target is replaced, never read through.
        struct stat st{};
        if (!fresh && ::fstatat(at(), name(m_name, m_target), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            auto digest = sha256_file(m_target, m_stop);
            if (digest && *digest == m_expected) return std::nullopt;
        }
    }
    m_offset = m_range_refused || fresh ? 0 : resumable_size(at(), name(m_partial_name, m_partial));
    Request request{.url = m_url};
    if (m_offset > 0) request.range_from = m_offset;
    return request;
}

Result<Flow> VerifiedDownload::head(const Head& h) {
    if (m_offset > 0 && h.status == 416) {
        // The partial file does not fit the remote file (it is longer, or the file changed):
        // start over from nothing.
        remove_partial();
        m_range_refused = true;
        return Flow::restart;
    }
    QMX_TRY(check_status(h));
    if (h.status < 200 || h.status > 299)
        return fail(fmt::format("HTTP status {} for {}", h.status, shown_name()));

    const bool append = h.status == 206;
    // Partial content continues the partial file only when it starts where the file ends.
    if (append && h.range_start != m_offset) {
        const std::string name = shown_name();
        if (!h.range_start)
            return fail(fmt::format("{}: asked to continue at byte {}, the answer names no range",
                                    name, m_offset));
        return fail(fmt::format("{}: asked to continue at byte {}, the answer starts at byte {}",
                                name, m_offset, *h.range_start));
    }
    m_writer.reset();
    auto file = paths::open_for_writing(
        at(), name(m_partial_name, m_partial),
        append ? paths::WriteMode::append : paths::WriteMode::truncate, m_partial);
    if (!file) {
        // A name the file system refuses (too long, say) leaves no folders made for it behind.
        remove_made_dirs(m_made);
        return std::unexpected(file.error());
    }
    m_file = std::move(*file);
    if (append) {
        // The partial file was replaced since the request was made: the range sent does not
        // continue it, so everything is asked for again.
        auto kept = paths::file_size(m_file.get(), m_partial);
        QMX_TRY(kept);
        if (*kept != m_offset) {
            m_file.reset();
            m_range_refused = true;
            return Flow::restart;
        }
    }
    m_hash.restart();
    m_count = append ? m_offset : 0;
    if (append) {
        // The digest covers the whole file: continue from the bytes already on disk.
        QMX_TRY(m_hash.update_from_file(m_partial, m_offset, m_stop));
    }
    if (m_aside)
        m_writer =
            std::make_unique<Handoff>([this](std::string_view block) { return keep(block); });
    report();
    return Flow::more;
}

Result<Flow> VerifiedDownload::data(std::string_view block) {
    if (m_stop.raised()) {
        m_writer.reset();
        m_file.reset();
        return fail_cancelled();
    }
    if (block.size() > m_size - std::min(m_count, m_size)) {
        // Not a byte past the expected size goes to disk; what came so far is of no use either.
        m_writer.reset();
        m_file.reset();
        remove_partial();
        return std::unexpected(larger_than_manifest(shown_name()));
    }
    QMX_TRY(m_writer ? m_writer->push(block) : keep(block));
    m_count += block.size();
    if (m_pace.due(m_count)) report();
    return Flow::more;
}

Result<void> VerifiedDownload::keep(std::string_view block) {
    QMX_TRY(paths::write_all(m_file.get(), block, m_partial));
    m_hash.update(block);
    return {};
}

Result<void> VerifiedDownload::drain() {
    if (!m_writer) return {};
    auto written = m_writer->finish();
    m_writer.reset();
    return written;
}

Result<void> VerifiedDownload::complete() {
    report();
    QMX_TRY(drain());
    if (auto r = m_file.close(m_partial); !r) return r;
    std::string digest = m_hash.finish();
    if (digest != m_expected) {
        remove_partial();
        return fail(fmt::format("sha256 mismatch for {}: got {} want {}", shown_name(), digest,
                                m_expected));
    }
    if (::renameat(at(), name(m_partial_name, m_partial), at(), name(m_name, m_target)) != 0)
        return std::unexpected(paths::os_error(errno, m_target));
    m_placed = true;
    m_dir.reset();
    return {};
}

int VerifiedDownload::at() const {
    return m_dir ? m_dir.get() : AT_FDCWD;
}

const char* VerifiedDownload::name(const std::string& in_dir, const fs::path& whole) const {
    return m_dir ? in_dir.c_str() : whole.c_str();
}

void VerifiedDownload::remove_partial() {
    ::unlinkat(at(), name(m_partial_name, m_partial), 0);
}

std::string VerifiedDownload::shown_name() const {
    return m_root.empty() ? m_target.string() : m_target.lexically_relative(m_root).string();
}

void VerifiedDownload::report() {
    m_pace.reported(m_count);
    if (m_progress) m_progress(m_count);
}

}  // namespace engine::download
