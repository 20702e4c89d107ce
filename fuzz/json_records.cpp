// The strict JSON records: every record read from the service or from files on disk. Whatever
// the text, reading must not crash; a record that was read must write out as text that reads back
// to the same record.

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "auth/pairing.hpp"
#include "engine/manifest.hpp"
#include "install/records.hpp"
#include "json/record.hpp"
#include "support.hpp"
#include "update/records.hpp"
#include "update/self_updater.hpp"

namespace {

template <class T>
void read_and_round_trip(const json::Value& tree) {
    auto record = json::read_value<T>(tree);
    if (!record) return;
    const std::string written = json::write(*record);
    auto again = json::read<T>(written);
    if (!again) fuzz::fail("a written record does not read back: " + again.error().message);
    // Maps may write their keys in another order; the documents must still be equal.
    fuzz::expect(nlohmann::json::parse(written) == nlohmann::json::parse(json::write(*again)),
                 "a record changed on its way through writing and reading");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One strict parse serves every record type; reading a type from the tree is what differs.
    const auto tree = json::parse(fuzz::as_text(data, size));
    if (!tree) return 0;
    const json::Value& value = *tree;
    read_and_round_trip<engine::Manifest>(value);
    read_and_round_trip<std::vector<install::InstallRecord>>(value);  // install index
    read_and_round_trip<std::vector<engine::FileEntry>>(value);       // install state file
    read_and_round_trip<install::GameMarker>(value);
    read_and_round_trip<auth::StartResp>(value);
    read_and_round_trip<auth::PollResp>(value);
    read_and_round_trip<api::Library>(value);
    read_and_round_trip<api::Calendar>(value);
    read_and_round_trip<api::Me>(value);
    read_and_round_trip<api::SignResp>(value);
    read_and_round_trip<update::LatestManifest>(value);
    read_and_round_trip<update::Release>(value);
    return 0;
}
