#include "update/self_updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "http/client.hpp"
#include "paths/atomic_file.hpp"
#include "qmx_config.hpp"
#include "update/fetch.hpp"
#include "update/package.hpp"
#include "update/records.hpp"
#include "update/version.hpp"

namespace update {
namespace {

std::string user_agent_header() {
    return fmt::format("User-Agent: {}-updater/{}", config::product_name, config::version);
}

Result<const ReleasePackage*> this_builds_package(const Release& release) {
    const auto found = release.platforms.find(build_key());
    if (found == release.platforms.end())
        return fail(
            fmt::format("the release {} has no package for {}", release.version, build_key()));
    return &found->second;
}

constexpr std::string_view package_prefix = ".update-package-";

// The process that downloaded a package file named ".update-package-<pid>-<hex>.tar.gz", or
// nothing for any other name.
std::optional<pid_t> package_writer(std::string_view name) {
    if (!name.starts_with(package_prefix) || !name.ends_with(".tar.gz")) return std::nullopt;
    name.remove_prefix(package_prefix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || pid <= 0 || end == name.data() || *end != '-') return std::nullopt;
    return pid;
}

// A launcher killed while it downloaded an update leaves its package file behind; the next
// download removes those whose process has ended. Only the top of the data folder is looked at,
// and only names this updater makes.
void remove_abandoned_packages(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const auto name = entry.path().filename().string();
        const auto writer = package_writer(name);
        if (!writer || !paths::process_ended(*writer)) continue;
        if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) ::unlink(entry.path().c_str());
    }
}

}  // namespace

Result<PackageFile> PackageFile::create(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(paths::fs_error(ec, folder));
    remove_abandoned_packages(folder);
    // O_EXCL: a name that exists (a file, a link planted there) is never opened, so the file is
    // new and this process's alone.
    for (;;) {
        const auto path = folder / fmt::format("{}{}-{:08x}.tar.gz", package_prefix, ::getpid(),
                                               std::random_device{}());
        auto fd = paths::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd) return PackageFile(path, std::move(*fd));
        if (errno != EEXIST) return std::unexpected(fd.error());
    }
}

PackageFile::~PackageFile() {
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

Result<SelfUpdater> SelfUpdater::create(platform::AppHandle& app) {
    auto settings = app.updater();
    QMX_TRY(settings);
    auto key = minisign::read_public_key(settings->pubkey);
    QMX_TRY(key);
    return SelfUpdater(app, std::move(settings->endpoint), *key);
}

Result<std::optional<Release>> SelfUpdater::check(const StopFlag& stop) const {
    auto answer = fetch(m_endpoint, {"Accept: application/json", user_agent_header()},
                        m_app->settings(), http::record_body_limit, stop);
    QMX_TRY(answer);
    if (answer->status == 204) return std::nullopt;
    if (answer->status < 200 || answer->status > 299)
        return fail("Could not fetch a valid release JSON from the remote");
    auto release = json::read<Release>(answer->body);
    QMX_TRY(release);
    if (!version_is_newer(config::version, release->version)) return std::nullopt;
    return std::optional{std::move(*release)};
}

Result<PackageFile> SelfUpdater::download(const Release& release, const StopFlag& stop) const {
    auto package = this_builds_package(release);
    QMX_TRY(package);
    // The package's address comes from the update document: a plain http one is refused before
    // any request, as a service's download addresses are.
    if (!http::is_https((*package)->url)) return fail(http::plain_http_error((*package)->url));
    auto folder = m_app->app_data_dir();
    QMX_TRY(folder);
    auto file = PackageFile::create(*folder);
    QMX_TRY(file);
    auto answer =
        fetch_to_file((*package)->url, {"Accept: application/octet-stream", user_agent_header()},
                      m_app->settings(), package_size_limit, file->fd(), file->path(), stop);
    QMX_TRY(answer);
    if (answer->status < 200 || answer->status > 299)
        return fail(fmt::format("Download request failed with status: {} {}", answer->status,
                                answer->reason));
    return std::move(*file);
}

Result<void> SelfUpdater::verify(const PackageFile& package, const Release& release) const {
    auto entry = this_builds_package(release);
    QMX_TRY(entry);
    if ((*entry)->signature.empty())
        return fail(fmt::format("the package of release {} is not signed", release.version));
    return minisign::verify_file(package.path(), (*entry)->signature, m_key);
}

Result<void> SelfUpdater::install(const PackageFile& package) const {
    auto executable = m_app->executable_path();
    QMX_TRY(executable);
    std::error_code ec;
    const auto path = std::filesystem::absolute(*executable, ec);
    if (ec || !path.has_filename())
        return fail(
            fmt::format("cannot find the installed launcher from {}", executable->string()));
    return install_package_file(package.path(), path.parent_path(), path.filename().string());
}

Result<bool> perform_update(platform::AppHandle& app, const StopFlag& stop) {
    auto updater = SelfUpdater::create(app);
    QMX_TRY(updater);
    auto release = updater->check(stop);
    QMX_TRY(release);
    if (!*release) return false;
    auto package = updater->download(**release, stop);
    QMX_TRY(package);
    QMX_TRY(updater->verify(*package, **release));
    // A window closed meanwhile installs nothing: the launcher could not restart into it.
    if (stop.raised()) return fail_cancelled();
    QMX_TRY(updater->install(*package));
    // The new version is in place whatever happens now; the page must not read this as "no
    // update", or the user would run the old process on believing nothing changed.
    if (auto restarted = updater->restart(); !restarted)
        return fail(fmt::format(
            "the update is installed, but the launcher could not restart itself ({}); close the "
            "launcher and start it again to use the new version",
            restarted.error().message));
    return true;
}

}  // namespace update
