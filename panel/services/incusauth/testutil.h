// Test fixture shared by the Incus packages: a panel installation as its
// first start leaves it (schema, every migration, a generated master key)
// in a temporary folder, with the shared database pool open on it.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "pkg/base/file.h"

namespace incusauth::testing {

// Fills dir with the new folder; a failed ASSERT ends the caller's set-up.
inline void InstallPanel(std::string& dir) {
  char tmpl[] = "/tmp/incus-panel-XXXXXX";
  dir = mkdtemp(tmpl);
  std::string config_path = dir + "/config.ini";
  ASSERT_TRUE(base::WriteFileAtomic(config_path, fmt::format("db_path = {}/panel.db\ndomain = panel.test\n", dir),
                                    0600));
  dbupdate::Options install;
  install.config_path = config_path;
  install.schema_path = std::string(MOXEL_SOURCE_DIR) + "/panel/files/db_postgres.sql";
  install.out = std::fopen("/dev/null", "w");
  auto installed = dbupdate::Run(install);
  std::fclose(install.out);
  ASSERT_TRUE(installed) << installed.error().message();
  config::SetPath(config_path);
  ASSERT_TRUE(config::Reload());
  ASSERT_TRUE(db::Connect("", dir + "/panel.db"));
}

inline void RemovePanel(const std::string& dir) {
  config::SetPath(config::kDefaultPath);
  config::Shared().Clear();
  (void)config::Reload();
  std::filesystem::remove_all(dir);
}

}  // namespace incusauth::testing
