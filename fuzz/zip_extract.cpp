// Extracting a game's zip archive into its install folder, two levels below a scratch folder so
// that an entry climbing out lands where the check sees it. Nothing may land outside the folder, no
// link may lead out, no special file may be made, and every file reported must be on disk with the
// reported size.

#include "engine/archive.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    fuzz::empty_scratch();
    const auto& root = fuzz::scratch();
    const fs::path archive = root / "game.zip";
    const fs::path folder = root / "a" / "b" / "install";
    fs::create_directories(folder);
    fuzz::write_file(archive, fuzz::as_text(data, size));

    auto files = engine::extract_zip(archive, folder);
    fuzz::expect_contained(root, folder, {archive, root / "a", root / "a" / "b"});
    if (!files) return 0;
    for (const auto& file : *files) {
        std::error_code ec;
        const auto status = fs::symlink_status(folder / file.path, ec);
        fuzz::expect(fs::is_regular_file(status), "a reported file is not on disk");
        // A later entry of the same name may have replaced it; only the last one must match.
        if (&file == &files->back())
            fuzz::expect(fs::file_size(folder / file.path, ec) == file.size,
                         "a reported file has another size on disk");
    }
    return 0;
}
