#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "platform/app_handle.hpp"
#include "update/minisign.hpp"

namespace update {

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
    Result<std::optional<Release>> check() const;
    // This build's package of `release`, whole in memory.
    Result<std::string> download(const Release& release) const;
    // Whether `package` carries a valid signature of the configured key.
    Result<void> verify(std::string_view package, const Release& release) const;
    // Unpacks `package` beside the installed application and swaps it in.
    Result<void> install(std::string_view package) const;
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
// fails after the install is a failure whose text says the update is installed.
Result<bool> perform_update(platform::AppHandle& app);

}  // namespace update
