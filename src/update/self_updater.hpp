#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/record.hpp"
#include "paths/file_io.hpp"
#include "platform/app_handle.hpp"
#include "update/minisign.hpp"

namespace update {

// The largest update package the self-updater downloads. The launcher's package holds one
// executable with its assets (the window and web libraries come from the system), a few tens of
// MiB; 256 MiB leaves room for years of growth while a service that sends without end cannot
// fill the disk.
inline constexpr std::uint64_t package_size_limit = 256ull << 20;

// A downloaded update package: a new file of the data folder, created under a name of its own
// (never through a link or over an existing file) and removed when this goes.
class PackageFile {
  public:
    static Result<PackageFile> create(const std::filesystem::path& folder);
    PackageFile(PackageFile&& other) noexcept
        : m_path(std::exchange(other.m_path, {})), m_fd(std::move(other.m_fd)) {}
    PackageFile& operator=(PackageFile&&) = delete;
    PackageFile(const PackageFile&) = delete;
    ~PackageFile();

    const std::filesystem::path& path() const { return m_path; }
    int fd() const { return m_fd.get(); }

  private:
    PackageFile(std::filesystem::path path, paths::Fd fd)
        : m_path(std::move(path)), m_fd(std::move(fd)) {}
    std::filesystem::path m_path;
    paths::Fd m_fd;
};

// The self-update document as the self-updater reads it: the version and, per build, the
// package's address and its minisign signature (base64 of the signature file).
struct ReleasePackage {
    std::string url;
    std::string signature;

    static constexpr auto json_fields() {
        return std::tuple{json::required("url", &ReleasePackage::url),
                          json::optional("signature", &ReleasePackage::signature)};
    }
};

struct Release {
    std::string version;
    std::map<std::string, ReleasePackage> platforms;

    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &Release::version),
                          json::optional("platforms", &Release::platforms)};
    }
};

// Replaces the running launcher with a newer signed release.
//
// The installed application is the folder that holds the running executable, with everything in
// it (the equivalent of an application bundle). An update package holds one such folder; its
// content replaces the installed folder as a whole, and the restart starts the executable of the
// same name inside it.
class SelfUpdater {
  public:
    // Set up from the self-updater the application registered: its endpoint and the minisign
    // public key packages must be signed with.
    static Result<SelfUpdater> create(platform::AppHandle& app);

    // The release the endpoint offers when it is newer than the running launcher; none when it
    // is not or when the endpoint answers 204.
    Result<std::optional<Release>> check(const StopFlag& stop = {}) const;
    // This build's package of `release`, streamed to a file in the data folder; a package longer
    // than `package_size_limit` is refused. Ends with "cancelled" soon after `stop` is raised.
    Result<PackageFile> download(const Release& release, const StopFlag& stop = {}) const;
    // Whether the package carries a valid signature of the configured key, read from its file.
    Result<void> verify(const PackageFile& package, const Release& release) const;
    // Unpacks the package from its file beside the installed application and swaps it in.
    Result<void> install(const PackageFile& package) const;
    // Ends this process and starts the installed launcher; returns only when that fails.
    Result<void> restart() const { return m_app->restart(); }

  private:
    SelfUpdater(platform::AppHandle& app, std::string endpoint, minisign::PublicKey key)
        : m_app(&app), m_endpoint(std::move(endpoint)), m_key(key) {}

    platform::AppHandle* m_app;
    std::string m_endpoint;
    minisign::PublicKey m_key;
};

// Checks, downloads, verifies, installs and restarts, in that order. True once the new launcher
// is installed and the restart requested; false when there is no newer version (nothing else
// happens then). A failure before the install leaves the installation as it was; a restart that
// fails after the install is a failure whose text says the update is installed. Once `stop` is
// raised, the check or the download ends with "cancelled", and nothing is installed.
Result<bool> perform_update(platform::AppHandle& app, const StopFlag& stop = {});

}  // namespace update
