// Shared fixtures of the schema runner's tests: the temporary installation
// of testinstall.h and the schema dump the golden comparisons use.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "panel/db/conn.h"
#include "panel/services/dbupdate/testinstall.h"

namespace dbupdate::testing {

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

// Whether a log holds the line.
inline bool Contains(const std::vector<std::string>& log, std::string_view line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

}  // namespace dbupdate::testing
