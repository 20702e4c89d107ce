#pragma once

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "fake_service.hpp"

namespace web_bridge {

// Runs one call of the fake service's test interface described as JSON, {"call": NAME, ...}, so
// that a test in another language sets up games, answers and faults and reads the request log.
Result<nlohmann::ordered_json> fake_call(fake::FakeService& service, const nlohmann::json& request);

}  // namespace web_bridge
