#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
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
        m_app = std::make_unique<platform::HeadlessApp>(
            settings, [this](std::string_view name, const nlohmann::ordered_json& payload) {
                std::lock_guard lock(m_events_mutex);
                m_events.push_back({std::string(name), payload});
                m_events_cv.notify_all();
            });
    }

    // Games a test left running are stopped, and the app waits for every task of its own (the
    // game watchers among them) before it and the state they use go away.
    void TearDown() override {
        for (const auto& key : m_state->running.keys()) m_state->running.raise(key);
        m_app.reset();
        m_state.reset();
        TempDir::TearDown();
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

    std::mutex m_events_mutex;
    std::condition_variable m_events_cv;
    std::vector<Event> m_events;
    // After the events: the app's sink writes to them until the app is gone.
    std::unique_ptr<commands::AppState> m_state = std::make_unique<commands::AppState>();
    std::unique_ptr<platform::HeadlessApp> m_app;
};
