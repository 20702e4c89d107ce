/*
 * Defines the service's answers as plain structs, each with a json_fields() that ties a JSON key
 * to a member and marks it required or optional. The template calls in api/client.cpp read Me,
 * Library, Calendar and SignResp as whole answers; the other records arrive nested in Library or
 * Calendar. A member missing from json_fields() still compiles but is not tied to any key, so a
 * new field has to be added in both places. The key strings are the service's spelling and must
 * stay as they are even if a member is renamed.
 */
#pragma once

// The records in which the studio's service describes the member, the catalog, the release
// calendar and signed download addresses. The launcher passes most of them through to the front
// end unchanged, so every key is declared here even where native code never reads the value.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"

namespace api {

// The platform of a catalog entry that does not name one.
inline constexpr const char* default_pc_s = "pc";

struct StoreLink {
    std::string name;
    std::string url;

    static constexpr auto json_fields() {
        return std::tuple{json::required("name", &StoreLink::name),
                          json::required("url", &StoreLink::url)};
    }
};

struct PendingVersion {
    std::string version;
    std::int64_t unlockTier = 0;
    // Optional rather than 0, so that a version with no unlock time stays distinct from one whose
    // time is 0.
    std::optional<std::int64_t> unlocksAt;

    static constexpr auto json_fields() {
        return std::tuple{json::required("version", &PendingVersion::version),
                          json::required("unlockTier", &PendingVersion::unlockTier),
                          json::optional("unlocksAt", &PendingVersion::unlocksAt)};
    }
};

// The first six keys, slug to unlocked, are required, and the rest may be missing. Library is read
// as one record and nothing of a failed read is kept, so a single game without, say, "slug" costs
// the caller the whole list. Making another key required therefore breaks the library for any
// service answer that omits it.
struct Game {
    std::string slug;
    std::string title;
    std::int64_t requiredTier = 0;
    std::string version;
    std::string distribution;
    bool unlocked = false;
    // Starts as "pc" and keeps that value when the entry has no "platform" key, so code that reads
    // it needs no case for a missing platform.
    std::string platform = default_pc_s;
    // The map does not keep the order in which the keys were sent, so nothing may depend on the
    // order of its entries.
    std::unordered_map<std::string, bool> platforms;
    std::string androidPackage;
    std::string androidVersionName;
    bool completed = false;
    bool isNtr = false;
    std::int64_t ntrLevel = 0;
    std::int64_t displayOrder = 0;
    std::string updatedAt;
    std::string description;
    std::string cover;
    std::string banner;
    std::vector<std::string> screenshots;
    std::string changelog;
    std::string patchNotes;
    std::vector<StoreLink> storeLinks;
    // Empty when no version is waiting. When the object is present, its own required keys
    // "version" and "unlockTier" apply.
    std::optional<PendingVersion> pending;
    bool olderRelease = false;
    // The order is taken as sent; this record neither sorts the list nor checks it.
    std::vector<std::string> versionsNewestFirst;
    std::optional<std::int64_t> releaseDate;

    // A tuple, since the members differ in type and so do the pointers to them.
    static constexpr auto json_fields() {
        using G = Game;
        return std::tuple{json::required("slug", &G::slug),
                          json::required("title", &G::title),
                          json::required("requiredTier", &G::requiredTier),
                          json::required("version", &G::version),
                          json::required("distribution", &G::distribution),
                          json::required("unlocked", &G::unlocked),
                          json::optional("platform", &G::platform),
                          json::optional("platforms", &G::platforms),
                          json::optional("androidPackage", &G::androidPackage),
                          json::optional("androidVersionName", &G::androidVersionName),
                          json::optional("completed", &G::completed),
                          json::optional("isNtr", &G::isNtr),
                          json::optional("ntrLevel", &G::ntrLevel),
                          json::optional("displayOrder", &G::displayOrder),
                          json::optional("updatedAt", &G::updatedAt),
                          json::optional("description", &G::description),
                          json::optional("cover", &G::cover),
                          json::optional("banner", &G::banner),
                          json::optional("screenshots", &G::screenshots),
                          json::optional("changelog", &G::changelog),
                          json::optional("patchNotes", &G::patchNotes),
                          json::optional("storeLinks", &G::storeLinks),
                          json::optional("pending", &G::pending),
                          json::optional("olderRelease", &G::olderRelease),
                          json::optional("versionsNewestFirst", &G::versionsNewestFirst),
                          json::optional("releaseDate", &G::releaseDate)};
    }
};

struct Library {
    std::vector<Game> games;
    std::int64_t tier = 0;

    static constexpr auto json_fields() {
        return std::tuple{json::required("games", &Library::games),
                          json::required("tier", &Library::tier)};
    }
};

// Unlike in Game, every key is required here: an entry without a cover still has to carry
// "coverUrl", for instance as an empty string.
struct CalendarEntry {
    std::string date;
    std::string gameSlug;
    std::string title;
    std::string version;
    std::string coverUrl;
    std::int64_t tier = 0;
    bool isForecast = false;
    std::int64_t secondsUntil = 0;

    static constexpr auto json_fields() {
        using C = CalendarEntry;
        return std::tuple{json::required("date", &C::date),
                          json::required("gameSlug", &C::gameSlug),
                          json::required("title", &C::title),
                          json::required("version", &C::version),
                          json::required("coverUrl", &C::coverUrl),
                          json::required("tier", &C::tier),
                          json::required("isForecast", &C::isForecast),
                          json::required("secondsUntil", &C::secondsUntil)};
    }
};

// The list sits under the key "entries" of an object, so a month with nothing planned is an empty
// list, not a missing key.
struct Calendar {
    std::vector<CalendarEntry> entries;

    static constexpr auto json_fields() {
        return std::tuple{json::required("entries", &Calendar::entries)};
    }
};

struct Me {
    std::int64_t userId = 0;
    std::string name;
    std::int64_t tier = 0;
    // A plain string, so a missing "source" and an empty one look the same to the caller.
    std::string source;

    static constexpr auto json_fields() {
        return std::tuple{json::required("userId", &Me::userId), json::required("name", &Me::name),
                          json::required("tier", &Me::tier), json::optional("source", &Me::source)};
    }
};

// Addresses are looked up by the path or patch key that was asked for, not by position, so a key
// requested twice has one entry. A missing key does not make the read fail; the caller has to
// check for it. The one expiresAt covers the whole answer.
struct SignResp {
    std::unordered_map<std::string, std::string> urls;
    std::int64_t expiresAt = 0;

    static constexpr auto json_fields() {
        return std::tuple{json::required("urls", &SignResp::urls),
                          json::required("expiresAt", &SignResp::expiresAt)};
    }
};

}  // namespace api
