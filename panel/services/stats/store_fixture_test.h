// What the store's tests share: a store over a fresh folder that is removed
// afterwards, and a clock the test moves.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "panel/services/stats/store.h"

namespace stats {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "stats-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_ = MakeStore();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<FileStore> MakeStore(int64_t retention_days = 365) {
    StoreConfig c;
    c.DataDir = dir_;
    c.ColdRetentionDays = retention_days;
    c.Clock = [this] { return now_.load(); };
    c.BusyTakeover = std::chrono::milliseconds(50);
    auto s = NewFileStore(&c);
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  std::string dir_;
  std::atomic<int64_t> now_{1700000030};
  std::shared_ptr<FileStore> store_;
};

}  // namespace stats
