// The Ren'Py version probe over a whole archive file: header, zlib-compressed pickled index,
// member, compiled script and its zlib data. The input is the archive "game/scripts.rpa".

#include "common/unicode.hpp"
#include "renpy/probe.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::empty_scratch();
    const auto game = fuzz::scratch() / "game";
    fuzz::fs::create_directories(game);
    fuzz::write_file(game / "scripts.rpa", fuzz::as_text(data, size));
    if (auto version = renpy::config_version(fuzz::scratch())) {
        fuzz::expect(!version->empty(), "an empty version was found");
        fuzz::expect(unicode::is_valid_utf8(*version), "a version that is not UTF-8 was found");
    }
    return 0;
}
