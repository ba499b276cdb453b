/*
 * The folder is kept in dir_ from SetUp to TearDown; a derived fixture that overrides SetUp must
 * call this one before it uses path() or db_path().
 */
#pragma once
// A fresh temporary folder per test, removed afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/temp_dir.h"

namespace sql_test {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_common::make_temp_dir("norvelka-sql"); }
  void TearDown() override { test_common::remove_tree(dir_); }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  std::filesystem::path db_path() const { return dir_ / "test.db"; }

  std::filesystem::path dir_;
};

}  // namespace sql_test
