#pragma once

// A fake studio service over HTTPS with one place to collect an install's progress events.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "../support/wait_until.hpp"
#include "engine/install.hpp"
#include "fake_service.hpp"
#include "helpers.hpp"
#include "http/client.hpp"

namespace test_util {

struct Event {
    std::string label;
    std::uint64_t done;
    std::uint64_t total;
    bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "(" << e.label << ", " << e.done << ", " << e.total << ")";
}

inline fake::GameSpec game_spec(std::string slug, std::vector<fake::FileData> files,
                                std::string distribution = "files", std::string version = "1.0",
                                std::string platform = "pc") {
    fake::GameSpec game_spec;
    game_spec.slug = std::move(slug);
    game_spec.platform = std::move(platform);
    game_spec.version = std::move(version);
    game_spec.distribution = std::move(distribution);
    game_spec.files = std::move(files);
    return game_spec;
}

class FakeFixture : public ::testing::Test {
  protected:
    // Connections left open by finished calls would hold the service's stop for its keep-alive
    // time.
    ~FakeFixture() override { http::close_idle_connections(); }
    fake::FakeService fake;
    TempFolder dir;
    fs::path folder = dir / "game";
    StopFlag stop = StopFlag::create();
    std::mutex events_mutex;
    std::vector<Event> events;

    platform::Settings settings() const {
        return platform::Settings{
            .server = fake.host(), .ca_file = fake.ca_file().string(), .data_dir = {}};
    }

    engine::InstallCall call(const std::string& slug = "game", const std::string& platform = "pc") {
        return engine::InstallCall{
            .settings = settings(),
            .token = fake.token(),
            .slug = slug,
            .platform = platform,
            .folder = folder,
            .stop = stop,
            .progress =
                [this](std::string_view label, std::uint64_t done, std::uint64_t total) {
                    std::lock_guard lock(events_mutex);
                    events.push_back({std::string(label), done, total});
                },
        };
    }

    engine::download::DownloadClient client() {
        auto c = engine::download::DownloadClient::create(settings());
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    // Storage requests as the service received them, for one key ("" for all).
    std::vector<fake::Request> storage_requests(const std::string& key = "") const {
        std::vector<fake::Request> out;
        for (auto& r : fake.requests())
            if (r.path.starts_with("/storage/" + key)) out.push_back(r);
        return out;
    }

    std::vector<fake::Request> requests_to(const std::string& endpoint) const {
        std::vector<fake::Request> out;
        for (auto& r : fake.requests())
            if (r.endpoint() == endpoint) out.push_back(r);
        return out;
    }

    // Waits until the file has exactly `size` bytes; false when it did not get there in time.
    static bool wait_for_size(const fs::path& file, std::uintmax_t size) {
        return wait_until(
            [&] {
                std::error_code ec;
                return fs::file_size(file, ec) == size;
            },
            std::chrono::seconds(10));
    }

    // Sets the stop flag from a thread of its own once the file has `size` bytes, as a user
    // pressing cancel in the middle of a download would.
    std::thread stop_at_size(fs::path file, std::uintmax_t size) {
        return std::thread([this, file, size] {
            wait_for_size(file, size);
            stop.raise();
        });
    }
};

}  // namespace test_util
