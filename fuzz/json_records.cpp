// The strict JSON records: every record read from the service or from files on disk. Whatever
// the text, reading must not crash; reading straight from the text must come to what reading from
// the parsed tree does (the same record, or the same failure text); a record that was read must
// write out as text that reads back to the same record.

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
void read_and_round_trip(std::string_view text, const Result<json::Value>& tree) {
    auto record = json::read<T>(text);
    auto from_tree = tree ? json::read_value<T>(*tree) : Result<T>(std::unexpected(tree.error()));
    if (!record) {
        if (from_tree)
            fuzz::fail("a record read from the tree is refused from the text: " +
                       record.error().message);
        fuzz::expect(record.error().message == from_tree.error().message,
                     "the text and the tree are refused for different reasons");
        return;
    }
    if (!from_tree)
        fuzz::fail("a record refused from the tree is read from the text: " +
                   from_tree.error().message);
    const std::string written = json::write(*record);
    // Maps may write their keys in another order; the documents must still be equal.
    fuzz::expect(nlohmann::json::parse(written) == nlohmann::json::parse(json::write(*from_tree)),
                 "the text and the tree read to different records");
    auto again = json::read<T>(written);
    if (!again) fuzz::fail("a written record does not read back: " + again.error().message);
    fuzz::expect(nlohmann::json::parse(written) == nlohmann::json::parse(json::write(*again)),
                 "a record changed on its way through writing and reading");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One tree serves every record type as the reference the reading from the text must match.
    const std::string_view text = fuzz::as_text(data, size);
    const auto tree = json::parse(text);
    read_and_round_trip<engine::Manifest>(text, tree);
    read_and_round_trip<std::vector<install::InstallRecord>>(text, tree);  // install index
    read_and_round_trip<std::vector<engine::FileEntry>>(text, tree);       // install state file
    read_and_round_trip<install::GameMarker>(text, tree);
    read_and_round_trip<auth::StartResp>(text, tree);
    read_and_round_trip<auth::PollResp>(text, tree);
    read_and_round_trip<api::Library>(text, tree);
    read_and_round_trip<api::Calendar>(text, tree);
    read_and_round_trip<api::Me>(text, tree);
    read_and_round_trip<api::SignResp>(text, tree);
    read_and_round_trip<update::LatestManifest>(text, tree);
    read_and_round_trip<update::Release>(text, tree);
    return 0;
}
