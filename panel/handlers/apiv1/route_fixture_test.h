// The fixture the API route tests share: the test installation's
// configuration and database (one per test binary), the panel's router on a
// real server on loopback with curl as the client, and session rows that
// sign a request in as an account. Tests only, header-only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "tests/support/panel_env.h"
#include "tests/support/loopback_panel.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace apiv1::testing {

class RouteTest : public ::testing::Test {
 protected:
  using Panel = support::Panel;
  using Reply = support::Reply;

  static support::PanelEnv& Env() { return support::PanelEnv::Get(); }

  // What every route test's router starts from: the installation's domain
  // and a session layer that never draws its clean-up (which would delete
  // rows a test made).
  static router::Options PanelOptions() {
    router::Options o;
    o.domain = "panel.test";
    o.session.rand_int = [](int) { return 0; };
    return o;
  }
  void StartPanel(router::Options o = PanelOptions()) { panel_ = std::make_unique<Panel>(std::move(o)); }
  // The server joins its threads as it closes: nothing of one test's panel
  // is left running into the next.
  void TearDown() override { panel_.reset(); }

  // A fresh session row of the account, valid for `lifetime` seconds; its
  // 32-character id.
  static std::string Session(const std::string& user, int64_t lifetime = 3600) {
    static int n = 0;
    std::string id = fmt::format("{:032x}", ++n);
    EXPECT_TRUE(db::Exec("INSERT INTO session (id, username, json, expiry, ip_address, time, fingerprint) VALUES "
                         "(?, ?, '{}', ?, '127.0.0.1', ?, '')",
                         id, user, base::UnixNow() + lifetime, base::UnixNow()));
    return id;
  }
  // curl arguments that carry a fresh session of the account.
  static std::vector<std::string> As(const std::string& user) { return {"-b", "tavrinx_auth=" + Session(user)}; }

  // An error answer as the envelope writes it, with its status in front.
  static std::string Error(int status, const std::string& code, const std::string& message) {
    return fmt::format("{} {{\"error\":{{\"code\":\"{}\",\"message\":\"{}\"}}}}\n", status, code, message);
  }
  static std::string Got(const Reply& r) { return fmt::format("{} {}", r.status, r.body); }
  // The refusals every guard table expects.
  static std::string AuthRequired() { return Error(401, "unauthorized", "Authentication required"); }
  static std::string AdminOnly() { return Error(403, "forbidden", "Admin only"); }
  static std::string NotAllowed() { return Error(405, "method_not_allowed", "Method not allowed"); }

  // path is below "/api/v1"; user "" calls without a session.
  support::Reply Do(const std::string& method, const std::string& path, const std::string& user,
                    std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-X", method});
    if (!user.empty())
      for (auto& a : As(user)) extra.push_back(a);
    return panel_->Get("/api/v1" + path, extra);
  }
  // curl arguments that send body as a URL-encoded form.
  static std::vector<std::string> Form(const std::string& body) { return {"--data-binary", body}; }
  // An answer as "status body", the body's closing newline dropped.
  static std::string Text(const Reply& r) { return std::to_string(r.status) + " " + base::Trim(r.body); }
  static std::string Err(int status, const std::string& code, const std::string& message) {
    return base::Trim(Error(status, code, message));
  }

  // One row of a table of calls: the account signed in ("" for none) and
  // the answer with its status in front.
  struct CallCase {
    const char* method;
    const char* path;
    const char* user;
    std::string want;
  };

  std::unique_ptr<Panel> panel_;
};

}  // namespace apiv1::testing
