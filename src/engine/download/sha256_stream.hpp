#pragma once

// A SHA-256 computed piece by piece while data passes through, so that a file written from the
// network or from an archive never has to be read back to be verified.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace engine::download {

class Sha256Stream {
  public:
    Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;
    ~Sha256Stream();

    void update(std::string_view data);
    // Feeds the first `length` bytes of a file (the part already on disk of a resumed download).
    Result<void> update_from_file(const std::filesystem::path& path, std::uint64_t length);
    // 64 lowercase hexadecimal digits; the stream starts over afterwards.
    std::string finish();

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace engine::download
