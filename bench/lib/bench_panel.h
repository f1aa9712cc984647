// What the panel's in-process benchmarks share: the process's peak memory,
// and a panel installed in a scratch folder with the shared pool open on its
// database, as the panel's own first start leaves it. Header-only; a bench
// that includes it links the configuration, database and installer libraries.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "pkg/base/file.h"
#include "tests/support/checkout.h"

namespace bench {

// VmHWM of this process, KiB; -1 when unreadable.
inline long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Installs the panel under a fresh folder made from tmpl (ending in XXXXXX),
// points the configuration at it and opens the shared pool; answers the
// folder, which the caller removes.
inline std::string InstallPanel(std::string tmpl) {
  std::string dir = mkdtemp(tmpl.data());
  std::string cfg = dir + "/config.ini";
  (void)base::WriteFileAtomic(cfg, fmt::format("db_path = {}/panel.db\ndomain = panel.test\n", dir), 0600);
  dbupdate::Options o;
  o.config_path = cfg;
  o.schema_path = support::SourcePath("panel/files/db_postgres.sql");
  o.out = std::fopen("/dev/null", "w");
  if (auto st = dbupdate::Run(o); !st) std::fprintf(stderr, "install: %s\n", st.error().message().c_str());
  std::fclose(o.out);
  config::SetPath(cfg);
  (void)config::Reload();
  (void)db::Connect();
  return dir;
}

}  // namespace bench
