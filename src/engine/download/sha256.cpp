#include "engine/download/sha256.hpp"

#include "engine/download/sha256_stream.hpp"
#include "paths/file_io.hpp"

namespace engine::download {

Result<std::string> sha256_file(const std::filesystem::path& path, const StopFlag& stop) {
    // The messages are the bare I/O error texts (an empty name), as the commands show them.
    auto file = paths::open_for_reading(path, {});
    QMX_TRY(file);
    Sha256Stream hash;
    QMX_TRY(hash.update_from(file->get(), std::nullopt, {}, stop));
    return hash.finish();
}

}  // namespace engine::download
