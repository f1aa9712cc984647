/*
 * Parses `vm backup` subcommands and passes each to the backup client and cycle. Backup builds the
 * S3 client from the environment's config path and options before it dispatches on args[0]. Each
 * handler reads its own flags from the arguments after the subcommand name. It checks that
 * required values are present, prints progress, and ends the process with status 1 on any failure.
 * EndpointAliasesFrom and BackupListJSON are the two pieces shared with other callers.
 */
#include "agent/backup.h"

#include <fmt/core.h>

#include <cstdlib>

#include "agent/flags.h"
#include "agent/output.h"
#include "pkg/backup/restore.h"

namespace vm {
namespace {

// 2^30 bytes, so listed sizes are in binary gigabytes: 1610612736 bytes prints as 1.500.
constexpr double kGiB = 1073741824.0;

void PrintUsage() {
  Print(
      "Usage: vm backup <command> [options]\n"
      "\n"
      "Commands:\n"
      "  create    Create a backup of a logical volume\n"
      "  restore   Restore a backup to a target device\n"
      "  delete    Delete a backup from S3\n"
      "  list      List available backups for a logical volume\n"
      "  all       Backup all eligible logical volumes\n"
      "\n"
      "Examples:\n"
      "  vm backup create --lv vg1/vm123_os\n"
      "  vm backup list --lv vm123_os\n"
      "  vm backup list --all --json\n"
      "  vm backup restore --file /vm123_os/1234567890_full.zst --target /dev/vg1/vm123_os\n"
      "  vm backup delete --key /vm123_os/1234567890_full.zst\n"
      "  vm backup all\n");
}

// _Exit ends at once with status 1, without running destructors or static cleanup.
[[noreturn]] void Exit1(std::string_view text) {
  Print(text);
  std::_Exit(1);
}

// Options start after the subcommand's name, args[0].
std::vector<std::string> Options(const std::vector<std::string>& args) {
  // Backup never passes an empty list here, so args.begin() + 1 stays in range.
  return std::vector<std::string>(args.begin() + 1, args.end());
}

void Create(backup::Client& c, const std::vector<std::string>& args, const BackupEnv& env) {
  std::string lv;
  FlagSet fs("backup create");
  fs.Text("lv", &lv, "Logical volume to backup (vg/lv format, e.g., vg1/vm123_os)");
  fs.Parse(Options(args));
  if (lv.empty())
    Exit1(
        "Error: --lv is required\n\nUsage: vm backup create --lv <vg/lv>\n\nExample:\n"
        "  vm backup create --lv vg1/vm123_os\n");

  Print(fmt::format("Starting backup of {}...\n", lv));
  auto r = backup::DoBackup(c, lv, env.cycle);
  if (!r) Exit1(fmt::format("Backup failed: {}\n", r.error().message()));
  // DoBackup may succeed with no record; only a present record produces the one-line JSON output.
  if (*r) Print("{\"tvr_backup\":" + backup::ToJSON(**r) + "}\n");
}

void Restore(backup::Client& c, const std::vector<std::string>& args, const BackupEnv& env) {
  std::string file, target;
  FlagSet fs("backup restore");
  fs.Text("file", &file, "Backup file path in S3 (e.g., /vm123_os/1234567890_full.zst)");
  fs.Text("target", &target, "Target device (e.g., /dev/vg1/vm123_os)");
  fs.Parse(Options(args));
  // --file is checked before --target, so with both missing only the --file message is printed.
  const char* missing = file.empty()     ? "Error: --file is required\n"
                        : target.empty() ? "Error: --target is required\n"
                                         : nullptr;
  if (missing)
    Exit1(std::string(missing) +
          "\nUsage: vm backup restore --file <s3-path> --target <device>\n\nExample:\n"
          "  vm backup restore --file /vm123_os/1234567890_full.zst --target /dev/vg1/vm123_os\n");

  Print(fmt::format("Restoring {} to {}...\n", file, target));
  if (auto st = backup::Restore(c, file, target, env.cycle.lock_dir, env.cycle.print); !st)
    Exit1(fmt::format("Restore failed: {}\n", st.error().message()));
}

void Delete(backup::Client& c, const std::vector<std::string>& args) {
  std::string key;
  FlagSet fs("backup delete");
  fs.Text("key", &key, "S3 key to delete (e.g., /vm123_os/1234567890_full.zst)");
  fs.Parse(Options(args));
  // The key may come bare, right after the subcommand.
  if (key.empty() && args.size() > 1 && !args[1].empty() && !args[1].starts_with("-")) key = args[1];
  if (key.empty())
    Exit1(
        "Error: S3 key is required\n\nUsage: vm backup delete --key <s3-path>\n"
        "       vm backup delete <s3-path>\n\nExamples:\n"
        "  vm backup delete --key /vm123_os/1234567890_full.zst\n"
        "  vm backup delete /vm123_os/1234567890_full.zst\n");

  Print(fmt::format("Deleting S3 object: {}\n", key));
  if (auto st = c.DeleteObject(key); !st) Exit1(fmt::format("Delete failed: {}\n", st.error().message()));
  Print(fmt::format("Successfully deleted: {}\n", key));
}

void List(backup::Client& c, const std::vector<std::string>& args) {
  std::string lv;
  bool all = false, json = false;
  FlagSet fs("backup list");
  fs.Text("lv", &lv, "Logical volume name to list backups for (e.g., vm123_os)");
  fs.YesNo("all", &all, "List all backups across all LVs");
  fs.YesNo("json", &json, "Output as JSON");
  fs.Parse(Options(args));

  // --all takes precedence: with it, --lv is ignored.
  if (all) {
    auto records = c.ListAllBackups();
    if (!records) Exit1(fmt::format("Failed to list backups: {}\n", records.error().message()));
    if (json) {
      Print(BackupListJSON(*records) + "\n");
      return;
    }
    std::string out = "LV            | S3 Key                                      | Type   | Size (GB)\n";
    for (const auto& r : *records)
      out += fmt::format("{:<13} | {:<43} | {:<6} | {:.3f}\n", r.LV, r.S3Key, r.Type, double(r.Size) / kGiB);
    Print(out);
    return;
  }
  if (lv.empty())
    Exit1(
        "Error: --lv is required (or use --all)\n\nUsage: vm backup list --lv <lv-name>\n"
        "       vm backup list --all [--json]\n\nExamples:\n"
        "  vm backup list --lv vm123_os\n  vm backup list --all\n  vm backup list --all --json\n");
  // Only a failure is handled here; the success path prints nothing in this function.
  if (auto st = c.ListBackups(lv); !st) Exit1(fmt::format("Failed to list backups: {}\n", st.error().message()));
}

void All(backup::Client& c, const std::vector<std::string>& args, const BackupEnv& env) {
  int64_t interval = 0;
  FlagSet fs("backup all");
  fs.Integer("full-interval", &interval, "Days between full backups (0 = never force full)");
  fs.Parse(Options(args));
  // Zero or a negative value leaves the client's own full-backup interval unchanged.
  if (interval > 0) {
    c.FullBackupInterval = interval;
    Print(fmt::format("Full backup interval: {} days\n", interval));
  }
  Print("Starting backup of all eligible logical volumes...\n");
  if (auto st = backup::BackupAll(c, env.cycle); !st) Exit1(fmt::format("Backup failed: {}\n", st.error().message()));
  Print("All backups completed\n");
}

}  // namespace

backup::EndpointAliases EndpointAliasesFrom(const NodeConfig& config) {
  // Each location code is looked up as "s3_alias_<code>"; a missing key reads as "".
  return backup::MakeEndpointAliases(config.Get("s3_alias_domain"), [&](std::string_view code) {
    return config.Get("s3_alias_" + std::string(code));
  });
}

std::string BackupListJSON(const std::vector<backup::BackupResult>& records) {
  std::string out = "[";
  for (const auto& r : records) {
    // A comma goes in before every record but the first: two records give "[a,b]", none gives
    // "[]".
    if (out.size() > 1) out += ",";
    out += backup::ToJSON(r);
  }
  return out + "]";
}

void Backup(const std::vector<std::string>& args, const BackupEnv& env) {
  // With no subcommand the usage is printed and the run ends with status 1, before any client is
  // made.
  if (args.empty()) {
    PrintUsage();
    std::_Exit(1);
  }
  // Made before the subcommand is looked at: even the help needs s3.conf.
  auto client = backup::Client::NewClient(env.s3_config, env.client);
  if (!client)
    Exit1(fmt::format(
        "Failed to initialize backup client: {}\nMake sure /etc/tavrinx/s3.conf exists with valid S3 credentials\n",
        client.error().message()));
  backup::Client& c = **client;

  const std::string& cmd = args[0];
  // Help returns normally, so it ends with status 0, but only after the client was built.
  if (cmd == "-h" || cmd == "help" || cmd == "--help") return PrintUsage();
  if (cmd == "create") return Create(c, args, env);
  if (cmd == "restore") return Restore(c, args, env);
  if (cmd == "delete") return Delete(c, args);
  if (cmd == "list") return List(c, args);
  if (cmd == "all") return All(c, args, env);
  // An unknown word prints its own message, then the usage, and ends with status 1.
  Print(fmt::format("Unknown backup command: {}\n", cmd));
  PrintUsage();
  std::_Exit(1);
}

}  // namespace vm
