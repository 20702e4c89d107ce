/*
 * Decodes the stream with a state machine that can pause after any byte and go on with the next
 * `feed`. Lengths are gathered bytewise by `take_header_byte`, while path and data are taken in
 * runs as long as the input allows. A checked path waits in `m_path` until the data length is
 * known; then `begin_record` announces both to the sink. The first error, the sink's own included,
 * ends `feed` with the rest of the input unread.
 */
#include "engine/bundle_frames.hpp"

#include <algorithm>

namespace engine::bundle {
namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at `i + extra`, so a sequence cut off by the end of the
        // string is refused here.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

Result<void> FrameReader::feed(std::string_view data) {
    while (!data.empty() && m_state != State::done) {
        if (m_state == State::data) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, data.size()));
            if (auto r = m_sink.data(data.substr(0, n)); !r) return r;
            data.remove_prefix(n);
            m_remaining -= n;
            if (m_remaining == 0) {
                m_state = State::path_length;
                if (auto r = m_sink.end(); !r) return r;
            }
            continue;
        }
        if (m_state == State::path) {
            auto n = std::min<std::size_t>(m_path_length - m_path.size(), data.size());
            m_path.append(data.substr(0, n));
            data.remove_prefix(n);
            if (m_path.size() == m_path_length) {
                // Checked only once the path is whole, since a character may be split between two
                // feeds.
                if (!valid_utf8(m_path)) return fail("bad path in stream");
                m_state = State::data_length;
            }
            continue;
        }
        if (auto r = take_header_byte(data.front()); !r) return r;
        data.remove_prefix(1);
    }
    return {};
}

Result<void> FrameReader::take_header_byte(char byte) {
    // Bytes 00 00 01 02 give 258. The number must be zero again before the next length starts, or
    // old bytes would shift into it.
    m_number = (m_number << 8) | static_cast<unsigned char>(byte);
    ++m_number_bytes;
    if (m_state == State::path_length && m_number_bytes == 4) {
        auto length = static_cast<std::uint32_t>(m_number);
        m_number = 0;
        m_number_bytes = 0;
        if (length == 0) {
            m_state = State::done;
            return {};
        }
        if (length > max_path_length) return fail("bad path in stream");
        m_path_length = length;
        m_path.clear();
        m_path.reserve(length);
        m_state = State::path;
    } else if (m_state == State::data_length && m_number_bytes == 8) {
        m_remaining = m_number;
        m_number = 0;
        m_number_bytes = 0;
        return begin_record();
    }
    return {};
}

Result<void> FrameReader::begin_record() {
    if (auto r = m_sink.begin(m_path, m_remaining); !r) return r;
    // An empty record skips the data state: there its `end` would wait for further input, as
    // `feed` does nothing without bytes.
    if (m_remaining > 0) {
        m_state = State::data;
        return {};
    }
    m_state = State::path_length;
    return m_sink.end();
}

Result<void> FrameReader::close() const {
    switch (m_state) {
        case State::done:
            return {};
        case State::data:
            return fail("unexpected end of stream");
        // Also reached between records or when nothing was fed: only a path length of zero
        // completes a stream.
        default:
            return fail("unexpected end of file in the bundle stream");
    }
}

}  // namespace engine::bundle
