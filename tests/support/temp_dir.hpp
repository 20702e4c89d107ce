#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "files.hpp"

// A fresh folder per test in `m_dir`, removed afterwards.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        m_folder.emplace(::testing::UnitTest::GetInstance()->current_test_info()->name());
        m_dir = m_folder->path();
    }
    void TearDown() override { m_folder.reset(); }

    std::optional<TempFolder> m_folder;
    std::filesystem::path m_dir;
};
