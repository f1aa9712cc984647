// What the VM query tests share: a fresh panel database, a metrics store in
// its folder on a clock the test sets, a live cache the test fills, and
// rows written by plain SQL. Tests only, header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/vms/vms.h"

namespace vms::testing {

using stats::Metric;
using stats::Scope;
using stats::Tier;

// 2026-03-02 12:00:00 UTC, a multiple of 300.
inline constexpr int64_t kNow = 1772452800;
inline constexpr int64_t kDay = 86400;

inline int64_t UTC(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)).time_since_epoch() / seconds(1);
}

class VMsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_.Start());
    stats::StoreConfig c;
    c.DataDir = (install_.dir / "metrics").string();
    c.Clock = [this] { return now_; };
    store_ = *stats::NewFileStore(&c);
    src_.Store = store_;
    src_.Now = now_;
    src_.Cached = [this](const std::string& name) -> std::optional<stats::SubStat> {
      auto it = live_.find(name);
      if (it == live_.end()) return std::nullopt;
      return it->second;
    };
  }

  // A VM row: the named columns, the rest at their defaults.
  static void AddVM(const std::string& username, const std::map<std::string, db::Value>& cols = {}) {
    std::map<std::string, db::Value> row = cols;
    row["username"] = username;
    ASSERT_TRUE(db::Insert("vm", row)) << username;
  }
  // One value at t: the hot minute slot within the last 48 hours, else the
  // cold five-minute slot, as the store keeps them.
  void Slot(const std::string& vm, Metric m, int64_t t, int64_t v) {
    ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, vm));
    ASSERT_TRUE(store_->WriteSlot(Scope::kVMs, vm, m, t, v));
  }
  void Day(const std::string& vm, int64_t day, uint64_t rx, uint64_t tx) {
    ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, vm));
    ASSERT_TRUE(store_->WritePairedSlotToTier(Scope::kVMs, vm, Metric::kBWDay, Tier::kCold, day, rx, tx));
  }

  dbupdate::testing::Install install_;
  int64_t now_ = kNow;
  std::shared_ptr<stats::FileStore> store_;
  std::map<std::string, stats::SubStat> live_;
  Sources src_;
};

}  // namespace vms::testing
