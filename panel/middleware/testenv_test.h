// A panel installation for tests: a temporary folder with a configuration
// file and a database built by the real schema runner, the configuration
// and the shared pool pointed at them. One per test binary (the shared pool
// opens once per process); Configure rewrites the file's keys and reloads.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace middleware::testing {

class PanelEnv {
 public:
  static PanelEnv& Get() {
    static PanelEnv* env = new PanelEnv();  // lives until the process ends, like the pool
    return *env;
  }

  const std::filesystem::path& dir() const { return dir_; }

  // The base keys plus these ("key = value" per entry); earlier overrides go.
  void Configure(const std::map<std::string, std::string>& keys = {}) {
    // Reloading keeps keys the file no longer has, so every key a test ever
    // set is written again: empty (off) unless given now.
    std::map<std::string, std::string> all = base_;
    for (const auto& k : touched_)
      if (!base_.contains(k)) all[k] = "";
    for (const auto& [k, v] : keys) {
      all[k] = v;
      touched_.insert(k);
    }
    std::string text;
    for (const auto& [k, v] : all) text += fmt::format("{} = {}\n", k, v);
    ASSERT_TRUE(base::WriteFileAtomic(config_, text, 0600));
    ASSERT_TRUE(config::Reload());
  }

  // Empties the tables the session tests write.
  void Reset() {
    for (const char* t : {"DELETE FROM session", "DELETE FROM vm", "DELETE FROM users"}) ASSERT_TRUE(db::Exec(t));
  }

  ~PanelEnv() { std::filesystem::remove_all(dir_); }

 private:
  PanelEnv() {
    char tmpl[] = "/tmp/moxel-panel.XXXXXX";
    dir_ = mkdtemp(tmpl);
    config_ = (dir_ / "config.ini").string();
    std::string db_path = (dir_ / "panel.db").string();
    std::string initial = fmt::format("db_path = {}\ndomain = panel.test\n", db_path);
    EXPECT_TRUE(base::WriteFileAtomic(config_, initial, 0600));

    dbupdate::Options o;
    o.config_path = config_;
    o.schema_path = std::string(MOXEL_SOURCE_DIR) + "/panel/files/db_postgres.sql";
    o.out = std::fopen("/dev/null", "w");
    auto st = dbupdate::Run(o);
    std::fclose(o.out);
    EXPECT_TRUE(st) << st.error().message();

    // The runner wrote the encryption key; keep whatever it left as the base.
    auto text = base::ReadFile(config_);
    EXPECT_TRUE(text);
    for (const auto& line : base::Split(*text, "\n")) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = base::Trim(line.substr(0, eq));
      if (k.empty() || k[0] == '#' || k[0] == ';') continue;
      base_[k] = base::Trim(line.substr(eq + 1));
    }
    config::SetPath(config_);
    EXPECT_TRUE(config::Reload());
    auto c = db::Connect();
    EXPECT_TRUE(c) << c.error().message();
  }

  std::filesystem::path dir_;
  std::string config_;
  std::map<std::string, std::string> base_;
  std::set<std::string> touched_;
};

}  // namespace middleware::testing
