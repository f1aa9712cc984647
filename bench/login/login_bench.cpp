// A burst of parallel Argon2id password checks (the cost of one login each),
// with or without the panel's bound on concurrent checks. Prints latency
// percentiles of one check (waiting included) and the process's peak memory.
//   login_bench bounded|unbounded [checks=50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "panel/services/authops/password_gate.h"
#include "panel/services/secrets.h"

namespace {

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool bounded = argc > 1 && std::strcmp(argv[1], "bounded") == 0;
  const int checks = argc > 2 ? std::atoi(argv[2]) : 50;
  // The panel's own hash text: Argon2id, 64 MiB, 1 pass, 4 lanes.
  const std::string password = "correct horse battery staple";
  const std::string hash = services::HashPassword(password);
  const long base_rss = PeakRssKiB();

  std::vector<double> ms(static_cast<size_t>(checks));
  int failures = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < checks; ++i)
      threads.emplace_back([&, i] {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok =
            bounded ? authops::VerifyPasswordBounded(password, hash) : services::VerifyPassword(password, hash);
        if (!ok) __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
        ms[size_t(i)] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      });
  }
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * double(ms.size() - 1) + 0.5))]; };
  std::printf(
      "%-9s checks=%d limit=%s p50_ms=%.0f p99_ms=%.0f wall_ms=%.0f peak_rss_mib=%.0f base_rss_mib=%.0f failures=%d\n",
      bounded ? "bounded" : "unbounded", checks,
      bounded ? std::to_string(authops::PasswordChecks().limit()).c_str() : "none", pct(0.5), pct(0.99), wall,
      double(PeakRssKiB()) / 1024, double(base_rss) / 1024, failures);
  return failures ? 1 : 0;
}
