/*
 * Translates one JSON object into one call on the fake service and turns the outcome back into
 * JSON. The "call" field picks the branch in fake_call, and the small readers above it pull out
 * the other fields, putting a default in place of a missing or mistyped one. Larger arguments,
 * such as file lists and faults, are built first by helpers that return a Result, so a bad
 * description is reported before the service is touched. Nothing is kept here between calls:
 * games, faults and the request log live in the service passed in. Calls with nothing to report
 * answer JSON null.
 */
#include "fake_control.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace web_bridge {
namespace {

using Json = nlohmann::ordered_json;

// A field of the wrong type counts as missing: {"slug": 5} yields the fallback, not "5" and not an
// error.
std::string text(const nlohmann::json& request, const char* key, std::string fallback = {}) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Floating-point values and numeric strings take the fallback too, so 3.0 and "3" are both ignored
// where 3 is accepted.
std::int64_t number(const nlohmann::json& request, const char* key, std::int64_t fallback) {
    auto it = request.find(key);
    return it != request.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// The two JSON types differ in how they store objects, so the value goes through its text.
// nlohmann::json has already sorted the keys by then, so the result has them in alphabetical
// order, not in the order the caller wrote.
Json ordered(const nlohmann::json& value) {
    return Json::parse(value.dump());
}

// A body given as a JSON value is sent as its text; a text is sent as it is.
std::string body_text(const nlohmann::json& request) {
    auto it = request.find("body");
    // A missing body is empty, while an explicit null is dumped as the four characters "null".
    if (it == request.end()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// {"files": [{"path", "text"}]} names every file, or {"path", "from"} with the content of a file on
// disk (an archive, which JSON text cannot carry); {"sizes": [...], "seed", "prefix"} generates
// them, and "mutateSeed" changes the generated files as a newer version would.
Result<std::vector<fake::FileData>> files_of(const nlohmann::json& request) {
    // "files" and "sizes" may be given together; the generated files then follow the listed ones.
    // With neither, the list is empty and that is not an error here.
    std::vector<fake::FileData> files;
    if (auto listed = request.find("files"); listed != request.end() && listed->is_array()) {
        for (const auto& file : *listed) {
            if (!file.is_object() || !file.contains("path") || !file["path"].is_string())
                return fail("every file needs a path");
            std::string content = text(file, "text");
            // A non-empty "from" wins over "text" when an entry has both.
            if (const std::string from = text(file, "from"); !from.empty()) {
                std::ifstream in(from, std::ios::binary);
                std::ostringstream read;
                read << in.rdbuf();
                // A failed open leaves its error on the input stream, so one check after the copy
                // is enough. The output stream is not the one to test: copying an empty file sets
                // its fail bit although the file was read correctly.
                if (!in) return fail("cannot read " + from);
                content = std::move(read).str();
            }
            files.push_back({file["path"].get<std::string>(), std::move(content)});
        }
    }
    if (auto sizes = request.find("sizes"); sizes != request.end() && sizes->is_array()) {
        std::vector<std::uint64_t> wanted;
        // Unlike number(), get has no fallback and throws when an entry is not a number, for
        // example a string.
        for (const auto& size : *sizes) wanted.push_back(size.get<std::uint64_t>());
        auto seed = static_cast<std::uint32_t>(number(request, "seed", 1));
        auto generated = fake::generate_files(wanted, seed, text(request, "prefix", "data/file"));
        // The base files are generated again from the same sizes and seed, then changed, so a test
        // gets a newer version by repeating its request with "mutateSeed" added. Listed files are
        // left alone. The key's presence decides: a non-integer value still mutates, with seed 2.
        if (request.contains("mutateSeed"))
            generated = fake::mutate_files(
                generated, static_cast<std::uint32_t>(number(request, "mutateSeed", 2)));
        files.insert(files.end(), generated.begin(), generated.end());
    }
    return files;
}

Result<fake::Fault> fault_of(const nlohmann::json& request) {
    static const std::map<std::string, fake::FaultKind> kinds = {
        {"status", fake::FaultKind::status},     {"cut", fake::FaultKind::cut},
        {"stall", fake::FaultKind::stall},       {"corrupt", fake::FaultKind::corrupt},
        {"redirect", fake::FaultKind::redirect}, {"range_416", fake::FaultKind::range_416}};
    // The lookup is exact and case-sensitive, and a missing kind is looked up as "", which is not
    // in the table and so fails.
    auto kind = kinds.find(text(request, "kind"));
    if (kind == kinds.end()) return fail("unknown fault kind: " + text(request, "kind"));
    fake::Fault fault;
    fault.kind = kind->second;
    fault.status = static_cast<int>(number(request, "status", 0));
    fault.at = static_cast<std::uint64_t>(number(request, "at", 0));
    fault.times = static_cast<int>(number(request, "times", -1));
    // value() uses the default for an absent key but throws if the key holds something other than
    // a boolean.
    fault.other_host = request.value("otherHost", false);
    return fault;
}

Json request_record(const fake::Request& r) {
    // Starting from an explicit object makes a request without headers show {} instead of null. If
    // a name occurs twice, the later value replaces the earlier one.
    Json headers = Json::object();
    for (const auto& [name, value] : r.headers) headers[name] = value;
    Json params = Json::object();
    for (const auto& [name, value] : r.params) params[name] = value;
    return Json{{"method", r.method}, {"path", r.path},        {"endpoint", r.endpoint()},
                {"query", r.query},   {"params", params},      {"headers", headers},
                {"body", r.body},     {"listener", r.listener}};
}

Result<Json> done(Result<void> outcome) {
    QMX_TRY(outcome);
    return Json(nullptr);
}

}  // namespace

Result<Json> fake_call(fake::FakeService& service, const nlohmann::json& request) {
    // This also catches a body that was not valid JSON: main.cpp parses without exceptions, and
    // the discarded value that gives is not an object.
    if (!request.is_object()) return fail("a call is a JSON object");
    const std::string call = text(request, "call");
    if (call == "info")
        return Json{{"root", service.root_url()},
                    {"host", service.host()},
                    {"ca", service.ca_file().string()},
                    {"token", service.token()}};
    // The comma runs the setter first and then yields null as the answer; the one-line branches
    // below do the same.
    if (call == "set_token") return service.set_token(text(request, "token")), Json(nullptr);
    if (call == "set_pairing") {
        // Read by hand because text() would give "" both for no token and for an empty one, and
        // the optional keeps the two apart.
        auto token = request.find("token");
        std::optional<std::string> given;
        if (token != request.end() && token->is_string()) given = token->get<std::string>();
        service.set_pairing(static_cast<int>(number(request, "pending", 0)), given);
        return Json(nullptr);
    }
    if (call == "set_pair_code") return service.set_pair_code(text(request, "code")), Json(nullptr);
    // at() throws when the key is absent, so here the payload is required and has no default.
    if (call == "set_me") return service.set_me(ordered(request.at("me"))), Json(nullptr);
    if (call == "set_calendar")
        return service.set_calendar(ordered(request.at("calendar"))), Json(nullptr);
    if (call == "set_library") {
        // The key's presence picks the overload, so a platform that is not a string still takes
        // this branch, with "" as its name.
        if (request.contains("platform"))
            service.set_library(text(request, "platform"), ordered(request.at("library")));
        else
            service.set_library(ordered(request.at("library")));
        return Json(nullptr);
    }
    if (call == "set_raw") {
        service.set_raw(text(request, "endpoint"), static_cast<int>(number(request, "status", 200)),
                        body_text(request), text(request, "contentType", "application/json"));
        return Json(nullptr);
    }
    if (call == "clear_raw") return service.clear_raw(text(request, "endpoint")), Json(nullptr);
    if (call == "set_latest") {
        service.set_latest(static_cast<int>(number(request, "status", 200)), body_text(request));
        return Json(nullptr);
    }
    if (call == "set_update") {
        service.set_update(text(request, "version"), text(request, "notes"),
                           text(request, "package"), text(request, "signature"));
        return Json(nullptr);
    }
    if (call == "add_game" || call == "add_old_version") {
        auto files = files_of(request);
        QMX_TRY(files);
        // Both calls share the file list, but an old version without "version" is passed on as "",
        // while a new game falls back to "1.0".
        if (call == "add_old_version")
            return done(service.add_old_version(text(request, "slug"),
                                                text(request, "platform", "mac"),
                                                text(request, "version"), *files));
        fake::GameSpec game;
        game.slug = text(request, "slug");
        game.platform = text(request, "platform", "mac");
        game.version = text(request, "version", "1.0");
        game.distribution = text(request, "distribution", "files");
        game.title = text(request, "title");
        game.files = std::move(*files);
        return done(service.add_game(game));
    }
    if (call == "file_key")
        return Json(service.file_key(text(request, "slug"), text(request, "platform", "mac"),
                                     text(request, "path")));
    if (call == "add_fault") {
        auto fault = fault_of(request);
        QMX_TRY(fault);
        service.add_fault(text(request, "target"), *fault);
        return Json(nullptr);
    }
    if (call == "clear_faults") {
        // An empty "target" is still passed on as a target; leaving the key out is what selects
        // the overload without one.
        if (request.contains("target"))
            service.clear_faults(text(request, "target"));
        else
            service.clear_faults();
        return Json(nullptr);
    }
    if (call == "release_stalls") return service.release_stalls(), Json(nullptr);
    if (call == "stalls_waiting") return Json(service.stalls_waiting());
    if (call == "requests") {
        Json out = Json::array();
        for (const auto& r : service.requests()) out.push_back(request_record(r));
        return out;
    }
    if (call == "clear_requests") return service.clear_requests(), Json(nullptr);
    if (call == "load_demo") return done(service.load_demo());
    // A request without a "call" string ends here as well, with an empty name in the message.
    return fail(fmt::format("unknown call of the fake service: {}", call));
}

}  // namespace web_bridge
