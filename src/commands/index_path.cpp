/*
 * Builds the install index's path afresh on each call.
 */
#include "commands/index_path.hpp"

#include "install/records.hpp"

namespace commands {

Result<std::filesystem::path> index_path(const platform::AppHandle& app) {
    auto folder = app.app_data_dir();
    // The dereference below needs a folder, so errors leave here.
    QMX_TRY(folder);
    return *folder / install::index_file_name;
}

}  // namespace commands
