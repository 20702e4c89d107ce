#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/dispatch_wait.hpp"
#include "../support/temp_dir.hpp"
#include "commands/dispatch.hpp"
#include "platform/linux/headless_app.hpp"

// Runs commands through the real dispatcher against a data folder of the test's own and records
// every event.
class LibraryTest : public TempDir {
  protected:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };

    void SetUp() override {
        TempDir::SetUp();
        platform::Settings settings;
        settings.data_dir = m_dir / "data";
        // Watcher threads are never joined and may still be returning from their last event when
        // a test ends, so the handle and the state they use live until the process ends.
        m_app = new platform::HeadlessApp(
            settings, [this](std::string_view name, const nlohmann::ordered_json& payload) {
                std::lock_guard lock(m_events_mutex);
                m_events.push_back({std::string(name), payload});
                m_events_cv.notify_all();
            });
    }

    commands::Answer call(std::string_view name,
                          const nlohmann::json& args = nlohmann::json::object()) {
        auto answer = dispatch_and_wait({*m_app, *m_state}, name, args);
        EXPECT_TRUE(answer) << name;
        return answer ? std::move(*answer) : commands::Answer(std::unexpected(Error{"not found"}));
    }

    // The answer's value, failing the test when the command rejected.
    commands::Json ok(std::string_view name,
                      const nlohmann::json& args = nlohmann::json::object()) {
        auto answer = call(name, args);
        EXPECT_TRUE(answer) << name << ": " << answer.error().message;
        return answer ? *answer : commands::Json();
    }

    std::string err(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer) << name << " answered " << answer->dump();
        return answer ? std::string() : answer.error().message;
    }

    std::vector<Event> events(std::string_view name) {
        std::lock_guard lock(m_events_mutex);
        std::vector<Event> out;
        for (const auto& e : m_events)
            if (e.name == name) out.push_back(e);
        return out;
    }

    // Waits until `count` events of the name have arrived; false on timeout.
    bool wait_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_events_mutex);
        return m_events_cv.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& e : m_events) n += e.name == name;
            return n >= count;
        });
    }

    std::filesystem::path index() const { return m_dir / "data" / "installed.json"; }

    platform::HeadlessApp* m_app = nullptr;
    commands::AppState* m_state = new commands::AppState;
    std::mutex m_events_mutex;
    std::condition_variable m_events_cv;
    std::vector<Event> m_events;
};
