/*
 * Gives the tests digests from the engine's own hasher and repeatable pseudo-random content.
 */
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

#include "engine/download/sha256_stream.hpp"

namespace test_util {

namespace fs = std::filesystem;

inline std::string sha256(const std::string& data) {
    engine::download::Sha256Stream s;
    s.update(data);
    return s.finish();
}

// Deterministic bytes that do not compress to nothing.
inline std::string bytes(std::size_t n, unsigned seed = 1) {
    std::string out(n, '\0');
    // Xorshift cannot leave zero, so the + 1 keeps seed 0 usable: x then starts at 1.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

}  // namespace test_util
