// The catalog ("/library?platform=") and the release calendar ("/calendar").

#include "service_state.hpp"

namespace fake {

// Answers catalog and calendar requests from JSON that tests set, turning it into text under the
// shared mutex and sending it after the lock is released. A catalog set for the requested platform
// wins over one set for all platforms, and a list built from the service's games comes last.
// generated_library takes no lock itself and relies on its caller holding the mutex.
Json FakeService::Impl::generated_library(const std::string& platform) const {
    Json list = Json::array();
    for (const auto& key : game_order) {
        if (key.second != platform) continue;
        const Game& g = games.at(key);
        Json platforms = Json::object();
        // Games are keyed by slug and platform, so this collects the platforms sharing the slug;
        // others are left out, not set to false.
        for (const auto& other : game_order)
            if (other.first == key.first) platforms[other.second] = true;
        Json versions = Json::array({g.current.version});
        // Read backwards: current 1.2 with older 1.0, 1.1 gives 1.2, 1.1, 1.0.
        for (auto it = g.older.rbegin(); it != g.older.rend(); ++it)
            versions.push_back(it->version);
        list.push_back(Json{{"slug", key.first},
                            {"title", g.title},
                            {"requiredTier", 0},
                            {"version", g.current.version},
                            {"distribution", g.current.distribution},
                            {"unlocked", true},
                            {"platform", platform},
                            {"platforms", platforms},
                            {"updatedAt", "2026-12-01T10:00:00Z"},
                            {"versionsNewestFirst", versions}});
    }
    // Tests can replace the member with other JSON, so a missing or non-integer tier counts as 0.
    std::int64_t tier =
        me.contains("tier") && me["tier"].is_number_integer() ? me["tier"].get<std::int64_t>() : 0;
    return Json{{"games", list}, {"tier", tier}};
}

Reply FakeService::Impl::get_library(const Request& r) {
    std::string platform = r.param("platform").value_or("");
    std::string body = locked([&] {
        if (auto it = library_by_platform.find(platform); it != library_by_platform.end())
            return it->second.dump();
        if (library_all) return library_all->dump();
        return generated_library(platform).dump();
    });
    return json_body(200, body);
}

Reply FakeService::Impl::get_calendar(const Request&) {
    return json_body(200, locked([&] { return calendar.dump(); }));
}

void FakeService::set_library(const nlohmann::ordered_json& library) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->library_all = library;
}

void FakeService::set_library(const std::string& platform, const nlohmann::ordered_json& library) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->library_by_platform[platform] = library;
}

void FakeService::set_calendar(const nlohmann::ordered_json& calendar) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->calendar = calendar;
}

}  // namespace fake
