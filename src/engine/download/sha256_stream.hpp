#pragma once

// A SHA-256 computed piece by piece while data passes through, so that a file written from the
// network or from an archive never has to be read back to be verified.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/stop_flag.hpp"

namespace engine::download {

class Sha256Stream {
  public:
    Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;
    ~Sha256Stream();

    void update(std::string_view data);
    // Feeds the first `length` bytes of a file (the part already on disk of a resumed download).
    Result<void> update_from_file(const std::filesystem::path& path, std::uint64_t length,
                                  const StopFlag& stop = {});
    // Feeds what the open file `fd` holds from where it stands: `length` bytes, which it must
    // have, or everything to its end when `length` is none. Errors name `name`. Once `stop` is
    // raised, fails with "cancelled" before the next block: a file of many gigabytes takes
    // seconds to read.
    Result<void> update_from(int fd, std::optional<std::uint64_t> length,
                             const std::filesystem::path& name, const StopFlag& stop = {});
    // 64 lowercase hexadecimal digits; the stream starts over afterwards.
    std::string finish();
    // Starts over, dropping what was fed since the last finish, with the state it has (a new
    // stream would make one anew: once per file of a game of many small files).
    void restart();

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace engine::download
