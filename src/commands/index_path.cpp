#include "commands/index_path.hpp"

#include "install/records.hpp"

namespace commands {

Result<std::filesystem::path> index_path(const platform::AppHandle& app) {
    auto folder = app.app_data_dir();
    if (!folder) return std::unexpected(folder.error());
    return *folder / install::index_file_name;
}

}  // namespace commands
