// Shared fixtures of the schema runner's tests: a temporary installation
// (configuration file, database path, base schema file from the tree) and
// the schema dump the golden comparisons use.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "panel/db/conn.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"

namespace dbupdate::testing {

inline const std::string kSchemaFile = std::string(MOXEL_SOURCE_DIR) + "/panel/files/db_postgres.sql";

struct Install {
  std::filesystem::path dir;
  std::string config, db;

  explicit Install(std::string_view extra_config = "domain = panel.test\nport_https = 8443\n") {
    char tmpl[] = "/tmp/dbupdate.XXXXXX";
    dir = mkdtemp(tmpl);
    config = (dir / "config.ini").string();
    db = (dir / "panel.db").string();
    WriteConfig(fmt::format("db_path = {}\n{}", db, extra_config));
  }
  ~Install() { std::filesystem::remove_all(dir); }

  void WriteConfig(std::string_view text) const { ASSERT_TRUE(base::WriteFileAtomic(config, text, 0600)); }

  std::unique_ptr<db::Conn> Open() const {
    auto c = db::Conn::Open(db, {});
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  Options Opts(std::FILE* out) const {
    Options o;
    o.config_path = config;
    o.schema_path = kSchemaFile;
    o.out = out;
    o.clock = [] { return int64_t{1700000000}; };
    return o;
  }

  // Runs the schema runner, returning its status, banners and log lines.
  struct Outcome {
    base::Status status;
    std::string out;
    std::vector<std::string> log;
  };
  Outcome Run() const {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    base::CaptureLog(true);
    Outcome o;
    o.status = dbupdate::Run(Opts(out));
    o.log = base::CapturedLog();
    base::CaptureLog(false);
    std::fclose(out);
    o.out.assign(buf, len);
    std::free(buf);
    return o;
  }
};

// The schema as SQLite holds it: every sqlite_master entry with its text,
// then every table's columns as pragma_table_info lists them. Tables named
// in `skip` are left out.
inline std::string Dump(db::Conn& c, const std::set<std::string>& skip = {}) {
  std::string out;
  auto master = c.Query("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(master);
  for (const auto& row : master->rows) {
    if (skip.contains(row[2].Text())) continue;
    out += fmt::format("{} {} on {}\n  {}\n", row[0].Text(), row[1].Text(), row[2].Text(), row[3].Text());
  }
  auto tables = c.Select<std::string>("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_TRUE(tables);
  for (const auto& t : *tables) {
    if (skip.contains(t)) continue;
    auto cols = c.Query(
        "SELECT cid, name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM "
        "pragma_table_info(?) ORDER BY cid",
        t);
    EXPECT_TRUE(cols);
    out += fmt::format("columns of {}\n", t);
    for (const auto& col : cols->rows)
      out += fmt::format("  {} {} {} notnull={} default={} pk={}\n", col[0].Int(), col[1].Text(), col[2].Text(),
                         col[3].Int(), col[4].Text(), col[5].Int());
  }
  return out;
}

}  // namespace dbupdate::testing
