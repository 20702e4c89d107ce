#pragma once

// The authorised operations of the studio's web service. Each sends the session token as a bearer
// token on a connection left open by an earlier call where there is one (http::send), fails on an
// error status and reads the answer strictly as its record; a failure carries one of the texts of
// http/client.hpp.

#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "common/result.hpp"
#include "common/stop_flag.hpp"
#include "engine/manifest.hpp"
#include "platform/settings.hpp"

namespace api {

// "https://<server>/wp-json/qmx-launcher/v1": the root of every service address, no slash at the
// end.
std::string api_base(const platform::Settings& settings);

// The body of a sign request (and of the install engine's bundle request): compact JSON with the
// keys "game", "paths" (in the caller's order) and "platform", in that order.
std::string path_request_body(std::string_view game, const std::vector<std::string>& paths,
                              std::string_view platform);

// The window's own calls pass their command's stop flag, so that a stalled answer cannot keep the
// window from closing ("cancelled").
Result<Me> me(const platform::Settings& settings, const std::string& token,
              const StopFlag& stop = {});
Result<Library> library(const platform::Settings& settings, const std::string& token,
                        std::string_view platform, const StopFlag& stop = {});
Result<Calendar> calendar(const platform::Settings& settings, const std::string& token,
                          const StopFlag& stop = {});
// Download addresses for relative file paths or patch keys. Puts no bound on their number; the
// caller checks that every key it asked for came back. An install passes its stop flag to both
// calls, so that a stalled answer cannot keep it from ending ("cancelled").
Result<SignResp> sign(const platform::Settings& settings, const std::string& token,
                      std::string_view game, std::string_view platform,
                      const std::vector<std::string>& paths, const StopFlag& stop = {});
Result<engine::Manifest> manifest(const platform::Settings& settings, const std::string& token,
                                  std::string_view game, std::string_view platform,
                                  const StopFlag& stop = {});

}  // namespace api
