/*
 * Tests SessionManager against the test panel database. Each test resets the tables and seeds rows
 * with AddUser and AddRow. It then builds a manager from a synthetic request, with a fixed clock
 * and a fixed clean-up draw. Finally it checks the session rows, the Set-Cookie header and the
 * captured log. Table-driven cases reconfigure the panel and reset the tables themselves, so no
 * case sees another's rows.
 */
#include "panel/middleware/session.h"

#include <gtest/gtest.h>

#include "panel/db/db.h"
#include "tests/support/panel_env.h"
#include "pkg/base/log.h"

namespace middleware {
namespace {

constexpr int64_t kNow = 1800000000;
const std::string kID = "0123456789abcdef0123456789abcdef";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env().Configure();
    Env().Reset();
  }
  static support::PanelEnv& Env() { return support::PanelEnv::Get(); }

  // The default draw of 0 keeps the clean-up from running in tests that do not ask for it.
  static SessionOptions Opts(int draw = 0) {
    SessionOptions o;
    o.clock = [] { return kNow; };
    o.rand_int = [draw](int) { return draw; };
    return o;
  }
  static net::Request Req(const std::string& cookie_id = "", const std::string& ua = "agent/1") {
    auto r = net::NewTestRequest("GET", "/api/v1/auth/session");
    r.host = "panel.test:8443";
    // An unrelated cookie comes first, so the manager must pick out the named one.
    if (!cookie_id.empty()) r.headers.Set("Cookie", "other=1; tavrinx_auth=" + cookie_id);
    if (!ua.empty()) r.headers.Set("User-Agent", ua);
    return r;
  }
  static void AddUser(const std::string& name, const std::string& security = "") {
    ASSERT_TRUE(db::Exec("INSERT INTO users (username, level, session_security) VALUES (?, 'user', ?)", name, security));
  }
  static void AddRow(const std::string& id, const std::string& user, int64_t expiry, const std::string& json = "{}",
                     const std::string& ip = "10.0.0.1", const std::string& fp = "") {
    // Rows are created at kNow - 1000, so a fresh INSERT (Time == kNow) can be told apart from a
    // seeded row.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO session (id, username, json, expiry, ip_address, time, fingerprint) VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, user, json, expiry, ip, kNow - 1000, fp));
  }
  static int64_t Rows() { return *db::Get<int64_t>("SELECT COUNT(*) FROM session"); }
  static models::Session Row(const std::string& id) {
    auto r = db::Get<models::Session>("SELECT * FROM session WHERE id = ?", id);
    EXPECT_TRUE(r) << id;
    // On a miss the EXPECT fails and a default row is returned, so the test goes on and reports
    // every mismatch.
    return r ? *r : models::Session{};
  }
};

TEST_F(SessionTest, NothingSavedNothingWritten) {
  auto r = Req();
  auto m = NewSessionManager(r, "10.0.0.1", Opts());
  net::RecordingWriter w;
  // No setter was called and there is no data, so Save returns before writing anything.
  m.Save(w, "panel.test");
  EXPECT_FALSE(w.Header().Has("Set-Cookie"));
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(m.HadSession());
}

TEST_F(SessionTest, LoginSetsCookie) {
  struct Case {
    const char* domain;
    const char* host;
    const char* want_domain;  // empty: no Domain and no Secure
  } cases[] = {
      {"panel.test", "other.host:8443", "panel.test"},
      {"panel.test:8443", "x", "panel.test"},
      {"localhost", "panel.test", ""},
      {"", "127.0.0.1:8443", ""},
      {"", "host.example:8443", "host.example"},
  };
  for (const auto& c : cases) {
    Env().Configure({{"domain", c.domain}});
    auto r = Req();
    r.host = c.host;
    auto m = NewSessionManager(r, "10.0.0.1", Opts());
    m.SetUsername("alice");
    net::RecordingWriter w;
    m.Save(w, "ignored.example");
    std::string id = m.GetSessionID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string want = "tavrinx_auth=" + id + "; Path=/";
    if (*c.want_domain) want += std::string("; Domain=") + c.want_domain;
    want += "; Expires=" + net::HttpDate(kNow + 86400) + "; HttpOnly";
    if (*c.want_domain) want += "; Secure";
    want += "; SameSite=Strict";
    EXPECT_EQ(w.Header().Get("Set-Cookie"), want) << c.domain << " " << c.host;
    auto row = Row(id);
    EXPECT_EQ(row.Username, "alice");
    EXPECT_EQ(row.Expiry, kNow + 86400);
    EXPECT_EQ(row.Time, kNow);
    EXPECT_EQ(row.IPAddress, "10.0.0.1");
    // Save still inserts because SetUsername marked it, and empty data serializes as "{}".
    EXPECT_EQ(row.Json, "{}");
    EXPECT_EQ(row.Fingerprint, HashFingerprint("agent/1"));
  }
}

TEST_F(SessionTest, Renewal) {
  AddUser("alice");
  struct Case {
    const char* name;
    int64_t left;
    const char* json;
    bool rewritten;
  } cases[] = {
      {"13 h left with data", 13 * 3600, R"({"k":1})", false},
      {"11 h left with data", 11 * 3600, R"({"k":1})", true},
      {"11 h left, empty data", 11 * 3600, "{}", false},
      {"1 s left, empty data", 1, "{}", false},
  };
  for (const auto& c : cases) {
    Env().Reset();
    AddUser("alice");
    AddRow(kID, "alice", kNow + c.left, c.json, "10.0.0.1", HashFingerprint("agent/1"));
    auto r = Req(kID);
    auto m = NewSessionManager(r, "10.0.0.1", Opts());
    ASSERT_EQ(m.GetUsername(), "alice") << c.name;
    net::RecordingWriter w;
    m.Save(w, "");
    EXPECT_EQ(w.Header().Has("Set-Cookie"), c.rewritten) << c.name;
    EXPECT_EQ(Row(kID).Expiry, c.rewritten ? kNow + 86400 : kNow + c.left) << c.name;
    if (c.rewritten) {
      EXPECT_NE(w.Header().Get("Set-Cookie").find("tavrinx_auth=" + kID + ";"), std::string::npos);
    }
  }
}

TEST_F(SessionTest, AnonymousDataChangeKeepsIdWithoutCookie) {
  // This anonymous row passes the load even without a users row, because security checks apply
  // only to bound sessions.
  AddRow(kID, "", kNow + 600, R"({"a":"x"})");
  auto r = Req(kID);
  auto m = NewSessionManager(r, "10.0.0.1", Opts());
  m.SetSessionData("pending_two_factor_user", boost::json::value("bob"));
  net::RecordingWriter w;
  m.Save(w, "");
  // 600 s left is above the 120 s margin: no renewal, same id, no cookie.
  EXPECT_FALSE(w.Header().Has("Set-Cookie"));
  auto row = Row(kID);
  EXPECT_EQ(row.Json, R"({"a":"x","pending_two_factor_user":"bob"})");
  EXPECT_EQ(row.Expiry, kNow + 600);
  EXPECT_EQ(Rows(), 1);

  // Loaded again, unchanged data is not written back.
  ASSERT_TRUE(db::Exec("UPDATE session SET expiry = ? WHERE id = ?", kNow + 601, kID));
  auto r2 = Req(kID);
  auto m2 = NewSessionManager(r2, "10.0.0.1", Opts());
  EXPECT_EQ(m2.GetSessionData().at("pending_two_factor_user"), boost::json::value("bob"));
  net::RecordingWriter w2;
  m2.Save(w2, "");
  EXPECT_EQ(Row(kID).Expiry, kNow + 601);
}

TEST_F(SessionTest, RenewIDMovesDataToAFreshRow) {
  // A planted anonymous row from another address: renewing must not keep its
  // id, address or creation time, and must keep its data.
  AddRow(kID, "", kNow + 600, R"({"pending_two_factor_user":"bob"})", "10.9.9.9");
  auto r = Req(kID);
  auto m = NewSessionManager(r, "10.0.0.1", Opts());
  m.RenewID();
  m.SetUsername("bob");
  net::RecordingWriter w;
  m.Save(w, "");
  std::string id = m.GetSessionID();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_NE(id, kID);
  EXPECT_EQ(Rows(), 1);
  EXPECT_FALSE(db::Get<int64_t>("SELECT 1 FROM session WHERE id = ?", kID));
  auto row = Row(id);
  EXPECT_EQ(row.Username, "bob");
  EXPECT_EQ(row.IPAddress, "10.0.0.1");
  EXPECT_EQ(row.Time, kNow);
  EXPECT_EQ(row.Expiry, kNow + 86400);
  EXPECT_EQ(row.Json, R"({"pending_two_factor_user":"bob"})");
  EXPECT_NE(w.Header().Get("Set-Cookie").find("tavrinx_auth=" + id + ";"), std::string::npos);

  // Without any session a renewal simply makes the first row.
  auto r2 = Req();
  auto m2 = NewSessionManager(r2, "10.0.0.1", Opts());
  // RenewID sets save_, so even without data Save inserts a "{}" row with a fresh id, making two
  // rows.
  m2.RenewID();
  net::RecordingWriter w2;
  m2.Save(w2, "");
  EXPECT_EQ(m2.GetSessionID().size(), 32u);
  EXPECT_EQ(Rows(), 2);
}

TEST_F(SessionTest, MissingOrExpiredRowIsAnonymous) {
  // kNow - 1 is already past. The feedfeed id has no row at all and exercises the ErrNoRows path.
  AddRow(kID, "alice", kNow - 1);
  const std::string exact = "ffffffffffffffffffffffffffffffff";
  AddRow(exact, "", kNow);
  for (const std::string& id : {kID, std::string("feedfeedfeedfeedfeedfeedfeedfeed")}) {
    auto r = Req(id);
    auto m = NewSessionManager(r, "10.0.0.1", Opts());
    // HadSession reflects the cookie, not whether a row was found.
    EXPECT_TRUE(m.HadSession());
    EXPECT_EQ(m.GetUsername(), "");
    EXPECT_FALSE(m.GetSession());
    // The data change forces a write, which must use a newly minted id rather than the stale or
    // unknown one.
    m.SetSessionData("x", 1);
    net::RecordingWriter w;
    m.Save(w, "");
    EXPECT_NE(m.GetSessionID(), id);
    EXPECT_EQ(m.GetSessionID().size(), 32u);
    EXPECT_TRUE(w.Header().Has("Set-Cookie"));
  }
  // The expired row is left for the clean-up.
  EXPECT_EQ(Row(kID).Username, "alice");
  // A row expiring this very second is still valid.
  auto r = Req(exact);
  // The row expiring exactly at kNow survives because LoadSession only drops rows whose expiry is
  // strictly less than now.
  EXPECT_TRUE(NewSessionManager(r, "10.0.0.1", Opts()).GetSession());
}

TEST_F(SessionTest, SecurityModes) {
  const std::string fp = HashFingerprint("agent/1");
  struct Case {
    const char* name;
    std::map<std::string, std::string> cfg;
    const char* account_mode;
    const char* stored_fp;  // "" or "fp"
    const char* addr;
    const char* ua;
    bool kept;
  } cases[] = {
      {"default device, same browser", {}, "", "fp", "10.0.0.9", "agent/1", true},
      {"default device, other browser", {}, "", "fp", "10.0.0.1", "agent/2", false},
      {"device, no stored fingerprint", {}, "", "", "10.0.0.9", "agent/2", true},
      {"ip lock, other address", {{"session_ip_lock", "1"}}, "", "fp", "10.0.0.9", "agent/1", false},
      {"ip lock, same address other browser", {{"session_ip_lock", "1"}}, "", "fp", "10.0.0.1", "agent/2", true},
      {"account strict", {}, "strict", "fp", "10.0.0.9", "agent/1", false},
      {"account device beats ip lock", {{"session_ip_lock", "1"}}, "device", "fp", "10.0.0.9", "agent/1", true},
      {"force beats account device", {{"session_ip_lock_force", "1"}}, "device", "fp", "10.0.0.9", "agent/1", false},
      {"other value never checked", {{"session_ip_lock", "1"}}, "none", "fp", "10.0.0.9", "agent/2", true},
  };
  for (const auto& c : cases) {
    Env().Configure(c.cfg);
    Env().Reset();
    AddUser("alice", c.account_mode);
    AddRow(kID, "alice", kNow + 3600, "{}", "10.0.0.1", *c.stored_fp ? fp : "");
    base::CaptureLog(true);
    auto r = Req(kID, c.ua);
    auto m = NewSessionManager(r, c.addr, Opts());
    auto log = base::CapturedLog();
    base::CaptureLog(false);
    EXPECT_EQ(m.GetUsername(), c.kept ? "alice" : "") << c.name;
    EXPECT_EQ(Rows(), c.kept ? 1 : 0) << c.name;
    EXPECT_EQ(log.empty(), c.kept) << c.name;
  }
}

TEST_F(SessionTest, VMAccountUsesConfiguredMode) {
  // VM accounts have no users row: the configuration decides.
  Env().Configure({{"session_ip_lock", "1"}});
  AddRow(kID, "vm1", kNow + 3600, "{}", "10.0.0.1");
  auto r = Req(kID);
  EXPECT_EQ(NewSessionManager(r, "10.0.0.2", Opts()).GetUsername(), "");
}

TEST_F(SessionTest, DestroyDeletesRowAndSendsNoCookie) {
  AddUser("alice");
  AddRow(kID, "alice", kNow + 3600, R"({"k":true})", "10.0.0.1");
  auto r = Req(kID);
  auto m = NewSessionManager(r, "10.0.0.1", Opts());
  m.Destroy();
  net::RecordingWriter w;
  // Destroy cleared the data and nothing set save_, so Save returns early and sends no cookie.
  m.Save(w, "");
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(w.Header().Has("Set-Cookie"));
  EXPECT_TRUE(m.GetSessionData().empty());
  EXPECT_EQ(m.GetUsername(), "");
}

TEST_F(SessionTest, UndecodableDataKeepsUser) {
  AddUser("alice");
  AddRow(kID, "alice", kNow + 3600, "{not json", "10.0.0.1");
  base::CaptureLog(true);
  auto r = Req(kID);
  auto m = NewSessionManager(r, "10.0.0.1", Opts());
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  EXPECT_EQ(m.GetUsername(), "alice");
  EXPECT_TRUE(m.GetSessionData().empty());
  // Exactly one log line: the parse failure, with no security-mismatch message.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Failed to parse session JSON for alice: "), std::string::npos) << log[0];
}

TEST_F(SessionTest, LoadErrorIsAnonymousAndLogged) {
  // Renaming the table makes the SELECT fail with an error other than ErrNoRows.
  ASSERT_TRUE(db::Exec("ALTER TABLE session RENAME TO session_away"));
  base::CaptureLog(true);
  auto r = Req(kID);
  auto m = NewSessionManager(r, "10.0.0.1", Opts());
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  // The table is restored before any assertion that could end the test early, so later tests find
  // it.
  ASSERT_TRUE(db::Exec("ALTER TABLE session_away RENAME TO session"));
  EXPECT_TRUE(m.HasLoadError());
  EXPECT_EQ(m.GetSessionID(), "");
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("[session] LoadSession: db error for sessionID=\"" + kID + "\": "), std::string::npos)
      << log[0];
}

TEST_F(SessionTest, CleanupOnTheDraw) {
  // Only the first row is more than 86400 s past its expiry. The 49 pass must leave both rows, and
  // the 50 pass must remove only that one.
  AddRow("a0000000000000000000000000000000", "", kNow - 86401);
  AddRow("b0000000000000000000000000000000", "", kNow - 86399);
  for (int draw : {49, 50}) {
    auto r = Req();
    (void)NewSessionManager(r, "10.0.0.1", Opts(draw));
    EXPECT_EQ(Rows(), draw == 50 ? 1 : 2) << draw;
  }
}

// Checks the helpers directly: the fingerprint of an empty agent, the id length and the range of
// RandInt.
TEST(SessionHelpers, Fingerprint) {
  EXPECT_EQ(HashFingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto id = GenerateSessionID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  for (int i = 0; i < 50; i++) {
    int v = RandInt(7);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 7);
  }
}

}  // namespace
}  // namespace middleware
