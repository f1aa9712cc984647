// The router, the API front and the sessions together, on a real server on
// loopback, driven by curl. Routes of the API are stand-ins that show what
// the front handed them; the other subsystems' endpoints likewise.
#include "panel/router/router.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/middleware/session.h"
#include "panel/static/static.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "tests/support/loopback_panel.h"
#include "tests/support/panel_env.h"
#include "tests/support/support.h"

namespace router {
namespace {

using support::Panel;
using support::Reply;

// What a stand-in route answers: its name and what the front gave it.
void Echo(const char* name, net::ResponseWriter& w, apiv1::Context& ctx) {
  // The fields let a test see what the front passed: the session's user (empty when anonymous),
  // the client address it resolved, and whether a session manager was given at all.
  boost::json::object o;
  o.emplace("route", name);
  o.emplace("user", ctx.User ? ctx.User->Username : "");
  o.emplace("addr", ctx.RemoteAddr);
  o.emplace("session", ctx.SessionManager ? "yes" : "no");
  apiv1::WriteJSON(w, 200, o);
}

// Every row echoes its handler's name; a few do what the real routes of
// their kind do with the session, the guards and the database.
apiv1::Routes TestRoutes() {
  // Starting from the default table keeps every row's path and method, so only the handlers differ
  // from production routing.
  apiv1::Routes r = apiv1::DefaultRoutes();
  r.ReplaceAll([](const apiv1::Route& row) -> apiv1::RouteHandler {
    // The lambda owns a copy of the row's name.
    return [name = std::string(row.name)](net::Request&, net::ResponseWriter& w, apiv1::Context& ctx) {
      Echo(name.c_str(), w, ctx);
    };
  });
  // Binds the session to ?u=.
  r.Replace("Login", [](net::Request& req, net::ResponseWriter& w, apiv1::Context& ctx) {
    // The username comes from the query parameter u; Save then writes the cookie that
    // LoginCookieThenSessionUser reads.
    ctx.SessionManager->SetUsername(req.QueryValue("u"));
    ctx.SessionManager->Save(w, ctx.Domain);
    Echo("Login", w, ctx);
  });
  r.Replace("Logout", [](net::Request&, net::ResponseWriter& w, apiv1::Context& ctx) {
    // Destroy followed by Save; the logout test expects a 204, no Set-Cookie and the row gone.
    ctx.SessionManager->Destroy();
    ctx.SessionManager->Save(w, ctx.Domain);
    w.WriteHeader(204);
  });
  // Saves without changing anything: only a due renewal writes.
  for (const char* name : {"Summary", "HandleVMs", "HandleSyslogRoute"})
    r.Replace(name, [name = std::string(name)](net::Request&, net::ResponseWriter& w, apiv1::Context& ctx) {
      // Used by tests that expect a Set-Cookie only for a session whose renewal is due.
      ctx.SessionManager->Save(w, ctx.Domain);
      Echo(name.c_str(), w, ctx);
    });
  r.Replace("Users", [](net::Request&, net::ResponseWriter& w, apiv1::Context& ctx) {
    // RequireAdmin writes its own refusal and returns false, so Echo only runs for an
    // administrator.
    if (apiv1::RequireAdmin(w, ctx)) Echo("Users", w, ctx);
  });
  r.Replace("ListPlans", [](net::Request&, net::ResponseWriter& w, apiv1::Context& ctx) {
    if (apiv1::RequireAdminOrReseller(w, ctx)) Echo("ListPlans", w, ctx);
  });
  r.Replace("Graph", [](net::Request& req, net::ResponseWriter& w, apiv1::Context& ctx) {
    // The table does not exist, so the query fails and RespondDBError's envelope and log line can
    // be checked.
    auto rows = db::Query("SELECT * FROM no_such_table");
    if (!rows) return apiv1::RespondDBError(w, &req, &ctx, "graph", "", rows.error());
    Echo("Graph", w, ctx);
  });
  return r;
}

// One line per stream handler: module, user, session id and address of the RequestContext the
// router built.
std::string Describe(const char* name, handlers::RequestContext& ctx) {
  return fmt::format("{} module={} user={} session={} addr={}", name, ctx.Module, ctx.User ? ctx.User->Username : "",
                     ctx.Session ? ctx.Session->ID : "", ctx.RemoteAddr);
}

Endpoints TestEndpoints() {
  Endpoints e;
  // Handlers taking a RequestContext, for the stream and statistics slots.
  auto page = [](const char* name) {
    return [name](net::Request&, net::ResponseWriter& w, handlers::RequestContext& ctx) {
      w.WriteHeader(200);
      (void)w.Write(Describe(name, ctx));
    };
  };
  // Two-argument handlers, for the console, deploy and loopback-consume slots.
  auto plain = [](const char* name) {
    return [name](net::Request&, net::ResponseWriter& w) {
      w.WriteHeader(200);
      (void)w.Write(name);
    };
  };
  e.SSEEvents = page("SSEEvents");
  e.SSETasks = page("SSETasks");
  e.SSESyslog = page("SSESyslog");
  e.SSEVMStats = page("SSEVMStats");
  e.SSEContainerStats = page("SSEContainerStats");
  e.SSEServerStats = page("SSEServerStats");
  e.StatsWebSocket = page("StatsWebSocket");
  // Echoes the domain the router passes, which PanelMatchOrder expects to be the Options domain.
  e.InternalTaskNotify = [](net::Request&, net::ResponseWriter& w, const std::string& domain) {
    w.WriteHeader(200);
    (void)w.Write("InternalTaskNotify " + domain);
  };
  e.InternalConsoleConsume = plain("InternalConsoleConsume");
  e.PTYWebSocket = plain("PTYWebSocket");
  e.ContainerPTYWebSocket = plain("ContainerPTYWebSocket");
  e.HandleDeployWebhook = plain("HandleDeployWebhook");
  return e;
}

// Compared byte for byte wherever the application page is served.
const char kIndex[] = "<!doctype html><title>Tavrinx</title>";
const char kAppJS[] = "console.log(1)";

class RouterTest : public ::testing::Test {
 protected:
  // Runs once per suite: the embedded tree gets the index and one hashed asset, and a disk
  // directory gets an agent file and a ".go" file; that the ".go" file exists shows its 403 comes
  // from the rule, not from a missing file.
  static void SetUpTestSuite() {
    support::PanelEnv::Get();
    webstatic::SetStaticFS(webstatic::FileTree{{"index.html", kIndex}, {"assets/app-AbCd1234.js", kAppJS}});
    files_ = support::PanelEnv::Get().Dir() / "files";
    std::filesystem::create_directories(files_);
    std::ofstream(files_ / "vm") << "agent binary";
    std::ofstream(files_ / "main.go") << "package main";
  }
  // Every test starts from the configured, reset environment and the same accounts.
  void SetUp() override {
    Env().Configure();
    Env().Reset();
    // root is a suspended admin, res and susp are resellers (susp suspended with a reason holding
    // <, > and &), plain is an ordinary user.
    ASSERT_TRUE(
        db::Exec("INSERT INTO users (username, level, can_create_resources, login_status, suspended_reason) VALUES "
                 "('root', 'admin', 0, 'suspended', 'ignored for admins'), ('res', 'reseller', 1, '', ''), "
                 "('plain', 'user', 0, '', ''), ('susp', 'reseller', 1, 'suspended', 'unpaid <bill> & fees')"));
    // Two VM logins owned by res: vm1 suspended with reason "abuse", vm2 active.
    ASSERT_TRUE(
        db::Exec("INSERT INTO vm (username, owner, login_status, suspended_reason) VALUES "
                 "('vm1', 'res', 'suspended', 'abuse'), ('vm2', 'res', '', '')"));
  }

  static support::PanelEnv& Env() { return support::PanelEnv::Get(); }

  // Points at the suite's route table and endpoints and makes the session's rand_int answer 0 on
  // every call.
  static Options Opts() {
    Options o;
    o.domain = "panel.test";
    o.files_root = files_.string();
    o.api = &routes_;
    o.endpoints = &endpoints_;
    o.session.rand_int = [](int) { return 0; };
    return o;
  }

  // A session row of that user, valid for `left` seconds; answers its id.
  static std::string AddSession(const std::string& user, int64_t left = 20 * 3600, const std::string& json = "{}",
                                const std::string& ip = "127.0.0.1", const std::string& fp = "") {
    // The counter makes each id unique within the run: the first call gives 31 zeros followed by
    // "1", 32 lowercase hex digits.
    static int n = 0;
    std::string id = fmt::format("{:032x}", ++n);
    EXPECT_TRUE(
        db::Exec("INSERT INTO session (id, username, json, expiry, ip_address, time, fingerprint) VALUES "
                 "(?, ?, ?, ?, ?, ?, ?)",
                 id, user, json, base::UnixNow() + left, ip, base::UnixNow(), fp));
    return id;
  }
  // Client arguments that send the id as the session cookie.
  static std::vector<std::string> Cookie(const std::string& id) { return {"-b", "tavrinx_auth=" + id}; }
  static bool RowExists(const std::string& id) {
    return *db::Get<int64_t>("SELECT COUNT(*) FROM session WHERE id = ?", id) == 1;
  }
  static int64_t Rows() { return *db::Get<int64_t>("SELECT COUNT(*) FROM session"); }
  // Parses the envelope and returns its "data" member; on a parse failure it records the failure
  // and returns a null value.
  static boost::json::value Data(const Reply& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return ec ? boost::json::value() : v.at("data");
  }
  static std::string Field(const Reply& r, const char* key) {
    auto d = Data(r);
    return d.is_object() && d.as_object().contains(key) ? std::string(d.at(key).as_string()) : "<none>";
  }

  static void ExpectSecurityHeaders(const Reply& r, const std::string& what) {
    for (const auto& [name, value] : kSecurityHeaders)
      EXPECT_EQ(r.Header(std::string(name)), value) << what << ": " << name;
  }

  // Shared by every test, built once, because Opts only stores pointers to them.
  static inline apiv1::Routes routes_ = TestRoutes();
  static inline Endpoints endpoints_ = TestEndpoints();
  static inline std::filesystem::path files_;
};

// Without a cookie neither the session lookup nor a route that calls Save creates a row or a
// cookie.
TEST_F(RouterTest, NoCookieNothingSavedNoRowNoCookie) {
  Panel p(Opts());
  auto r = p.Get("/api/v1/auth/session");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.Has("Set-Cookie"));
  EXPECT_EQ(Rows(), 0);
  // A save with nothing to write is no different.
  r = p.Get("/api/v1/syslog/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.Has("Set-Cookie"));
  EXPECT_EQ(Rows(), 0);
}

TEST_F(RouterTest, LoginCookieThenSessionUser) {
  Panel p(Opts());
  int64_t before = base::UnixNow();
  // A POST with a fixed user agent, so the later requests with the same agent pass the browser
  // check.
  auto r = p.Get("/api/v1/auth/login?u=res", {"-X", "POST", "-A", "agent/1"});
  ASSERT_EQ(r.status, 200);
  std::string cookie = r.Header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("tavrinx_auth=")) << cookie;
  // "tavrinx_auth=" is 13 characters, so the id is the 32 characters after it.
  std::string id = cookie.substr(13, 32);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/; Domain=panel.test; Expires="), std::string::npos) << cookie;
  EXPECT_TRUE(cookie.ends_with("; HttpOnly; Secure; SameSite=Strict")) << cookie;
  // "Expires=" is 8 characters, and a fixed-format HTTP date is 29.
  auto expires = net::ParseHttpDate(cookie.substr(cookie.find("Expires=") + 8, 29));
  ASSERT_TRUE(expires);
  // A login lasts a day: the expiry is at least a day after the start and at most a day after the
  // reply.
  EXPECT_GE(*expires, before + 86400);
  EXPECT_LE(*expires, base::UnixNow() + 86400);
  auto row = db::Get<models::Session>("SELECT * FROM session WHERE id = ?", id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Username, "res");
  EXPECT_EQ(row->IPAddress, "127.0.0.1");

  r = p.Get("/api/v1/auth/session", {"-A", "agent/1", "-b", "tavrinx_auth=" + id});
  EXPECT_EQ(Field(r, "user"), "res");
  // A fresh session is read without being written back.
  EXPECT_FALSE(r.Has("Set-Cookie"));

  // Logout ends it for good; the stale cookie then finds nothing.
  r = p.Get("/api/v1/auth/logout", {"-X", "POST", "-b", "tavrinx_auth=" + id});
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.Has("Set-Cookie"));
  EXPECT_FALSE(RowExists(id));
  r = p.Get("/api/v1/auth/session", {"-A", "agent/1", "-b", "tavrinx_auth=" + id});
  EXPECT_EQ(Field(r, "user"), "");
}

TEST_F(RouterTest, RenewalResendsCookie) {
  Panel p(Opts());
  // 13 hours left is not yet due for renewal and 11 hours is, so the threshold lies between the
  // two.
  std::string fresh = AddSession("res", 13 * 3600, R"({"k":1})");
  std::string due = AddSession("res", 11 * 3600, R"({"k":1})");
  auto r = p.Get("/api/v1/dashboard/summary", Cookie(fresh));
  EXPECT_EQ(Field(r, "user"), "res");
  EXPECT_FALSE(r.Has("Set-Cookie"));

  int64_t before = base::UnixNow();
  r = p.Get("/api/v1/dashboard/summary", Cookie(due));
  EXPECT_EQ(Field(r, "user"), "res");
  std::string cookie = r.Header("Set-Cookie");
  // The renewal resends the same id rather than a new one.
  EXPECT_TRUE(cookie.starts_with("tavrinx_auth=" + due + "; ")) << cookie;
  auto expiry = db::Get<int64_t>("SELECT expiry FROM session WHERE id = ?", due);
  // The renewed row again expires a full day out.
  EXPECT_GE(*expiry, before + 86400);
}

TEST_F(RouterTest, SessionModes) {
  // The stored fingerprint is that of agent/1, so sending agent/2 is a different browser.
  const std::string fp = middleware::HashFingerprint("agent/1");
  struct Case {
    const char* name;
    std::map<std::string, std::string> cfg;
    const char* account_mode;
    bool outside;    // request from 127.0.0.2 (the row was made from 127.0.0.1)
    const char* ua;  // the row holds the fingerprint of agent/1
    bool kept;
  } cases[] = {
      {"device, same browser elsewhere", {}, "", true, "agent/1", true},
      {"device, other browser", {}, "", false, "agent/2", false},
      {"strict by ip lock, same address", {{"session_ip_lock", "1"}}, "", false, "agent/2", true},
      {"strict by ip lock, other address", {{"session_ip_lock", "1"}}, "", true, "agent/1", false},
      {"account strict", {}, "strict", true, "agent/1", false},
      {"account device under ip lock", {{"session_ip_lock", "1"}}, "device", true, "agent/1", true},
      {"forced strict beats account device", {{"session_ip_lock_force", "1"}}, "device", true, "agent/1", false},
      {"unknown mode never checked", {{"session_ip_lock", "1"}}, "off", true, "agent/2", true},
  };
  // One panel for all cases; each case reconfigures and makes a new row, so rows removed by
  // earlier cases do not matter.
  Panel p(Opts());
  for (const auto& c : cases) {
    Env().Configure(c.cfg);
    ASSERT_TRUE(db::Exec("UPDATE users SET session_security = ? WHERE username = 'res'", c.account_mode));
    std::string id = AddSession("res", 20 * 3600, "{}", "127.0.0.1", fp);
    std::vector<std::string> args = {"-A", c.ua, "-b", "tavrinx_auth=" + id};
    auto r = c.outside ? p.GetFromOutside("/api/v1/auth/session", args) : p.Get("/api/v1/auth/session", args);
    // The table expects the default device mode to check the browser but not the address, the ip
    // lock setting to check the address but not the browser, an account's own mode to override the
    // setting unless the force setting is on, and an unrecognised mode to check nothing; a refused
    // session loses its row.
    EXPECT_EQ(Field(r, "user"), c.kept ? "res" : "") << c.name;
    EXPECT_EQ(RowExists(id), c.kept) << c.name;
  }
}

// The table expects forwarded addresses to be honoured only from the loopback peer or a listed
// proxy, the last unlisted entry of a forwarded chain to win, and, with allow_cloudflare on, the
// Cf-Connecting-Ip header only from a listed proxy, other outside requests being refused with 403.
TEST_F(RouterTest, ClientAddressTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> cfg;
    bool outside;
    std::vector<std::string> headers;
    int status;
    const char* addr;  // for 200
  } cases[] = {
      {"loopback peer", {}, false, {}, 200, "127.0.0.1"},
      {"outside peer", {}, true, {}, 200, "127.0.0.2"},
      {"outside peer's XFF ignored", {}, true, {"X-Forwarded-For: 198.51.100.7"}, 200, "127.0.0.2"},
      {"loopback XFF", {}, false, {"X-Forwarded-For: 198.51.100.7"}, 200, "198.51.100.7"},
      {"forged first entry loses", {}, false, {"X-Forwarded-For: 10.0.0.66, 198.51.100.7"}, 200, "198.51.100.7"},
      {"listed proxy chain",
       {{"trusted_proxy", "127.0.0.2, 10.0.0.5"}},
       true,
       {"X-Forwarded-For: 1.1.1.1, 198.51.100.7, 10.0.0.5"},
       200,
       "198.51.100.7"},
      {"cloudflare from listed proxy",
       {{"allow_cloudflare", "1"}, {"trusted_proxy", "127.0.0.2"}},
       true,
       {"Cf-Connecting-Ip: 203.0.113.50"},
       200,
       "203.0.113.50"},
      {"cloudflare, loopback keeps XFF",
       {{"allow_cloudflare", "1"}},
       false,
       {"X-Forwarded-For: 198.51.100.7"},
       200,
       "198.51.100.7"},
      {"cloudflare, direct access", {{"allow_cloudflare", "1"}}, true, {}, 403, ""},
      {"cloudflare, header from untrusted peer",
       {{"allow_cloudflare", "1"}},
       true,
       {"Cf-Connecting-Ip: 203.0.113.50"},
       403,
       ""},
  };
  Panel p(Opts());
  for (const auto& c : cases) {
    Env().Configure(c.cfg);
    std::vector<std::string> args;
    // Each header becomes a pair of client arguments.
    for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
    auto r = c.outside ? p.GetFromOutside("/api/v1/auth/session", args) : p.Get("/api/v1/auth/session", args);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(Field(r, "addr"), c.addr) << c.name;
    }
    if (c.status == 403) {
      EXPECT_EQ(r.body,
                "{\"error\":{\"code\":\"forbidden\",\"message\":\"Cloudflare is enabled, direct IP access is "
                "denied.\"}}\n")
          << c.name;
    }
  }
  // The stream front refuses the same way, in plain text.
  Env().Configure({{"allow_cloudflare", "1"}});
  // The stream front refuses as a gate refusal, through net::Error in plain text rather than the
  // JSON envelope.
  auto r = p.GetFromOutside("/events");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Cloudflare is enabled, direct IP access is denied.\n");
}

TEST_F(RouterTest, EnvelopeBytes) {
  Panel p(Opts());
  auto ok = p.Get("/api/v1/users/bob");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  // The exact envelope: data object, field order as Echo inserts them, and a trailing newline.
  EXPECT_EQ(ok.body,
            "{\"data\":{\"route\":\"HandleUserByUsername\",\"user\":\"\",\"addr\":\"127.0.0.1\",\"session\":\"yes\"}}"
            "\n");

  // An unknown API path gets the JSON 404, not the plain one, and still the security headers.
  auto missing = p.Get("/api/v1/nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Content-Type"), "application/json");
  EXPECT_EQ(missing.body, "{\"error\":{\"code\":\"not_found\",\"message\":\"API route not found\"}}\n");
  ExpectSecurityHeaders(missing, "api 404");

  // The log is captured only around the failing request.
  base::CaptureLog(true);
  // An administrator's session, so the route itself runs and fails on the database.
  auto dberr = p.Get("/api/v1/dashboard/graph", Cookie(AddSession("root")));
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  EXPECT_EQ(dberr.status, 500);
  EXPECT_EQ(dberr.body,
            "{\"error\":{\"code\":\"database_unavailable\",\"message\":\"Service temporarily unavailable\"}}\n");
  bool logged = false;
  // The log line must name the operation, the user and the path as well as the database error.
  for (const auto& l : log)
    logged |= l.find("[DB ERROR] op=\"graph\" user=root path=/api/v1/dashboard/graph: ") != std::string::npos &&
              l.find("no_such_table") != std::string::npos;
  EXPECT_TRUE(logged);

  // The default routes reach the real handlers: the VM list asks for a login.
  Options o = Opts();
  // Null api makes the router use apiv1::DefaultRoutes, whose VM list refuses an anonymous caller
  // with 401.
  o.api = nullptr;
  Panel bare(o);
  auto vms = bare.Get("/api/v1/vms");
  EXPECT_EQ(vms.status, 401);
  EXPECT_EQ(vms.body, "{\"error\":{\"code\":\"unauthorized\",\"message\":\"Authentication required\"}}\n");
}

TEST_F(RouterTest, GuardRefusals) {
  Panel p(Opts());
  // vm2 is an active VM login, so the last case checks a VM account's session.
  std::string admin = AddSession("root"), reseller = AddSession("res"), plain = AddSession("plain"),
              vm = AddSession("vm2");
  const std::string unauthorized = "{\"error\":{\"code\":\"unauthorized\",\"message\":\"Authentication required\"}}\n";
  const std::string admin_only = "{\"error\":{\"code\":\"forbidden\",\"message\":\"Admin only\"}}\n";
  const std::string admin_or_reseller = "{\"error\":{\"code\":\"forbidden\",\"message\":\"Admin or reseller only\"}}\n";
  struct Case {
    const char* who;
    std::string id;
    int users_status;
    std::string users_body;
    int plans_status;
    std::string plans_body;
  } cases[] = {
      {"anonymous", "", 401, unauthorized, 401, unauthorized},
      {"admin", admin, 200, "", 200, ""},
      {"reseller", reseller, 403, admin_only, 200, ""},
      {"user", plain, 403, admin_only, 403, admin_or_reseller},
      {"vm account", vm, 403, admin_only, 403, admin_or_reseller},
  };
  // An anonymous caller is refused with 401 before any role check; the expected bodies are
  // compared only where a refusal is expected.
  for (const auto& c : cases) {
    std::vector<std::string> args;
    if (!c.id.empty()) args = Cookie(c.id);
    auto u = p.Get("/api/v1/logs", args);
    EXPECT_EQ(u.status, c.users_status) << c.who;
    if (!c.users_body.empty()) {
      EXPECT_EQ(u.body, c.users_body) << c.who;
    }
    auto pl = p.Get("/api/v1/plans", args);
    EXPECT_EQ(pl.status, c.plans_status) << c.who;
    if (!c.plans_body.empty()) {
      EXPECT_EQ(pl.body, c.plans_body) << c.who;
    }
  }
}

TEST_F(RouterTest, StateChangingRequestsFromOtherSitesAreRefused) {
  Panel p(Opts());
  // The port is taken from the panel's URL, so the own origin names the loopback host and the
  // listening port.
  const std::string own = "http://127.0.0.1:" + p.URL("").substr(p.URL("").rfind(':') + 1);
  const std::string refused = "{\"error\":{\"code\":\"forbidden\",\"message\":\"Cross-site request refused\"}}\n";
  struct Case {
    const char* method;
    std::string origin;  // empty: no Origin header
    bool allowed;
  } cases[] = {
      {"POST", "", true},
      {"POST", own, true},
      {"DELETE", own + "/", true},
      {"POST", "https://panel.test", true},
      {"PUT", "https://PANEL.test:8443", true},
      {"POST", "https://vm1.panel.test", false},
      {"DELETE", "http://panel.test.example.net", false},
      {"PATCH", "http://127.0.0.1:1", false},
      {"POST", "null", false},
      {"POST", "panel.test", false},
      {"POST", "https://panel.test@vm1.panel.test", false},
      {"GET", "https://vm1.panel.test", true},
      {"HEAD", "https://vm1.panel.test", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-X", c.method};
    // A HEAD request replaces the method arguments instead of adding to them.
    if (std::string_view(c.method) == "HEAD") args = {"-I"};
    if (!c.origin.empty()) args.insert(args.end(), {"-H", "Origin: " + c.origin});
    auto r = p.Get("/api/v1/syslog/x", args);
    const std::string what = std::string(c.method) + " " + c.origin;
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 403) << what;
      EXPECT_EQ(r.body, refused) << what;
    }
  }
}

TEST_F(RouterTest, FrontEndsSuspendedAndVanishedSessions) {
  Panel p(Opts());
  // A suspended reseller is logged out; the reason is escaped in the envelope.
  std::string susp = AddSession("susp");
  auto r = p.Get("/api/v1/auth/session", Cookie(susp));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":\"account_suspended\",\"message\":\"You have been logged out because your account is "
            "suspended. Reason: unpaid \\u003cbill\\u003e \\u0026 fees\"}}\n");
  // The session is ended without a cookie being written, and its row is deleted.
  EXPECT_FALSE(r.Has("Set-Cookie"));
  EXPECT_FALSE(RowExists(susp));

  // A suspended VM's own session ends the same way.
  std::string vm = AddSession("vm1");
  r = p.Get("/api/v1/auth/session", Cookie(vm));
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("Reason: abuse"), std::string::npos) << r.body;
  EXPECT_FALSE(RowExists(vm));

  // The same state at level admin is let through.
  std::string admin = AddSession("root");
  // root is suspended too, but as an admin the suspension is ignored.
  r = p.Get("/api/v1/auth/session", Cookie(admin));
  EXPECT_EQ(Field(r, "user"), "root");

  // An account deleted since: anonymous, and its row goes.
  std::string gone = AddSession("deleted-user");
  // A session whose account no longer exists is answered as anonymous and its row is removed.
  r = p.Get("/api/v1/users", Cookie(gone));
  EXPECT_EQ(r.status, 401);
  EXPECT_FALSE(RowExists(gone));

  // The account cannot be read: 503, the session stays.
  std::string res = AddSession("res");
  // With users unreadable the front answers 503 and keeps the session; the table is restored right
  // after the request, before any assertion can stop the test.
  ASSERT_TRUE(db::Exec("ALTER TABLE users RENAME TO users_away"));
  r = p.Get("/api/v1/auth/session", Cookie(res));
  ASSERT_TRUE(db::Exec("ALTER TABLE users_away RENAME TO users"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":\"database_unavailable\",\"message\":\"Service temporarily unavailable\"}}\n");
  EXPECT_TRUE(RowExists(res));
}

TEST_F(RouterTest, HealthAndVersionNeverReadTheSession) {
  Panel p(Opts());
  std::string susp = AddSession("susp");
  // With the session table gone, any session read would fail, so a 200 shows these routes read
  // none.
  ASSERT_TRUE(db::Exec("ALTER TABLE session RENAME TO session_away"));
  std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1", "Health"},         {"/api/v1/", "Health"},         {"/api/v1/health", "Health"},
      {"/api/v1/health/", "Health"}, {"/api/v1/version", "Version"}, {"/api/v1/version/", "Version"}};
  for (const auto& [path, route] : cases) {
    auto r = p.Get(path, Cookie(susp));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(Field(r, "route"), route) << path;
    // Health and Version get no session manager at all.
    EXPECT_EQ(Field(r, "session"), "no") << path;
  }
  ASSERT_TRUE(db::Exec("ALTER TABLE session_away RENAME TO session"));
  EXPECT_TRUE(RowExists(susp));
}

TEST_F(RouterTest, APIMatchOrder) {
  Panel p(Opts());
  // As an administrator, so that every guard of the table lets the stand-ins answer.
  const std::string admin = AddSession("root");
  struct Case {
    const char* method;
    const char* path;
    const char* route;  // empty: expect the status
    int status;
  } cases[] = {
      {"GET", "/api/v1/vms", "HandleVMs", 200},
      {"GET", "/api/v1/vms/", "HandleVMs", 200},
      {"GET", "/api/v1/vms/web1/start", "HandleVMRoute", 200},
      {"GET", "/api/v1/profile", "HandleProfileRoute", 200},
      {"GET", "/api/v1/profile/two-factor", "HandleProfileRoute", 200},
      {"GET", "/api/v1/profilepicture", "HandleProfileRoute", 200},
      {"GET", "/api/v1/plans", "ListPlans", 200},
      {"PUT", "/api/v1/plans/gold", "UpdatePlan", 200},
      {"GET", "/api/v1/plans/gold", "", 405},
      {"DELETE", "/api/v1/nodes", "", 405},
      {"GET", "/api/v1/nodes", "GetNodes", 200},
      {"POST", "/api/v1/nodes", "CreateNode", 200},
      {"GET", "/api/v1/nodes/n1/smart", "HandleNodeRoute", 200},
      {"DELETE", "/api/v1/template-groups/5", "DeleteTemplateGroup", 200},
      {"PATCH", "/api/v1/template-groups/5", "RenameTemplateGroup", 200},
      {"GET", "/api/v1/template-groups/5", "", 405},
      {"POST", "/api/v1/template-groups", "CreateTemplateGroup", 200},
      {"GET", "/api/v1/template-groups", "ListTemplateGroups", 200},
      {"DELETE", "/api/v1/template-groups", "", 405},
      {"GET", "/api/v1/ip-pools/ipv4", "IPv4Pools", 200},
      // Other shapes under a pool stop at the pool's own not-found row.
      {"GET", "/api/v1/ip-pools/ipv4/3", "GetIPv4Pool", 200},
      {"PATCH", "/api/v1/ip-pools/ipv4/3/", "UpdateIPv4Pool", 200},
      {"POST", "/api/v1/ip-pools/ipv4/3/ips", "AddIPv4PoolIPs", 200},
      {"GET", "/api/v1/ip-pools/ipv4/3/ips", "", 405},
      {"DELETE", "/api/v1/ip-pools/ipv4/3/ips/10.0.0.9", "DeleteIPv4PoolIP", 200},
      {"POST", "/api/v1/ip-pools/ipv4/3/other", "NotFound", 200},
      {"GET", "/api/v1/ip-pools/ipv4/3/ips/10.0.0.9/x", "NotFound", 200},
      {"GET", "/api/v1/ip-pools/ipv6/3", "GetIPv6Pool", 200},
      {"POST", "/api/v1/ip-pools/ipv6/3/ips", "NotFound", 200},
      {"POST", "/api/v1/ip-pools/delete", "HandleIPPoolAction", 200},
      {"GET", "/api/v1/container-registries", "HandleContainerRegistries", 200},
      {"GET", "/api/v1/container-registries/2", "HandleContainerRegistryItem", 200},
      {"GET", "/api/v1/containers", "Containers", 200},
      {"GET", "/api/v1/containers/7/logs", "HandleContainerAction", 200},
      {"GET", "/api/v1/tasks", "HandleTaskRoute", 200},
      {"GET", "/api/v1/tasks/12/log", "HandleTaskRoute", 200},
      {"GET", "/api/v1/tasksx", "", 404},
      {"GET", "/api/v1/settings/general", "GeneralSettings", 200},
      {"PUT", "/api/v1/settings/general/site_name", "SaveGeneralSetting", 200},
      {"GET", "/api/v1/settings/smtp", "SMTPSettings", 200},
      {"POST", "/api/v1/settings/smtp/test", "TestSMTPSetting", 200},
      {"PUT", "/api/v1/settings/smtp/host", "SaveSMTPSetting", 200},
      {"POST", "/api/v1/templates/reset-failed", "HandleTemplateResetFailed", 200},
      {"GET", "/api/v1/templates", "ListTemplates", 200},
      {"POST", "/api/v1/templates", "RunTemplateQueue", 200},
      {"GET", "/api/v1/syslog/hosts", "HandleSyslogRoute", 200},
      {"GET", "/api/v1/syslog/servers", "GetSyslogServers", 200},
      {"POST", "/api/v1/syslog/mark-seen", "PostSyslogMarkSeen", 200},
      {"GET", "/api/v1/syslog/mark-seen", "", 405},
      {"GET", "/api/v1/syslog", "", 404},
      {"POST", "/api/v1/auth/two-factor/verify", "VerifyTwoFactor", 200},
      {"GET", "/api/v1/dashboard/audit-log", "AuditLog", 200},
      {"GET", "/api/v1/dashboard/backup-graph", "BackupGraph", 200},
      {"GET", "/api/v1/isos", "ISOs", 200},
      {"POST", "/api/v1/isos/download", "HandleISOAction", 200},
      {"GET", "/api/v1/backups", "HandleBackups", 200},
      {"GET", "/api/v1/logs", "HandleLogs", 200},
      {"GET", "/api/v1/server-pools", "ListServerPools", 200},
      {"DELETE", "/api/v1/server-pools/p1", "DeleteServerPool", 200},
      {"GET", "/api/v1/api-access", "ListAPIAccess", 200},
      {"PUT", "/api/v1/api-access/4", "UpdateAPIAccess", 200},
      {"POST", "/api/v1/client-error", "HandleClientError", 200},
      {"GET", "/api/v1/users", "Users", 200},
  };
  for (const auto& c : cases) {
    auto r = p.Get(c.path, {"-X", c.method, "-b", "tavrinx_auth=" + admin});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(Field(r, "route"), c.route) << c.method << " " << c.path;
    }
    if (c.status == 405) {
      EXPECT_EQ(r.body, "{\"error\":{\"code\":\"method_not_allowed\",\"message\":\"Method not allowed\"}}\n");
    }
    // Even 404 and 405 answers carry the security headers.
    ExpectSecurityHeaders(r, c.path);
  }
}

TEST_F(RouterTest, PanelMatchOrder) {
  Panel p(Opts());
  // Three sessions for the stream cases: a suspended reseller, an administrator and a deleted
  // account.
  std::string susp = AddSession("susp"), admin = AddSession("root"), gone = AddSession("deleted-user");
  struct Case {
    const char* path;
    std::vector<std::string> args;
    int status;
    std::string body;  // prefix of the body
  } cases[] = {
      {"/api/v1x", {}, 200, kIndex},
      {"/pages/home", {}, 404, "404 page not found\n"},
      {"/partials/x", {}, 404, "404 page not found\n"},
      {"/events", {}, 200, "SSEEvents module=sse user= session= addr=127.0.0.1"},
      {"/events/tasks/", {}, 200, "SSETasks module=sse"},
      {"/events/vm", {}, 200, "SSEVMStats"},
      {"/events/vms", {}, 200, "SSEVMStats"},
      {"/events/container", {}, 200, "SSEContainerStats"},
      {"/events/nodes", {}, 200, "SSEServerStats"},
      {"/events/syslog", {}, 200, "SSESyslog"},
      {"/events/unknown", {}, 404, "404 page not found\n"},
      {"/eventsource", {}, 404, "404 page not found\n"},
      // A suspended reseller's stream opens without a user, and stays logged in.
      {"/events", Cookie(susp), 200, "SSEEvents module=sse user= session= "},
      {"/events", Cookie(admin), 200, "SSEEvents module=sse user=root session=" + admin},
      // A vanished account: the stream opens anonymously and, unlike the API, keeps the row.
      {"/events", Cookie(gone), 200, "SSEEvents module=sse user= session= "},
      {"/files/vm", {}, 200, "agent binary"},
      {"/files/main.go", {}, 403, "Forbidden\n"},
      {"/files/missing", {}, 404, "404 page not found\n"},
      {"/api/vm/web1/deploy", {}, 200, "HandleDeployWebhook"},
      {"/api/vm/web1/deployx", {}, 200, ""},
      {"/ws/stats", {}, 200, "StatsWebSocket module=stats_ws user= session= addr=127.0.0.1"},
      {"/stats", {}, 200, "StatsWebSocket"},
      {"/internal/task-notify", {}, 200, "InternalTaskNotify panel.test"},
      {"/internal/console/consume", {}, 200, "InternalConsoleConsume"},
      {"/pty", {}, 200, "PTYWebSocket"},
      {"/pty-container", {}, 200, "ContainerPTYWebSocket"},
      {"/vms", {}, 200, kIndex},
      {"/robots.txt", {}, 200, kIndex},
      {"/some/deep/link", {}, 200, kIndex},
      {"/assets/app-AbCd1234.js", {}, 200, kAppJS},
      {"/assets/missing.js", {}, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = p.Get(c.path, c.args);
    EXPECT_EQ(r.status, c.status) << c.path;
    // Only a prefix is compared, because stream bodies end with a session id or address.
    EXPECT_TRUE(r.body.starts_with(c.body)) << c.path << ": " << r.body;
    // An empty expected body means the body must be empty, not merely start with nothing.
    if (c.body.empty()) {
      EXPECT_EQ(r.body, "") << c.path;
    }
    ExpectSecurityHeaders(r, c.path);
  }
  // Opening streams deleted neither the suspended nor the deleted account's row.
  EXPECT_TRUE(RowExists(susp));
  EXPECT_TRUE(RowExists(gone));
}

TEST_F(RouterTest, StaticAnswersCarrySecurityHeaders) {
  Panel p(Opts());
  auto app = p.Get("/assets/app-AbCd1234.js");
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.body, kAppJS);
  // The tests expect hashed assets to be cached for a year as immutable, and the application page
  // to carry no-cache.
  EXPECT_EQ(app.Header("Cache-Control"), "public, max-age=31536000, immutable");
  ExpectSecurityHeaders(app, "embedded file");
  auto index = p.Get("/settings");
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.Header("Cache-Control"), "no-cache");
  ExpectSecurityHeaders(index, "index.html");
  auto file = p.Get("/files/vm");
  EXPECT_EQ(file.body, "agent binary");
  ExpectSecurityHeaders(file, "disk file");
  auto missing = p.Get("/assets/nothing.css");
  EXPECT_EQ(missing.status, 404);
  ExpectSecurityHeaders(missing, "missing file");
}

TEST_F(RouterTest, LoopAnswersOnlyFilesTheCacheChecked) {
  // A Router without a server, driven through recording writers.
  Router router(Opts());
  std::ofstream(files_ / "loop-agent") << "loop agent";
  struct Answer {
    bool on_loop;
    int status;
    std::string body;
    bool untouched;
    net::Headers headers;
  };
  auto on_loop = [&](const char* path) {
    auto r = net::NewTestRequest("GET", path);
    net::RecordingWriter w;
    bool answered = router.ServeOnLoop(r, w);
    // untouched means the writer has no headers and none was sent.
    return Answer{answered, w.Status(), w.Body(), w.Header().empty() && !w.HeaderSent(), w.Header()};
  };
  auto on_worker = [&](const char* path) {
    auto r = net::NewTestRequest("GET", path);
    net::RecordingWriter w;
    router.ServeHTTP(r, w);
  };
  // Never seen: a worker checks the disk first, and the writer is left as it came.
  Answer first = on_loop("/files/loop-agent");
  EXPECT_FALSE(first.on_loop);
  EXPECT_TRUE(first.untouched);

  struct Case {
    const char* path;
    bool on_loop;
    int status;
    const char* body;
  } cases[] = {
      {"/files/loop-agent", true, 200, "loop agent"},
      {"/files/loop-missing", true, 404, "404 page not found\n"},
      {"/files/main.go", false, 0, ""},
      {"/assets/app-AbCd1234.js", false, 0, ""},
      {"/api/v1/users", false, 0, ""},
  };
  for (const auto& c : cases) {
    // A check is trusted for a moment only: a worker's check and the loop's
    // answer must fall within it, which a stalled machine may take tries for.
    Answer a;
    // Retried for up to 30 seconds, because the cached lookup only counts for a short moment.
    support::WaitUntil(
        [&] {
          on_worker(c.path);
          a = on_loop(c.path);
          return a.on_loop == c.on_loop;
        },
        std::chrono::seconds(30));
    ASSERT_EQ(a.on_loop, c.on_loop) << c.path;
    if (!c.on_loop) {
      EXPECT_TRUE(a.untouched) << c.path;
      continue;
    }
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    // A loop answer carries the same security headers as ServeHTTP.
    for (const auto& [name, value] : kSecurityHeaders) EXPECT_EQ(a.headers.Get(name), value) << c.path << ": " << name;
  }
}

TEST_F(RouterTest, LoopbackOnlyEndpoints) {
  Panel p(Opts());
  // Forged forwarding headers naming loopback, sent through a listed proxy with allow_cloudflare
  // on, still do not make an outside request loopback.
  const std::vector<std::string> forged = {"-H", "X-Forwarded-For: 127.0.0.1", "-H", "Cf-Connecting-Ip: 127.0.0.1"};
  Env().Configure({{"trusted_proxy", "127.0.0.2"}, {"allow_cloudflare", "1"}});
  for (const char* path : {"/internal/task-notify", "/internal/console/consume"}) {
    auto out = p.GetFromOutside(path, forged);
    EXPECT_EQ(out.status, 403) << path;
    // The refusal is the plain "Forbidden" of the internal endpoints, not the allow_cloudflare
    // refusal, since they identify no caller.
    EXPECT_EQ(out.body, "Forbidden\n") << path;
    ExpectSecurityHeaders(out, path);
    auto local = p.Get(path);
    EXPECT_EQ(local.status, 200) << path;
  }
}

// A new panel per case, because the flags are read from Options.
TEST_F(RouterTest, PageRedirects) {
  struct Case {
    const char* path;
    bool vm_flag, node_flag;
    const char* location;  // empty: index.html
  } cases[] = {
      {"/vm/web1?tab=disks", true, false, "/vms/web1?tab=disks"},
      {"/vm/web1", true, false, "/vms/web1"},
      {"/vm/create", true, false, ""},
      {"/vm/", true, false, ""},
      {"/vm/web1/disks", true, false, ""},
      {"/vm/a%0d%0aSet-Cookie:%20x=1", true, false, "/vms/a%0D%0ASet-Cookie:%20x=1"},
      {"/node/n1", false, true, "/nodes/n1"},
      {"/node/n1?x=1", false, true, "/nodes/n1?x=1"},
      {"/node/add", false, true, ""},
      {"/node/create", false, true, ""},
      {"/vm/web1", false, false, ""},
      {"/node/n1", true, false, ""},
      {"/user/bob", true, true, ""},
      {"/vms", true, true, ""},
  };
  for (const auto& c : cases) {
    Options o = Opts();
    o.vmDetailV2Enabled = c.vm_flag;
    o.nodeDetailV2Enabled = c.node_flag;
    o.vmListsV2Enabled = true;
    Panel p(o);
    auto r = p.Get(c.path);
    if (*c.location) {
      EXPECT_EQ(r.status, 302) << c.path;
      EXPECT_EQ(r.Header("Location"), c.location) << c.path;
      EXPECT_FALSE(r.Has("Set-Cookie")) << c.path;
    } else {
      EXPECT_EQ(r.status, 200) << c.path;
      EXPECT_EQ(r.body, kIndex) << c.path;
    }
    ExpectSecurityHeaders(r, c.path);
  }
}

TEST_F(RouterTest, Captcha) {
  Panel p(Opts());
  auto a = p.Get("/captcha");
  // GET and POST both create a captcha, each with a new id.
  auto b = p.Get("/captcha", {"-X", "POST"});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  ASSERT_TRUE(a.body.starts_with("{\"captcha_id\":\"") && a.body.ends_with("\"}\n")) << a.body;
  // The prefix {"captcha_id":" is 15 characters and the closing "} and newline are 3, so 18 in all
  // are stripped.
  std::string id = a.body.substr(15, a.body.size() - 18);
  EXPECT_NE(b.body, a.body);

  auto png = p.Get("/captcha/" + id + ".png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
  ASSERT_GE(png.body.size(), 24u);
  // Bytes 1 to 3 of a PNG signature spell "PNG".
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png.body[at])) << 24) | (uint32_t(uint8_t(png.body[at + 1])) << 16) |
           (uint32_t(uint8_t(png.body[at + 2])) << 8) | uint32_t(uint8_t(png.body[at + 3]));
  };
  // In a PNG the big-endian fields at offsets 16 and 20 are the image's width and height, so the
  // image must be 240 by 80.
  EXPECT_EQ(be32(16), 240u);
  EXPECT_EQ(be32(20), 80u);
  ExpectSecurityHeaders(png, "captcha image");

  auto wav = p.Get("/captcha/" + id + ".wav");
  EXPECT_EQ(wav.status, 200);
  // A WAV body opens with "RIFF".
  EXPECT_TRUE(wav.body.starts_with("RIFF")) << wav.body.substr(0, 8);

  // An id that was never issued answers a plain 404, still with the security headers.
  auto unknown = p.Get("/captcha/nope.png");
  EXPECT_EQ(unknown.status, 404);
  ExpectSecurityHeaders(unknown, "unknown captcha");
}

}  // namespace
}  // namespace router
