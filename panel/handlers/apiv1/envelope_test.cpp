/*
 * Pins the exact bytes, status and Content-Type of each envelope answer, and checks that error
 * kinds survive wrapping into RespondError and RespondDBError. It also checks encode failures, the
 * logging of database failures, the role guards and path segment cutting. Log assertions run
 * between CaptureLog(true) and CaptureLog(false). Each case writes into a fresh RecordingWriter so
 * its status and body can be read back.
 */
#include "panel/handlers/apiv1/envelope.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>

#include "pkg/base/log.h"

namespace apiv1 {
namespace {

TEST(Envelope, SuccessBytes) {
  net::RecordingWriter w;
  // The preset "text/html" shows that WriteJSON replaces the content type rather than adding to
  // it.
  w.Header().Set("Content-Type", "text/html");
  WriteJSON(w, 200, boost::json::object{{"name", "a<b>&c"}, {"n", 2}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "{\"data\":{\"name\":\"a\\u003cb\\u003e\\u0026c\",\"n\":2}}\n");

  net::RecordingWriter paged;
  // A paged answer with a status other than 200, where total (10) differs from count (2).
  WriteJSON(paged, 201, boost::json::array{1, 2}, Meta{2, 10});
  EXPECT_EQ(paged.Status(), 201);
  EXPECT_EQ(paged.Body(), "{\"data\":[1,2],\"meta\":{\"count\":2,\"total\":10}}\n");

  net::RecordingWriter counted;
  // Null data with a count but no total: "total" is left out entirely rather than written as null.
  WriteJSON(counted, 200, nullptr, Meta{0, std::nullopt});
  EXPECT_EQ(counted.Body(), "{\"data\":null,\"meta\":{\"count\":0}}\n");
}

TEST(Envelope, ErrorBytes) {
  net::RecordingWriter w;
  // Details can be any JSON value and go under "details" in the error object.
  WriteError(w, 422, "captcha_required", "Captcha is required", boost::json::object{{"captcha_required", true}});
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(),
            "{\"error\":{\"code\":\"captcha_required\",\"message\":\"Captcha is required\",\"details\":{\"captcha_"
            "required\":true}}}\n");

  net::RecordingWriter bare;
  // Without details the key is absent rather than null.
  WriteError(bare, 404, code::kNotFound, "API route not found");
  EXPECT_EQ(bare.Body(), "{\"error\":{\"code\":\"not_found\",\"message\":\"API route not found\"}}\n");
}

// Sentinels carry a kind that base::KindOf reads back through wrapping. ErrPlain has none, so it
// is answered as unclassified.
const base::Sentinel ErrGone{"pool gone", base::Kind::kNotFound};
const base::Sentinel ErrTaken{"name taken", base::Kind::kAlreadyExists};
const base::Sentinel ErrLocked{"store locked", base::Kind::kUnavailable};
const base::Sentinel ErrPlain{"plain failure"};
const base::Sentinel ErrBusy{"volume still in use", base::Kind::kConflict};
const base::Sentinel ErrBadInput{"bad input", base::Kind::kInvalidArgument};
const base::Sentinel ErrRefused{"not yours", base::Kind::kPermissionDenied};

// Wrapping adds its prefix to the message ("load: pool gone") but keeps the sentinel's kind. A
// given code ("duplicate_name") replaces the kind's code while the status still follows the kind.
TEST(Envelope, ErrorAnswerFollowsTheKindThroughWrapping) {
  struct Case {
    base::Error err;
    std::string_view code;
    std::string body;
    int status;
  } cases[] = {
      {base::Error(ErrGone).Wrap("load"), "", R"({"error":{"code":"not_found","message":"load: pool gone"}})", 404},
      {base::Error(ErrTaken), "duplicate_name", R"({"error":{"code":"duplicate_name","message":"name taken"}})", 409},
      {base::Error(ErrBusy), "", R"({"error":{"code":"conflict","message":"volume still in use"}})", 409},
      {base::Error(ErrLocked), "", R"({"error":{"code":"unavailable","message":"store locked"}})", 503},
      // Unclassified failures, and text that merely reads like a kind, are internal.
      {base::Error(ErrPlain), "", R"({"error":{"code":"internal","message":"plain failure"}})", 500},
      {base::Error("pool not found"), "", R"({"error":{"code":"internal","message":"pool not found"}})", 500},
  };
  for (const auto& c : cases) {
    net::RecordingWriter w;
    RespondError(w, c.err, c.code);
    EXPECT_EQ(w.Status(), c.status) << c.err.message();
    EXPECT_EQ(w.Body(), c.body + "\n");
  }
  // When both a code and a message are given, both replace the defaults, and the status still
  // comes from ErrGone's kind (404).
  net::RecordingWriter worded;
  RespondError(worded, base::Error(ErrGone), "pool_not_found", "Pool not found");
  EXPECT_EQ(worded.Body(), "{\"error\":{\"code\":\"pool_not_found\",\"message\":\"Pool not found\"}}\n");
}

// NaN cannot be encoded as JSON, so MarshalJSON fails after the status has been written. The
// status stays, the body stays empty, and one warning is logged per call, labelled "response" or
// "error".
TEST(Envelope, EncodeFailureKeepsStatusAndLogs) {
  base::CaptureLog(true);
  net::RecordingWriter w;
  WriteJSON(w, 200, std::nan(""));
  net::RecordingWriter e;
  WriteError(e, 400, "invalid_value", "x", std::nan(""));
  auto log = base::CapturedLog();
  // Capture is turned off before any assertion, so a failing ASSERT_EQ that returns early does not
  // leave capture on for later tests.
  base::CaptureLog(false);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(e.Status(), 400);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("[WARN] apiv1 response encode failed: "), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("[WARN] apiv1 error encode failed: "), std::string::npos) << log[1];
}

// An error built from plain text is unclassified, so every case here takes the 500 path and is
// logged.
TEST(Envelope, RespondDBError) {
  // The query "?x=1" is part of the URL, but the log shows only "/api/v1/users", so r.path holds
  // the path without the query.
  auto r = net::NewTestRequest("GET", "/api/v1/users?x=1");
  Context ctx;
  ctx.User = models::User{};
  ctx.User->Username = "alice";
  struct Case {
    const net::Request* req;
    const Context* ctx;
    const char* message;
    const char* want_log;
    const char* want_message;
  } cases[] = {
      {&r, &ctx, "", "[DB ERROR] op=\"list \\\"users\\\"\" user=alice path=/api/v1/users: database is locked",
       "Service temporarily unavailable"},
      {nullptr, nullptr, "Could not load users",
       "[DB ERROR] op=\"list \\\"users\\\"\" user=<anon> path=: database is locked", "Could not load users"},
  };
  for (const auto& c : cases) {
    base::CaptureLog(true);
    net::RecordingWriter w;
    // The op contains quotes to show that they are escaped in the log line.
    RespondDBError(w, c.req, c.ctx, "list \"users\"", c.message, base::Error("database is locked"));
    auto log = base::CapturedLog();
    base::CaptureLog(false);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(c.want_log), std::string::npos) << log[0];
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Body(),
              std::string("{\"error\":{\"code\":\"database_unavailable\",\"message\":\"") + c.want_message + "\"}}\n");
  }
  // Without a user in the context the log still says who: nobody.
  Context anon;
  base::CaptureLog(true);
  net::RecordingWriter w;
  // A context that exists but has no user still logs "<anon>", just as a null context does.
  RespondDBError(w, &r, &anon, "op", "", base::Error("x"));
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  EXPECT_NE(log.at(0).find("user=<anon> "), std::string::npos);
}

// A database step's failure answers as its kind when it has one: only what
// nobody classified, or a store that cannot serve, is the 500 database
// answer with the cause in the log alone.
TEST(Envelope, RespondDBErrorFollowsTheKind) {
  // Classified kinds answer through RespondError with their own code and the error's text, and
  // "Failed to load" is not used. Only the 500 cases use the given message and write a log line.
  struct Case {
    base::Error err;
    int status;
    std::string body;
    bool logged;
  } cases[] = {
      {base::Error(ErrGone).Wrap("select pool"), 404,
       R"({"error":{"code":"not_found","message":"select pool: pool gone"}})", false},
      {base::Error(ErrBadInput), 400, R"({"error":{"code":"invalid_argument","message":"bad input"}})", false},
      {base::Error(ErrTaken), 409, R"({"error":{"code":"already_exists","message":"name taken"}})", false},
      {base::Error(ErrBusy).Wrap("delete"), 409,
       R"({"error":{"code":"conflict","message":"delete: volume still in use"}})", false},
      {base::Error(ErrRefused), 403, R"({"error":{"code":"forbidden","message":"not yours"}})", false},
      // The store itself failing keeps the one answer, whatever its text says.
      {base::Error(ErrLocked), 500, R"({"error":{"code":"database_unavailable","message":"Failed to load"}})", true},
      {base::Error(ErrPlain), 500, R"({"error":{"code":"database_unavailable","message":"Failed to load"}})", true},
      {base::Error("sql: no rows in result set"), 500,
       R"({"error":{"code":"database_unavailable","message":"Failed to load"}})", true},
  };
  for (const auto& c : cases) {
    base::CaptureLog(true);
    net::RecordingWriter w;
    // A null request and context are accepted here, which the log line handles as an empty path
    // and "<anon>".
    RespondDBError(w, nullptr, nullptr, "load", "Failed to load", c.err);
    auto log = base::CapturedLog();
    base::CaptureLog(false);
    EXPECT_EQ(w.Status(), c.status) << c.err.message();
    EXPECT_EQ(w.Body(), c.body + "\n");
    EXPECT_EQ(log.size(), c.logged ? 1u : 0u) << c.err.message();
  }
}

TEST(Envelope, Guards) {
  // Builds a context whose user has the given level and CanCreate flag.
  auto user = [](const char* level, bool can_create) {
    Context c;
    c.User = models::User{};
    c.User->Level = level;
    c.User->CanCreate = can_create;
    return c;
  };
  struct Case {
    const char* name;
    Context ctx;
    // A status of 0 means the guard returns true and writes nothing.
    int admin_status;     // 0: passes
    int reseller_status;  // 0: passes
  } cases[] = {
      {"anonymous", Context{}, 401, 401},
      {"admin", user("admin", false), 0, 0},
      {"reseller with flag", user("reseller", true), 403, 0},
      {"user with flag", user("user", true), 403, 0},
      {"reseller without flag", user("reseller", false), 403, 403},
      {"vm account", user("vm", false), 403, 403},
      {"Admin in capitals", user("Admin", false), 403, 403},
  };
  for (const auto& c : cases) {
    net::RecordingWriter a;
    EXPECT_EQ(RequireAdmin(a, c.ctx), c.admin_status == 0) << c.name;
    net::RecordingWriter b;
    EXPECT_EQ(RequireAdminOrReseller(b, c.ctx), c.reseller_status == 0) << c.name;
    if (c.admin_status) {
      EXPECT_EQ(a.Status(), c.admin_status) << c.name;
      EXPECT_EQ(a.Body(), c.admin_status == 401
                              ? "{\"error\":{\"code\":\"unauthorized\",\"message\":\"Authentication required\"}}\n"
                              : "{\"error\":{\"code\":\"forbidden\",\"message\":\"Admin only\"}}\n")
          << c.name;
    } else {
      // A passing guard leaves the writer untouched, so the handler can still write its own
      // answer.
      EXPECT_EQ(a.Body(), "") << c.name;
    }
    if (c.reseller_status) {
      EXPECT_EQ(b.Status(), c.reseller_status) << c.name;
      EXPECT_EQ(b.Body(), c.reseller_status == 401
                              ? "{\"error\":{\"code\":\"unauthorized\",\"message\":\"Authentication required\"}}\n"
                              : "{\"error\":{\"code\":\"forbidden\",\"message\":\"Admin or reseller only\"}}\n")
          << c.name;
    } else {
      EXPECT_EQ(b.Body(), "") << c.name;
    }
  }
}

TEST(Envelope, PathParamAfter) {
  struct Case {
    const char* path;
    const char* prefix;
    const char* want;
  } cases[] = {
      {"/api/v1/users/bob", "/api/v1/users/", "bob"},
      {"/api/v1/users/bob/suspend", "/api/v1/users/", "bob"},
      {"/api/v1/users/", "/api/v1/users/", ""},
      {"/other/x", "/api/v1/users/", ""},
      {"plain/rest", "/api/v1/users/", "plain"},
  };
  // The last two cases show that a path without the prefix is cut at its first '/'.
  for (const auto& c : cases) EXPECT_EQ(PathParamAfter(c.path, c.prefix), c.want) << c.path;
}

}  // namespace
}  // namespace apiv1
