// The schema runner: prepares the database before the shared pool opens.
// On the very first start it installs the base schema, generates the master
// key of stored secrets and the first administrator; on every start it
// applies the DOMAIN variable, refuses an unset domain, prints the panel's
// address and brings the schema up to date (the every-start migrations, then
// the numbered ones up to kSchemaVersion).
//
// Run works on one connection of its own, closed when it returns, and runs
// alone on the start-up thread before anything else touches the database.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "panel/db/conn.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace dbupdate {

inline constexpr int kSchemaVersion = 12;
inline constexpr const char* kConfigPath = "/etc/tavrinx/config.ini";
inline constexpr const char* kSchemaPath = "/usr/lib/tavrinx/files/db_postgres.sql";
// The host name the configuration template ships with; a panel still
// carrying it has not been configured.
inline constexpr const char* kSampleDomain = "panel.example.com";

struct Options {
  std::string config_path = kConfigPath;
  std::string schema_path = kSchemaPath;
  std::FILE* out = stdout;  // the two banners
  base::Clock clock = base::SystemClock();
};

base::Status Run(const Options& options = {});

// Reads, converts, splits and executes the base schema file.
base::Status InstallSchema(db::Conn& conn, const std::string& schema_path = kSchemaPath);

// The every-start migrations: idempotent steps that never fail outward.
void RunMigrations(db::Conn& conn, const base::Clock& clock = base::SystemClock());
// The same steps one by one, so a test can build the database an older
// program left behind by running only the first few.
struct MigrationStep {
  const char* name;
  void (*run)(db::Conn& conn, const base::Clock& clock);
};
std::span<const MigrationStep> MigrationSteps();

// Whether the table has the column (names compared without regard to case);
// false when the table cannot be read.
bool ColumnExists(db::Conn& conn, std::string_view table, std::string_view column);
// Adds the column unless it exists. Names and definitions are constants of
// this package, never outside input.
base::Status AddColumnIfMissing(db::Conn& conn, std::string_view table, std::string_view column,
                                std::string_view definition);
// Rewrites node ids in the address pools' server lists to node host names.
void MigrateIPPoolServersToHostnames(db::Conn& conn);

// The numbered migrations from the stored version up to kSchemaVersion.
base::Status RunAutoMigrations(db::Conn& conn);
// Rebuilds containers without its foreign key to vm, keeping every row and
// the rows of the tables that refer to it.
base::Status MigrateContainersDropVMFK(db::Conn& conn);
// The text up to its first line feed.
std::string_view FirstLine(std::string_view text);

}  // namespace dbupdate
