// Unpacking and installing a launcher update package (a gzip-compressed tar archive). Unpacking
// may place entries only inside its staging folder: nothing outside, no link leading out, no
// special file. Installing either replaces the application folder with one that holds the
// launcher's executable, or leaves the old folder exactly as it was with no staging folder left.

#include "support.hpp"
#include "update/package.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view executable = "launcher";
constexpr std::string_view old_content = "the installed launcher";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto archive = fuzz::as_text(data, size);
    const auto& root = fuzz::scratch();

    // Unpacking, two levels down, so that an entry climbing out lands where the check sees it.
    fuzz::empty_scratch();
    const fs::path staging = root / "a" / "b" / "staging";
    fs::create_directories(staging.parent_path());
    (void)update::unpack_package(archive, staging);
    fuzz::expect_contained(root, staging, {root / "a", root / "a" / "b"});

    // Installing over an application folder.
    fuzz::empty_scratch();
    const fs::path app = root / "a" / "app";
    fs::create_directories(app);
    fuzz::write_file(app / executable, old_content);
    if (update::install_package(archive, app, executable)) {
        fuzz::expect(fs::is_regular_file(fs::symlink_status(app / executable)),
                     "an installed package has no executable");
    } else {
        fuzz::expect(read_file(app / executable) == old_content &&
                         std::distance(fs::directory_iterator(app), fs::directory_iterator()) == 1,
                     "a failed install changed the application folder");
    }
    std::error_code ec;
    fuzz::expect(
        std::distance(fs::directory_iterator(root / "a", ec), fs::directory_iterator()) == 1,
        "an install left a staging folder behind");
    fuzz::expect_contained(root, app, {root / "a"});
    return 0;
}
