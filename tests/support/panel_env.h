// The panel installed in a temporary folder (configuration and database)
// that the middleware, API, router and console tests share: one per test
// binary, made on first use and kept until the process ends, like the shared
// pool it opens. Configure rewrites the file's keys and reloads. Header-only:
// a test that includes it links the panel's configuration, database and
// installer libraries.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace support {

class PanelEnv {
 public:
  static PanelEnv& Get() {
    static PanelEnv* env = new PanelEnv();  // lives until the process ends, like the pool
    return *env;
  }

  const std::filesystem::path& Dir() const { return install_.dir; }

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
    ASSERT_NO_FATAL_FAILURE(install_.WriteConfig(text));
    ASSERT_TRUE(config::Reload());
  }

  // Empties the tables the session tests write.
  void Reset() {
    for (const char* t : {"DELETE FROM session", "DELETE FROM vm", "DELETE FROM users"}) ASSERT_TRUE(db::Exec(t));
  }

 private:
  PanelEnv() : install_("domain = panel.test\n") {
    install_.Start();
    // The runner wrote the encryption key; keep whatever it left as the base.
    auto text = base::ReadFile(install_.config);
    EXPECT_TRUE(text);
    for (const auto& line : base::Split(*text, "\n")) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = base::Trim(line.substr(0, eq));
      if (k.empty() || k[0] == '#' || k[0] == ';') continue;
      base_[k] = base::Trim(line.substr(eq + 1));
    }
  }

  dbupdate::testing::Install install_;
  std::map<std::string, std::string> base_;
  std::set<std::string> touched_;
};

}  // namespace support
