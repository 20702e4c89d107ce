#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/dispatch.hpp"

// Runs one invocation through the real dispatcher, as the page would, and waits for its answer.
// Nothing when the name is not in the table; an error answer when none came within `limit`.
inline std::optional<commands::Answer> dispatch_and_wait(
    commands::Context context, std::string_view name,
    const nlohmann::json& args = nlohmann::json::object(),
    std::chrono::seconds limit = std::chrono::seconds(300)) {
    // Shared, so an answer that comes after we gave up has somewhere to go.
    auto answered = std::make_shared<std::promise<commands::Answer>>();
    auto future = answered->get_future();
    bool handled = commands::dispatch(
        context, name, args, [answered](commands::Answer a) { answered->set_value(std::move(a)); });
    if (!handled) return std::nullopt;
    if (future.wait_for(limit) != std::future_status::ready)
        return commands::Answer(std::unexpected(Error{"no answer in time"}));
    return future.get();
}
