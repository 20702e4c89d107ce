#pragma once

#include <string>

#include "platform/app_handle.hpp"
#include "update/records.hpp"

namespace update {

// The address of the self-update document on the studio's service named by the settings.
std::string latest_address(const platform::Settings& settings);

// True when an entry named ".portable" (of any kind; a link must resolve) lies beside the running
// executable. False when the executable or its folder cannot be determined.
bool is_portable(const platform::AppHandle& app);

// Asks the service whether a newer launcher than this one exists. Never fails: any failure
// (request, status, document, version) is answered as "no update", with the mode filled in; so is
// a request that `stop` ended.
UpdateInfo check_update(const platform::AppHandle& app, const StopFlag& stop = {});

}  // namespace update
