// `vm backup <command> [options]`: the command line of the backup engine.
// The panel reads its exit status and two outputs: the one-line
// {"tvr_backup":{...}} record of `create` and the JSON array of
// `list --all --json`; everything else it prints is for people. Failures
// end the process with status 1 after their message, refused options with
// status 2 (see vm/flags.h); a handler that returns means status 0.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "pkg/backup/cycle.h"
#include "pkg/backup/s3.h"

namespace vm {

// What the command touches outside itself; the defaults are the node's own.
struct BackupEnv {
  std::string s3_config = std::string(backup::kS3ConfigPath);
  backup::ClientOptions client;
  backup::CycleOptions cycle;  // its lock_dir serves restore too
};

// The endpoint aliases the node configuration names: "s3_alias_domain" and,
// for each location code, "s3_alias_<code>" with its provider URL.
backup::EndpointAliases EndpointAliasesFrom(const NodeConfig& config);

// args: what follows "backup" on the command line.
void Backup(const std::vector<std::string>& args, const BackupEnv& env = {});

// The listing result: the records as one compact JSON array, "[]" for none.
std::string BackupListJSON(const std::vector<backup::BackupResult>& records);

}  // namespace vm
