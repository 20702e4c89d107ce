/*
 * Rebuilds a file by streaming one zstd frame against a memory-mapped older version. The mapping,
 * the decoder's limits and its prefix are set up before the output is opened, and the decode loop
 * then fills that output through a fixed buffer. The decoder reads the mapping throughout, so the
 * mapping has to outlive it. The digest of the result is not checked here; the size cap is the
 * only check on what is written.
 */
#include "engine/patch.hpp"

#include "engine/place.hpp"
#include "paths/file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

namespace engine::patch {
namespace {

constexpr std::size_t output_buffer_size = 1 << 20;
// Windows up to 2 GiB, so that patches made against large references decode.
constexpr int window_log_max = 31;

// The whole reference file mapped read-only. An empty file needs no mapping: the prefix is empty.
class Mapping {
  public:
    Mapping() = default;
    // A copy would unmap the same range twice.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (m_data) ::munmap(m_data, m_size);
    }

    Result<void> map(const std::filesystem::path& path) {
        auto opened = paths::open_file(path, O_RDONLY | O_NOFOLLOW);
        QMX_TRY(opened);
        paths::Fd fd = std::move(*opened);
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(paths::os_error(errno, path));
        // `mmap` refuses a length of zero, so an empty reference keeps the null pointer and zero
        // size.
        if (st.st_size == 0) return {};
        void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE,
                            fd.get(), 0);
        if (data == MAP_FAILED) return std::unexpected(paths::os_error(errno, path));
        // Set only once the mapping succeeded, so the destructor never unmaps `MAP_FAILED`. The
        // mapping stays valid after the descriptor is closed.
        m_data = data;
        m_size = static_cast<std::size_t>(st.st_size);
        ::madvise(m_data, m_size, MADV_SEQUENTIAL);
        return {};
    }
    const void* data() const { return m_data; }
    std::size_t size() const { return m_size; }

  private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

struct DCtxFree {
    void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

}  // namespace

Error zerr(std::size_t code) {
    return Error{fmt::format("zstd: {}", ZSTD_getErrorName(code))};
}

namespace {

// Decodes into the open output until the frame ends, never past `max_size` bytes.
Result<void> decode(ZSTD_DCtx* ctx, std::span<const std::byte> patch, int out,
                    const std::filesystem::path& output, std::uint64_t max_size,
                    std::string_view name) {
    std::vector<char> buffer(output_buffer_size);
    ZSTD_inBuffer in{patch.data(), patch.size(), 0};
    std::uint64_t written = 0;
    for (;;) {
        ZSTD_outBuffer out_buf{buffer.data(), buffer.size(), 0};
        std::size_t rc = ZSTD_decompressStream(ctx, &out_buf, &in);
        if (ZSTD_isError(rc)) return std::unexpected(zerr(rc));
        // `written` never exceeds `max_size`, so the subtraction cannot wrap. With a cap of
        // 1,500,000, a first round of 1,048,576 bytes leaves 451,424; a second round of 500,000
        // fails before any of it is written.
        if (out_buf.pos > max_size - written) return std::unexpected(larger_than_manifest(name));
        QMX_TRY(paths::write_all(out, {buffer.data(), out_buf.pos}, output));
        written += out_buf.pos;
        // Zero means the frame is complete and fully flushed; any other value here asks for
        // another round.
        if (rc == 0) return {};
        // Used-up input alone is no error, as the decoder may still hold output that did not fit
        // the buffer. Only a round that also yields nothing shows the frame was cut short.
        if (out_buf.pos == 0 && in.pos == in.size)
            return fail("zstd: patch ended mid-frame (truncated)");
    }
}

}  // namespace

Result<void> apply_zstd_patch(const std::filesystem::path& reference,
                              std::span<const std::byte> patch, const std::filesystem::path& output,
                              std::uint64_t max_size, std::string_view name) {
    // Declared before the context, so it is destroyed after it: `ZSTD_DCtx_refPrefix` keeps a
    // pointer to these bytes, not a copy.
    Mapping prefix;
    if (auto mapped = prefix.map(reference); !mapped) return mapped;

    std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
    if (!ctx) return fail("zstd: cannot create a decompression context");
    // Without this the streaming decoder refuses windows above its default limit of 2^27 bytes
    // (128 MiB).
    if (std::size_t rc = ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, window_log_max);
        ZSTD_isError(rc))
        return std::unexpected(zerr(rc));
    if (std::size_t rc = ZSTD_DCtx_refPrefix(ctx.get(), prefix.data(), prefix.size());
        ZSTD_isError(rc))
        return std::unexpected(zerr(rc));

    auto out = paths::open_for_writing(AT_FDCWD, output, paths::WriteMode::truncate);
    QMX_TRY(out);
    auto decoded = decode(ctx.get(), patch, out->get(), output, max_size, name);
    // Closing can still report a failed write, so its result decides success too.
    if (decoded) decoded = out->close(output);
    if (!decoded) {
        // A failed patch leaves nothing behind: its file is downloaded whole instead.
        out->reset();
        ::unlink(output.c_str());
    }
    return decoded;
}

}  // namespace engine::patch
