// The VM list (a page of 50, newest first, and sorted by the newest action)
// and the VM detail, over a panel with many VMs and a long action log, as
// p50 and p99 of repeated calls. References from the same run: a
// primary-key read of one VM row, and the list pages again after the audit
// log's (object, date, id) index is dropped. Scratch data lives under
// /var/tmp/vms-bench.* and is removed at the end.
//   vms_bench [vms=10000] [audit_rows=1000000]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/lib/bench_panel.h"
#include "panel/db/db.h"
#include "panel/services/vms/vms.h"

namespace {

// Removed however the run ends.
std::string scratch;

struct Figures {
  double p50 = 0, p99 = 0;  // milliseconds
};

[[noreturn]] void Failed() {
  std::fprintf(stderr, "a measured call failed or gave too few rows\n");
  std::exit(1);
}

// Each call once to warm the caches, then n timed calls.
Figures Measure(int n, const std::function<bool(int)>& call) {
  if (!call(0)) Failed();
  std::vector<double> ms;
  ms.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!call(i)) Failed();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

bool Check(const char* what, const base::Status& s) {
  if (!s) std::fprintf(stderr, "%s: %s\n", what, s.error().message().c_str());
  return bool(s);
}

void Fill(int vms, int64_t audit) {
  // 100 resellers own the VMs; every VM has a disk and two finished tasks,
  // and the action log spreads its rows over all VMs.
  const char* steps[] = {
      "INSERT INTO nodes (hostname, diskpaths) VALUES ('n1', 'lvmthin:/dev/vg0/')",
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "INSERT INTO vm (username, owner, status, node, hostname, ip_addresses, created_at, plan_memory, status_arp) "
      "SELECT 'vm' || i, 'res' || (i % 100), CASE i % 3 WHEN 0 THEN 'running' WHEN 1 THEN 'stopped' ELSE "
      "'migrating' END, 'n1', 'host' || i || '.example.test', '10.' || (i / 65536) || '.' || (i / 256 % 256) || "
      "'.' || (i % 256), 1700000000 + i, '2048', i % 2 FROM n",
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "INSERT INTO vm_disks (owner, size, lv_alloc, dir, file, disk_type) "
      "SELECT 'vm' || i, 20480, 4096, 'lvmthin:/dev/vg0', 'vm' || i || '-os', 'os' FROM n",
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "INSERT INTO tasks (owner, description, status) SELECT 'vm' || (i / 2), 'Starting VM', 'Complete' FROM n",
  };
  for (int s = 0; s < 4; ++s) {
    auto r = s == 0 ? db::Exec(steps[s]) : db::Exec(steps[s], int64_t(s == 3 ? 2 * vms : vms));
    if (!Check("fill", r ? base::Ok() : base::Fail(r.error()))) std::exit(1);
  }
  auto r = db::Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "INSERT INTO logs_vmaction (date, username, object, action, error) "
      "SELECT 1700000000 + i, 'res' || (i % 100), 'vm' || (i % ?), CASE i % 4 WHEN 0 THEN 'Start' WHEN 1 THEN "
      "'Stop' WHEN 2 THEN 'Reboot' ELSE 'Reset Password' END, '' FROM n",
      audit, int64_t(vms));
  if (!Check("fill log", r ? base::Ok() : base::Fail(r.error()))) std::exit(1);
  (void)db::Exec("ANALYZE");
}

void Print(const char* what, Figures f, Figures ref, const char* ref_name) {
  std::printf("%-44s p50 %9.3f ms  p99 %9.3f ms  = %8.1fx / %8.1fx %s\n", what, f.p50, f.p99, f.p50 / ref.p50,
              f.p99 / ref.p99, ref_name);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int vms = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int64_t audit = argc > 2 ? std::atoll(argv[2]) : 1000000;
  std::filesystem::create_directories("/var/tmp");
  scratch = bench::InstallPanel("/var/tmp/vms-bench.XXXXXX");
  std::atexit([] { std::filesystem::remove_all(scratch); });
  Fill(vms, audit);
  std::printf("VMs: %d, audit rows: %lld\n", vms, static_cast<long long>(audit));

  std::mt19937 rng(7);
  std::vector<int> picks(4096);
  for (int& p : picks) p = int(rng() % uint32_t(vms));
  auto name = [&](int i) { return "vm" + std::to_string(picks[size_t(i) % picks.size()]); };

  Figures key = Measure(2000, [&](int i) {
    return bool(db::Get<models::VM>("SELECT * FROM vm WHERE id = ?", int64_t(picks[size_t(i) % picks.size()] + 1)));
  });
  vms::Sources none;  // no metrics store and no node: the database alone
  none.Cached = nullptr;
  auto page = [&](vms::ListFilter f, bool admin) {
    return [f, admin, vms](int i) mutable {
      f.Offset = int64_t(i * 50 % std::max(1, vms - 50));
      auto p = vms::List(admin, admin ? "" : "res7", "", f);
      return p && p->Rows.size() == 50;
    };
  };
  vms::ListFilter newest{.Limit = 50};
  vms::ListFilter by_action{.SortBy = "last_action_at", .Limit = 50};
  vms::ListFilter reseller{.Search = "host", .Owner = "res7", .Limit = 50};
  Figures list_newest = Measure(200, page(newest, true));
  Figures list_action = Measure(20, page(by_action, true));
  Figures list_reseller = Measure(200, [&](int) {
    auto p = vms::List(false, "res7", "", reseller);
    return p && p->Rows.size() == 50;
  });
  Figures detail = Measure(500, [&](int i) { return bool(vms::Get(name(i), none)); });

  std::printf("%-44s p50 %9.3f ms  p99 %9.3f ms\n", "reference: one VM row by primary key", key.p50, key.p99);
  Print("list, 50 newest (admin)", list_newest, key, "key read");
  Print("list, 50 by newest action (admin)", list_action, key, "key read");
  Print("list, reseller's 50 matching a search", list_reseller, key, "key read");
  Print("detail", detail, key, "key read");

  if (!Check("drop index", db::Exec("DROP INDEX logs_vmaction_object_date_idx") ? base::Ok() : base::Fail("failed")))
    return 1;
  Figures no_index = Measure(3, page(newest, true));
  std::printf("%-44s p50 %9.3f ms  p99 %9.3f ms\n", "reference: list, 50 newest, without the index", no_index.p50,
              no_index.p99);
  std::printf("%-44s p50 %8.1fx  p99 %8.1fx\n", "the index makes the 50 newest faster by",
              no_index.p50 / list_newest.p50, no_index.p99 / list_newest.p99);
  return 0;
}
