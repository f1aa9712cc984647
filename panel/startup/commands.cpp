/*
 * Runs the panel binary's command-line modes: Main reads the first argument and sends help,
 * build-info and --version to printers that never touch the database, resetpass to RunResetPass,
 * and anything else, including no argument, to the server. RunResetPass opens the tool database,
 * picks or checks the user, stores a new Argon2id hash and prints the plain password once.
 */
#include <fmt/format.h>
#include <sys/utsname.h>

#include <cstring>

#include "panel/buildinfo/buildinfo.h"
#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/startup/startup.h"
#include "pkg/crypto/password.h"

namespace startup {

void PrintUsage(std::FILE* out) {
  fmt::print(out,
             "Tavrinx control panel server\n"
             "\n"
             "Usage:\n"
             "  moxel                       Start the control panel server\n"
             "  moxel resetpass [user]      Reset a user's password and print it\n"
             "                              (defaults to the first admin user)\n"
             "  moxel build-info            Print the embedded build tag (SPA fingerprint)\n"
             "  moxel help                  Show this help\n");
}

void PrintBuildInfo(std::FILE* out) {
  buildinfo::BuildInfo b = buildinfo::BuiltIn();
  // The tag may carry a trailing newline or CRLF; it is trimmed so the build-tag row stays on one
  // line.
  std::string_view tag = buildinfo::BuildTag();
  while (!tag.empty() && (tag.back() == '\n' || tag.back() == '\r')) tag.remove_suffix(1);
  fmt::print(out, "moxel build-info\n----------------\n");
  fmt::print(out, "  version:    {}\n", b.version);
  fmt::print(out, "  git-commit: {}\n", b.git_commit);
  fmt::print(out, "  build-time: {}\n", b.build_time);
  fmt::print(out, "  build-tag:  {}\n", tag);
  fmt::print(out, "  g++:        {}\n", __VERSION__);
  fmt::print(out, "  os/arch:    linux / amd64\n");
}

base::Result<std::string> NewPassword() { return crypto::GeneratePassword(16, 10, 0, false, true); }

// Exit status is 0 on success or help, 2 for a second name, and 1 for any database or generation
// failure; --show may come before or after the name.
int RunResetPass(const std::vector<std::string>& args, const ResetPassOptions& o) {
  std::string user;
  bool show = false;
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      fmt::print(o.err, "Usage: moxel resetpass [username] [--show]\n");
      return 0;
    }
    if (a == "--show") {
      show = true;
    } else if (user.empty()) {
      user = a;
    } else {
      fmt::print(o.err, "resetpass: unexpected extra argument {}\n", db::Quote(a));
      return 2;
    }
  }
  config::ConfigPtr cfg = config::Load();
  if (auto s = db::OpenSQLiteForTool(cfg->DBPath); !s) {
    fmt::print(o.err, "resetpass: failed to open {}: {}\n", cfg->DBPath, s.error().message());
    return 1;
  }
  db::Pool& tool = *db::Tool();
  // Every return after the tool database is opened goes through fail or the final CloseTool, so
  // the handle is always closed.
  auto fail = [&](int status) {
    db::CloseTool();
    return status;
  };
  if (!user.empty()) {
    // A missing row makes Get fail, which is taken as an unknown user.
    if (!tool.Get<int64_t>("SELECT 1 FROM users WHERE username = ? LIMIT 1", user)) {
      fmt::print(o.err, "resetpass: user {} not found\n", db::Quote(user));
      return fail(1);
    }
  } else {
    // Without a name, the admin with the lowest id is chosen, for example the first admin ever
    // created.
    auto admin = tool.Get<std::string>("SELECT username FROM users WHERE level = 'admin' ORDER BY id ASC LIMIT 1");
    if (!admin) {
      fmt::print(o.err, "resetpass: no admin user found: {}\n", admin.error().message());
      return fail(1);
    }
    user = *admin;
  }
  auto password = NewPassword();
  if (!password) {
    fmt::print(o.err, "resetpass: failed to generate password: {}\n", password.error().message());
    return fail(1);
  }
  std::string hash = db::Argon2idHashForTool(*password);
  if (auto r = tool.Exec("UPDATE users SET password = ? WHERE username = ?", hash, user); !r) {
    fmt::print(o.err, "resetpass: UPDATE failed: {}\n", r.error().message());
    return fail(1);
  }
  fmt::print(o.out, "Password for {} has been reset to: {}\n", user, *password);
  // The hash is printed only on request; the plain password is always printed, since it is stored
  // nowhere else.
  if (show) fmt::print(o.out, "Hash: {}\n", hash);
  db::CloseTool();
  return 0;
}

int Main(int argc, char** argv) {
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "help" || first == "-h" || first == "--help") {
    PrintUsage(stdout);
    return 0;
  }
  if (first == "build-info") {
    PrintBuildInfo(stdout);
    return 0;
  }
  // The updater's smoke test asks for the version; starting a second server
  // here would migrate the database and re-run tasks.
  if (first == "--version") {
    fmt::print("{}\n", buildinfo::BuiltIn().version);
    return 0;
  }
  // Everything after the word resetpass is passed on, so "moxel resetpass bob --show" gives
  // {"bob", "--show"}.
  if (first == "resetpass") return RunResetPass(std::vector<std::string>(argv + 2, argv + argc));
  return RunServer(ServerOptions{}, DefaultServices());
}

}  // namespace startup
