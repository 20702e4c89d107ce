#pragma once

// Helpers shared by the update tests: minisign key pairs made with the minisign tool, and tar.gz
// packages built entry by entry (so hostile entries can be written too).

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../support/files.hpp"

namespace update_test {

namespace fs = std::filesystem;

// An installed build as the update tests find it: its program, its marker, and a file the new
// build no longer has.
inline const std::string old_build = "old build";
inline const std::string old_only = "from the old build";
inline void write_old_build(const fs::path& folder) {
    write(folder / "launcher", old_build);
    write(folder / ".qmx-launcher", "");
    write(folder / "old-only", old_only);
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

inline std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                      text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(length);
    return out;
}

// One word for the shell, whatever characters it holds.
inline std::string shell_word(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void run(const std::string& command) {
    if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// A key pair made by the minisign tool, without a password.
class KeyPair {
  public:
    explicit KeyPair(const fs::path& dir) : m_public(dir / "key.pub"), m_secret(dir / "key.sec") {
        fs::create_directories(dir);
        run(fmt::format("minisign -G -W -f -p {} -s {}", shell_word(m_public),
                        shell_word(m_secret)));
    }

    // The public key as the configuration carries it: base64 of the key file (152 characters).
    std::string public_key() const { return base64(slurp(m_public)); }

    // The signature of `file` as the update document carries it: base64 of the signature file.
    std::string sign(const fs::path& file, const std::string& trusted_comment = "release",
                     bool legacy = false) const {
        const fs::path sig = file.string() + ".minisig";
        run(fmt::format("minisign -S {} -s {} -m {} -x {} -t {}", legacy ? "-l" : "",
                        shell_word(m_secret), shell_word(file), shell_word(sig),
                        shell_word(trusted_comment)));
        return base64(slurp(sig));
    }

  private:
    fs::path m_public;
    fs::path m_secret;
};

struct Entry {
    enum Kind { file, folder, symlink, hardlink, fifo };
    std::string path;
    Kind kind = file;
    std::string data;  // the content of a file, the target of a link
    int mode = 0644;
};

// A gzip-compressed tar archive of the entries, in order.
inline std::string make_tar_gz(const std::vector<Entry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              archive_write_free);
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    std::string out;
    archive_write_open(
        a.get(), &out, nullptr,
        [](archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
        switch (e.kind) {
            case Entry::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case Entry::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.data.c_str());
                break;
            case Entry::hardlink:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.data.c_str());
                break;
            case Entry::fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        archive_write_header(a.get(), entry.get());
        if (e.kind == Entry::file) archive_write_data(a.get(), e.data.data(), e.data.size());
    }
    archive_write_close(a.get());
    return out;
}

}  // namespace update_test
