// The gateway side of bench/gateway/run.sh:
//   gateway_bench <port> <work dir> <host name> <upstream address> [<vms>]
// Serves the gateway on 127.0.0.1:<port> with the last-resort pair
// "fullchain.pem" / "privkey.pem" from the work dir, its route table loaded
// from a fresh database there, and one route from the host name to the
// upstream. That route has no rate key: its bucket would answer 429 after
// 100 requests a second. With <vms>, the database also holds that many
// running VMs at the upstream address, "vm0.<host name>" and on, each with
// its own bucket, as a panel's table of routes does.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "panel/db/db.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "panel/services/gateway/gateway.h"
#include "tests/support/checkout.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: gateway_bench <port> <work dir> <host name> <upstream address> [<vms>]\n");
    return 2;
  }
  std::string port = argv[1], dir = argv[2], host = argv[3], upstream = argv[4];
  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);

  std::ofstream(dir + "/config.ini") << "domain = panel.bench.test\nport_https = 443\ndb_path = " << dir
                                     << "/moxel.db\nencryption_key =\n";
  std::FILE* devnull = std::fopen("/dev/null", "w");
  if (auto s = dbupdate::Run({.config_path = dir + "/config.ini",
                              .schema_path = support::SourcePath("panel/files/db_postgres.sql"),
                              .out = devnull});
      !s) {
    std::fprintf(stderr, "database: %s\n", s.error().message().c_str());
    return 1;
  }
  if (auto s = db::Connect("sqlite", dir + "/moxel.db"); !s) {
    std::fprintf(stderr, "database: %s\n", s.error().message().c_str());
    return 1;
  }
  int vms = argc == 6 ? std::atoi(argv[5]) : 0;
  if (vms > 0) {
    auto made = db::Exec(
        "INSERT INTO vm (status, username, hostname, ip_addresses) "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
        "SELECT 'running', 'vm' || i, 'vm' || i || '.' || ?, ? FROM n",
        vms, host, upstream);
    if (!made) {
      std::fprintf(stderr, "database: %s\n", made.error().message().c_str());
      return 1;
    }
  }
  gateway::Options opts{.listen = "127.0.0.1:" + port, .cert_dir = dir};
  if (const char* n = std::getenv("GATEWAY_IO_THREADS")) opts.io_threads = std::atoi(n);
  gateway::Manager gw(std::move(opts));
  if (auto s = gw.Start(); !s) {
    std::fprintf(stderr, "gateway: %s\n", s.error().message().c_str());
    return 1;
  }
  gw.AddRoute("", host, upstream);
  int sig = 0;
  sigwait(&set, &sig);
  gw.Stop();
  return 0;
}
