#pragma once

#include <string>

#include "common/result.hpp"
#include "platform/app_handle.hpp"
#include "update/records.hpp"

namespace update {

// The address of the self-update document on the studio's service named by the settings.
std::string latest_address(const platform::Settings& settings);

// True when an entry named ".portable" (of any kind; a link must resolve) lies beside the running
// executable. False when the executable or its folder cannot be determined.
bool is_portable(const platform::AppHandle& app);

// Asks the service whether a newer launcher than this one exists. A document that offers no newer
// version, or an answer with status 204, is "no update", with the mode filled in. A check that
// could not be made (the request, a status outside 200 to 299, a document that cannot be read)
// fails with its text: "Check now" must not say the launcher is current when nobody could tell.
// A request that `stop` ended fails as "cancelled".
Result<UpdateInfo> check_update(const platform::AppHandle& app, const StopFlag& stop = {});

}  // namespace update
