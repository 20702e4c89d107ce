// The bundle stream's frame reader. The input's first byte picks the piece size the body arrives
// in; the rest is the body. The records handed to the sink must be well formed (begin, pieces
// adding up to the announced size, end), and the outcome must not depend on how the body was cut.

#include "engine/bundle_frames.hpp"
#include "support.hpp"

namespace {

struct Outcome {
    std::vector<std::pair<std::string, std::string>> records;  // path, data
    bool open = false;                                         // a record has begun, not ended
    std::uint64_t announced = 0;
    std::string error;
    bool finished = false;
    bool closed_ok = false;
};

Outcome run(std::string_view body, std::size_t piece) {
    Outcome out;
    engine::bundle::FrameReader reader(engine::bundle::FrameSink{
        .begin = [&](const std::string& path, std::uint64_t size) -> Result<void> {
            fuzz::expect(!out.open, "a record began before the previous one ended");
            fuzz::expect(path.size() <= engine::bundle::max_path_length,
                         "an overlong path was handed on");
            out.records.emplace_back(path, std::string());
            out.open = true;
            out.announced = size;
            return {};
        },
        .data = [&](std::string_view bytes) -> Result<void> {
            fuzz::expect(out.open, "data outside a record");
            auto& held = out.records.back().second;
            fuzz::expect(held.size() + bytes.size() <= out.announced,
                         "more data than the record announced");
            held.append(bytes);
            return {};
        },
        .end = [&]() -> Result<void> {
            fuzz::expect(out.open, "a record ended that never began");
            fuzz::expect(out.records.back().second.size() == out.announced,
                         "a record ended before its data was complete");
            out.open = false;
            return {};
        },
    });
    for (std::size_t at = 0; at < body.size(); at += piece) {
        auto fed = reader.feed(body.substr(at, piece));
        if (!fed) {
            out.error = fed.error().message;
            return out;
        }
    }
    out.finished = reader.finished();
    out.closed_ok = static_cast<bool>(reader.close());
    fuzz::expect(out.finished == out.closed_ok, "close() disagrees with finished()");
    if (out.finished) fuzz::expect(!out.open, "the stream finished inside a record");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    const auto body = fuzz::as_text(data + 1, size - 1);
    const Outcome whole = run(body, body.size() + 1);
    const Outcome cut = run(body, piece);
    fuzz::expect(
        whole.records == cut.records && whole.error == cut.error && whole.finished == cut.finished,
        "the outcome depends on how the body was cut");
    return 0;
}
