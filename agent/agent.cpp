/*
 * Holds the subcommand table and the process frame. Main loads the node configuration into the
 * single process-wide Agent before it looks at the arguments. It then runs the first table entry
 * whose name equals the first argument, passing it the remaining arguments. It also holds the
 * user-name check and argument helper that VM subcommands use.
 */
#include "agent/agent.h"

#include <cstdlib>

#include "agent/acme_forward.h"
#include "agent/backup.h"
#include "agent/console.h"
#include "agent/download.h"
#include "agent/incusd.h"
#include "agent/install.h"
#include "agent/ip_probe.h"
#include "agent/output.h"
#include "agent/qmp_commands.h"
#include "agent/stats.h"
#include "agent/vnc_relay.h"

namespace vm {
namespace {

// The lookup goes top to bottom and takes the first exact name; names are case-sensitive, so
// "STATS" matches nothing.
const Command kCommands[] = {
    {"install", [](const std::vector<std::string>& args) { Install(args); }},
    {"backup",
     [](const std::vector<std::string>& args) {
       BackupEnv env;
       // The backup client gets its endpoint aliases from the configuration Main has already
       // loaded, so this handler relies on that order.
       env.client.aliases = EndpointAliasesFrom(Process().config);
       Backup(args, env);
     }},
    {"console", [](const std::vector<std::string>& args) { Console(args); }},
    {"console-attach", [](const std::vector<std::string>& args) { ConsoleAttach(args); }},
    {"disk-eject", [](const std::vector<std::string>& args) { DiskEject(args); }},
    {"migrate-monitor", [](const std::vector<std::string>& args) { MigrateMonitor(args); }},
    {"migrate-cancel", [](const std::vector<std::string>& args) { MigrateCancelCLI(args); }},
    {"qmp", [](const std::vector<std::string>& args) { QMPRelay(args); }},
    {"download", [](const std::vector<std::string>& args) { Download(args); }},
    {"ip-probe", [](const std::vector<std::string>& args) { IPProbe(args); }},
    {"ssl", [](const std::vector<std::string>& args) { SSLproxy(args); }},
    {"vnc", [](const std::vector<std::string>&) { VNC(); }},
    // Ends at once: the network layer's threads still run, and static
    // destructors must not run under them.
    {"stats",
     [](const std::vector<std::string>&) {
       Stats();
       std::_Exit(0);
     }},
    {"incusd", [](const std::vector<std::string>&) { IncusdEntry(); }},
};

}  // namespace

// Checks byte by byte with explicit ASCII ranges, so any non-ASCII byte is rejected.
bool ValidUserName(std::string_view name) {
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string UserNameArg(const std::vector<std::string>& args, size_t count, std::string_view usage) {
  // The count is checked before the name, so a short argument list prints the usage line rather
  // than "Invalid username".
  if (args.size() < count) {
    Print(std::string(usage) + "\n");
    std::_Exit(1);
  }
  if (!ValidUserName(args[0])) {
    Print("Invalid username\n");
    std::_Exit(1);
  }
  return args[0];
}

Agent& Process() {
  static Agent* a = new Agent();  // never destroyed: handler threads outlive main
  return *a;
}

int Main(const std::vector<std::string>& args, const std::string& config_path) {
  Agent& agent = Process();
  auto config = NodeConfig::Load(config_path);
  if (!config) Fatal(config.error().message());
  agent.config = std::move(*config);
  agent.domain = agent.config.Get("domain");
  agent.port_https = agent.config.Get("port_https");
  agent.port_http = agent.config.Get("port_http");

  // This comes after the configuration load, so a broken file ends even a run with no arguments.
  if (args.empty()) return 0;
  for (const auto& c : kCommands) {
    if (c.name == args[0]) {
      // A handler that returns falls through to status 0; failing handlers end the process
      // themselves.
      c.run(std::vector<std::string>(args.begin() + 1, args.end()));
      break;
    }
  }
  return 0;
}

}  // namespace vm
