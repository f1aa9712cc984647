// Test fixture: a panel installation in a temporary folder (configuration
// file, database path, the tree's base schema file). Run builds it with the
// real schema runner; Start also points the configuration at the file and
// opens the shared pool on the database, as the panel's own start does.
// The folder is removed by the destructor; after a Start the configuration
// goes back to its default path too. Tests only, header-only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "panel/config/config.h"
#include "panel/db/conn.h"
#include "panel/db/db.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "tests/support/checkout.h"

namespace dbupdate::testing {

inline const std::string kSchemaFile = support::SourcePath("panel/files/db_postgres.sql");

struct Install {
  std::filesystem::path dir;
  std::string config, db;

  // The file holds db_path, then extra_config.
  explicit Install(std::string_view extra_config = "domain = panel.test\nport_https = 8443\n") {
    char tmpl[] = "/tmp/moxel-install.XXXXXX";
    dir = mkdtemp(tmpl);
    config = (dir / "config.ini").string();
    db = (dir / "panel.db").string();
    WriteConfig(fmt::format("db_path = {}\n{}", db, extra_config));
  }
  ~Install() {
    if (started_) {
      config::SetPath(config::kDefaultPath);
      config::Shared().Clear();
      (void)config::Reload();
    }
    std::filesystem::remove_all(dir);
  }
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  void WriteConfig(std::string_view text) const { ASSERT_TRUE(base::WriteFileAtomic(config, text, 0600)); }

  // A connection of its own on the database, outside the shared pool.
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

  // The panel as its first start leaves it: schema, every migration and a
  // generated master key; the configuration read from this file and the
  // shared pool on this database. Call under ASSERT_NO_FATAL_FAILURE.
  void Start() {
    auto o = Run();
    ASSERT_TRUE(o.status) << o.status.error().message() << "\n" << o.out;
    started_ = true;
    config::SetPath(config);
    ASSERT_TRUE(config::Reload());
    auto c = db::Connect("", db);
    ASSERT_TRUE(c) << c.error().message();
  }

 private:
  bool started_ = false;
};

// One installation for a whole test program, for tests that share its
// database: register with ::testing::AddGlobalTestEnvironment.
class InstallEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    install_ = std::make_unique<Install>();
    ASSERT_NO_FATAL_FAILURE(install_->Start());
  }
  void TearDown() override { install_.reset(); }

 private:
  std::unique_ptr<Install> install_;
};

}  // namespace dbupdate::testing
