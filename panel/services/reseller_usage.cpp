/*
 * Sums what an owner's VMs take of its plan by reading every vm row of that owner and adding the
 * plan columns of each. Cells are looked up by column name through RowView, since the query
 * selects every column, and are turned into numbers by GetInt64 whatever type the database stored.
 * IPv4 addresses are counted from each row's comma list and IPv6 blocks by one count query per VM.
 */
#include "panel/services/reseller_usage.h"

#include <cmath>
#include <limits>
#include <string>

#include "panel/db/db.h"
#include "pkg/base/strings.h"

namespace services {

// Digits are taken across any other characters, so "2,048" reads as 2048; if the next digit would
// pass the int64 maximum the whole value is 0 rather than a partial number.
int64_t DigitsOf(std::string_view text) {
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    int d = c - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

int64_t GetInt64(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kInt: return v.Int();
    case db::Value::Kind::kReal: {
      // The range check stays just inside the int64 limits of about 9.22e18, so the cast below is
      // always defined; NaN fails both comparisons and gives 0.
      double d = std::trunc(v.Real());
      // Out of range (or NaN) has no 64-bit value.
      if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
      return static_cast<int64_t>(d);
    }
    case db::Value::Kind::kText: return DigitsOf(v.Text());
    case db::Value::Kind::kBlob: return DigitsOf(v.Bytes().bytes);
    default: return 0;
  }
}

namespace {

// A default-constructed value that lives for the whole program, so RowView can return a reference
// for an absent column.
const db::Value kNull;

// The row's cell of that column; null when the column is absent.
class RowView {
 public:
  RowView(const db::Rows& rows, const std::vector<db::Value>& row) : rows_(rows), row_(row) {}
  // A linear search by column name, bounded by both the column list and the row, so a short row
  // also gives kNull.
  const db::Value& operator[](std::string_view column) const {
    for (size_t i = 0; i < rows_.columns.size() && i < row_.size(); i++)
      if (rows_.columns[i] == column) return row_[i];
    return kNull;
  }

 private:
  const db::Rows& rows_;
  const std::vector<db::Value>& row_;
};

std::string TextOf(const db::Value& v) {
  if (v.kind() == db::Value::Kind::kText) return v.Text();
  if (v.kind() == db::Value::Kind::kBlob) return v.Bytes().bytes;
  return {};
}

}  // namespace

ResellerUsage CalculateResellerUsage(std::string_view owner) {
  ResellerUsage u;
  auto rows = db::Query("SELECT * FROM vm WHERE owner = ?", std::string(owner));
  // A failed query gives all zeros rather than an error.
  if (!rows) return u;
  for (const auto& cells : rows->rows) {
    RowView row(*rows, cells);
    u.VMLimit++;
    // Only a list whose first item is present counts: "a," is two, ",a" none.
    std::string ips = TextOf(row["ip_addresses"]);
    if (!ips.empty()) {
      auto items = base::Split(ips, ",");
      if (!items.empty() && !items[0].empty()) u.IPLimit += static_cast<int>(items.size());
    }
    std::string name = TextOf(row["username"]);
    if (!name.empty()) {
      // Blocks are counted by the VM's username; a failed count adds nothing.
      auto n = db::Get<int64_t>("SELECT COUNT(*) FROM ipv6 WHERE vm = ?", name);
      if (n) u.IPv6Limit += static_cast<int>(*n);
    }
    u.DiskQuota += GetInt64(row["plan_disk_quota"]);
    u.Memory += GetInt64(row["plan_memory"]);
    u.Bandwidth += GetInt64(row["plan_bandwidth"]);
    u.PortSpeed += static_cast<int>(GetInt64(row["plan_port_speed"]));
    u.DiskSpeed += static_cast<int>(GetInt64(row["plan_disk_speed"]));
    u.DiskIOPS += static_cast<int>(GetInt64(row["plan_disk_iops"]));
    // Clock times core count per VM: a clock of 100 on 2 cores adds 200.
    u.CPUPercent += static_cast<int>(GetInt64(row["plan_cpu_clock"]) * GetInt64(row["plan_cpu_num"]));
  }
  return u;
}

}  // namespace services
