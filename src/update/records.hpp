#pragma once

// The self-update document that the studio's service publishes at "/launcher/latest", and the
// answer of the update check.

#include <map>
#include <string>
#include <tuple>

#include "json/record.hpp"

namespace update {

// This build's key in the document's `portable` and `platforms` maps: the operating-system word
// and the architecture word of the launcher's builds.
inline constexpr std::string_view os_word = "darwin";
inline constexpr std::string_view arch_word = "x86_64";
inline std::string build_key() {
    return std::string(os_word) + "-" + std::string(arch_word);
}

// One entry of `platforms`. The signature is read by the self-updater only; the check skips it.
struct PlatformEntry {
    std::string url;

    static constexpr auto json_fields() {
        return std::tuple{json::required("url", &PlatformEntry::url)};
    }
};

struct LatestManifest {
    std::string version;
    std::string notes;
    std::map<std::string, std::string> portable;
    std::map<std::string, PlatformEntry> platforms;

    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &LatestManifest::version),
                          json::optional("notes", &LatestManifest::notes),
                          json::optional("portable", &LatestManifest::portable),
                          json::optional("platforms", &LatestManifest::platforms)};
    }
};

struct UpdateInfo {
    bool updateAvailable = false;
    std::string version;
    std::string notes;
    std::string mode;
    std::string downloadUrl;

    static constexpr auto json_fields() {
        return std::tuple{json::required("updateAvailable", &UpdateInfo::updateAvailable),
                          json::required("version", &UpdateInfo::version),
                          json::required("notes", &UpdateInfo::notes),
                          json::required("mode", &UpdateInfo::mode),
                          json::required("downloadUrl", &UpdateInfo::downloadUrl)};
    }
};

}  // namespace update
