#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "json/record.hpp"

namespace commands {

// The payload of "install-progress". The install engine counts bytes of target files; locating an
// existing folder counts files, with the label "Hashing".
struct ProgressEvent {
    std::string slug;
    std::string platform;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string label;

    static constexpr auto json_fields() {
        return std::tuple{json::required("slug", &ProgressEvent::slug),
                          json::required("platform", &ProgressEvent::platform),
                          json::required("done", &ProgressEvent::done),
                          json::required("total", &ProgressEvent::total),
                          json::required("label", &ProgressEvent::label)};
    }
};

inline constexpr const char* install_progress_event = "install-progress";

}  // namespace commands
