// tavrinx-backupd: the backup storage server. Reads its configuration and the
// callers' shared secrets, serves the HTTP API until SIGINT or SIGTERM, then
// shuts down gracefully and exits 0.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>

#include "pkg/base/log.h"
#include "services/backupd/config.h"
#include "services/backupd/server.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: tavrinx-backupd [options]\n"
               "  -config path\n"
               "        Path to configuration file (default \"%s\")\n",
               backupd::kDefaultConfigPath);
}

// One option, "config", with one or two dashes and its value next or after "=".
// Answers the exit status when the program should end now, or -1.
int ParseArgs(int argc, char** argv, std::string& config) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;  // the rest are arguments, ignored
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name == "h" || name == "help") {
      Usage(stdout);
      return 0;
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != "config") {
      std::fprintf(stderr, "unknown option: %s\n", a.c_str());
      Usage(stderr);
      return 2;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "option needs a value: %s\n", a.c_str());
        Usage(stderr);
        return 2;
      }
      value = argv[++i];
    }
    config = value;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path = backupd::kDefaultConfigPath;
  if (int rc = ParseArgs(argc, argv, config_path); rc >= 0) return rc;

  // Blocks (128 KiB) and a restore's pieces (1 MiB) are made and freed
  // thousands of times a second. Past the allocator's default limits each
  // one is a fresh mapping, or heap handed back and taken again, and so
  // page faults on every byte written: a restore spent more time faulting
  // pages in than encrypting them. Kept in the heap, they are reused.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);

  // Blocked in every thread (the ones started later inherit the mask), so
  // SIGINT and SIGTERM reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto config = backupd::LoadConfig(config_path);
  if (!config) {
    base::Logf("Failed to load configuration: {}", config.error().message());
    return 1;
  }
  auto server = backupd::Server::New(*config);
  if (!server) {
    base::Logf("Failed to create server: {}", server.error().message());
    return 1;
  }
  backupd::LoadServerSecrets((*server)->Auth());

  if (auto st = (*server)->Start(); !st) {
    base::Logf("Server error: {}", st.error().message());
    return 1;
  }
  // A second signal during the shutdown stays pending and changes nothing.
  int sig = 0;
  sigwait(&signals, &sig);
  base::Logf("Shutting down...");
  if (auto st = (*server)->Shutdown(std::chrono::seconds(30)); !st)
    base::Logf("Shutdown error: {}", st.error().message());
  return 0;
}
