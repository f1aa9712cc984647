// A burst of parallel Argon2id password checks (the cost of one login each),
// with or without the panel's bound on concurrent checks, or (http) a burst
// of whole logins through the panel's router and login route on a server on
// loopback, each from its own client address. Prints latency percentiles of
// one check or login (waiting included) and the process's peak memory.
//   login_bench bounded|unbounded|http [checks=50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/router/router.h"
#include "panel/services/authops/password_gate.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "panel/services/secrets.h"
#include "pkg/base/file.h"
#include "pkg/net/client.h"
#include "pkg/net/server.h"
#include "bench/lib/bench_panel.h"

namespace {

// A panel installation in a temporary folder with one account whose
// password is the panel's own hash form; answers the folder.
std::string Install(const std::string& password) {
  std::string dir = bench::InstallPanel("/tmp/login-bench.XXXXXX");
  (void)db::Exec("INSERT INTO users (username, password, level) VALUES ('bench', ?, 'user')",
                 services::HashPassword(password));
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  const bool http = argc > 1 && std::strcmp(argv[1], "http") == 0;
  const bool bounded = http || (argc > 1 && std::strcmp(argv[1], "bounded") == 0);
  const int checks = argc > 2 ? std::atoi(argv[2]) : 50;
  // The panel's own hash text: Argon2id, 64 MiB, 1 pass, 4 lanes.
  const std::string password = "correct horse battery staple";
  const std::string hash = services::HashPassword(password);
  std::string dir;
  std::unique_ptr<router::Router> panel;
  std::unique_ptr<net::Server> server;
  if (http) {
    dir = Install(password);
    router::Options ro = router::OptionsFromConfig(*config::Get());
    panel = std::make_unique<router::Router>(ro);
    server = std::make_unique<net::Server>(panel->Handler());
    if (!server->Listen("127.0.0.1:0") || !server->Start()) return 2;
  }
  const long base_rss = bench::PeakRssKiB();

  std::vector<double> ms(static_cast<size_t>(checks));
  int failures = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < checks; ++i)
      threads.emplace_back([&, i] {
        const auto t0 = std::chrono::steady_clock::now();
        bool ok;
        if (http) {
          net::ClientRequest req;
          req.method = "POST";
          req.url = fmt::format("http://127.0.0.1:{}/api/v1/auth/login", server->Port());
          req.headers.Set("Content-Type", "application/json");
          // One client address each: logins of many users at once.
          req.headers.Set("X-Forwarded-For", fmt::format("10.9.{}.{}", i / 250, i % 250 + 1));
          req.body = fmt::format(R"({{"username":"bench","password":"{}"}})", password);
          net::ClientOptions co;
          co.timeout = std::chrono::minutes(5);
          auto res = net::Fetch(req, co);
          ok = res && res->status == 200;
        } else {
          ok = bounded ? authops::VerifyPasswordBounded(password, hash) : services::VerifyPassword(password, hash);
        }
        if (!ok) __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
        ms[size_t(i)] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      });
  }
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * double(ms.size() - 1) + 0.5))]; };
  std::printf(
      "%-9s checks=%d limit=%s p50_ms=%.0f p99_ms=%.0f wall_ms=%.0f peak_rss_mib=%.0f base_rss_mib=%.0f failures=%d\n",
      http      ? "http"
      : bounded ? "bounded"
                : "unbounded",
      checks, bounded ? std::to_string(authops::GetPasswordChecks().Limit()).c_str() : "none", pct(0.5), pct(0.99),
      wall, double(bench::PeakRssKiB()) / 1024, double(base_rss) / 1024, failures);
  if (server) server->Close();
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return failures ? 1 : 0;
}
