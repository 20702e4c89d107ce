#pragma once

// The bundle stream's framing: records of a 4-byte big-endian path length, the path, an 8-byte
// big-endian data length and the data, ended by a path length of zero. The reader is fed the
// body as it arrives and hands each record's pieces to its sink, so no file is held in memory.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace engine::bundle {

// Paths longer than this are refused before anything is allocated for them: no file system
// accepts a path of that length, and a hostile length of up to 4 GiB must not cost 4 GiB.
inline constexpr std::uint32_t max_path_length = 64 * 1024;

struct FrameSink {
    // A record starts: its path (valid UTF-8) and its data length.
    std::function<Result<void>(const std::string& path, std::uint64_t size)> begin;
    // A piece of the current record's data; the pieces of one record arrive in order.
    std::function<Result<void>(std::string_view data)> data;
    // The current record's data is complete.
    std::function<Result<void>()> end;
};

class FrameReader {
  public:
    explicit FrameReader(FrameSink sink) : m_sink(std::move(sink)) {}

    // Consumes `data`. Once the closing frame has been read the rest is ignored.
    Result<void> feed(std::string_view data);
    bool finished() const { return m_state == State::done; }
    // The body has ended: an error unless the closing frame was read.
    Result<void> close() const;

  private:
    enum class State { path_length, path, data_length, data, done };

    Result<void> take_header_byte(char byte);
    Result<void> begin_record();

    FrameSink m_sink;
    State m_state = State::path_length;
    std::uint64_t m_number = 0;   // the length being assembled
    unsigned m_number_bytes = 0;  // bytes of it read so far
    std::uint32_t m_path_length = 0;
    std::string m_path;
    std::uint64_t m_remaining = 0;  // data bytes of the current record still to come
};

}  // namespace engine::bundle
