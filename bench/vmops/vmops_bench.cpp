// A batch of VM creations on one node (create), or its reference (hashes):
// the batch's password hashes alone, one after another. Prints the wall
// time and the process's peak memory. Scratch data lives under
// /var/tmp/vmops-bench.* and is removed at the end.
//   vmops_bench create|hashes [vms=50]
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "panel/services/secrets.h"
#include "panel/services/task_submitter_test.h"
#include "panel/services/vmops/vmops.h"
#include "pkg/base/file.h"
#include "bench/lib/bench_panel.h"

namespace {

// A panel installation with a node, a plan, a template and address pools
// large enough for the batch.
std::string Install(int vms) {
  std::filesystem::create_directories("/var/tmp");
  std::string dir = bench::InstallPanel("/var/tmp/vmops-bench.XXXXXX");
  (void)db::Exec("INSERT INTO nodes (hostname, diskpaths, interface_public) VALUES ('n1', 'lvmthin:/dev/vg0/', 'eth0')");
  (void)db::Exec("INSERT INTO plans (name, cpu_num, memory, disk_quota) VALUES ('small', '1', '1024', '10')");
  (void)db::Exec("INSERT INTO templates (name, arch, settings) VALUES ('debian-12', 'amd64', '{}')");
  (void)db::Exec("INSERT INTO template_status (name, arch, node, status) VALUES ('debian-12', 'amd64', 'n1', 'complete')");
  (void)db::Exec("INSERT INTO ippools (id, servers, netmask) VALUES (1, 'n1', '255.255.0.0')");
  for (int i = 0; i < vms; ++i)
    (void)db::Exec("INSERT INTO ip_addresses (pool, ip, route_status) VALUES (1, ?, 'ok')",
                   fmt::format("10.1.{}.{}", i / 200, i % 200 + 1));
  (void)db::Exec("INSERT INTO ipv6_pools (id, base, cidr, assignments, servers) VALUES (1, '2001:db8::', 48, 64, 'n1')");
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  const bool create = argc > 1 && std::strcmp(argv[1], "create") == 0;
  const int vms = argc > 2 ? std::atoi(argv[2]) : 50;
  const std::string password = "bench-Passw0rd";
  std::string dir;
  if (create) {
    dir = Install(vms);
    // Tasks are stored as the engine stores them before a runner takes them.
    services::SetTaskSubmitter(services::testing::StoreTask);
  }
  auto start = std::chrono::steady_clock::now();
  size_t made = 0;
  if (create) {
    vmops::CreateParams p;
    p.User = models::User{};
    p.User->Username = "bench";
    p.User->Level = "admin";
    p.Username = "web";
    p.Quantity = vms;
    p.Plan = "small";
    p.Node = "n1";
    p.Template = "debian-12";
    p.Password = password;
    auto r = vmops::Create(p);
    if (!r) {
      std::fprintf(stderr, "create: %s\n", r.error().message().c_str());
      return 1;
    }
    made = r->size();
  } else {
    for (int i = 0; i < vms; ++i) made += services::HashPassword(password).empty() ? 0 : 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-7s %3zu VMs: %7.2f s (%6.1f ms per VM), peak memory %ld MiB\n", argv[1], made, secs,
              secs * 1000 / static_cast<double>(made ? made : 1), bench::PeakRssKiB() / 1024);
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
