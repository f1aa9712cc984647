// The profile and API access key routes as a browser meets them: the panel's
// router with its real route table on a loopback server, curl as the client,
// the test installation's database; the authenticator side is played by
// zbarimg (reading the QR code) and oathtool (making the codes).
#include "tests/support/support.h"
#include "panel/handlers/apiv1/profile_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/services/apiaccess/apiaccess.h"
#include "panel/services/authops/login.h"
#include "panel/services/reseller_usage.h"
#include "panel/services/sealed.h"
#include "panel/services/secrets.h"
#include "panel/services/totp_secret.h"
#include "pkg/base/file.h"
#include "pkg/base/time.h"
#include "pkg/crypto/crypto.h"

namespace apiv1 {
namespace {

using support::RunCommand;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The current TOTP code for a Base32 secret, taken from oathtool with its trailing newline
// trimmed.
std::string Code(const std::string& secret) {
  auto [out, rc] = RunCommand("oathtool --totp -b " + secret);
  EXPECT_EQ(rc, 0) << "oathtool is needed";
  return base::Trim(out);
}

// A code of the secret that no clock drift window accepts now.
std::string WrongCode(const std::string& secret) {
  // Made one hour ahead, so the code is well formed for this secret but not accepted now.
  auto [out, rc] = RunCommand("oathtool --totp -b -N '+1 hour' " + secret);
  EXPECT_EQ(rc, 0);
  return base::Trim(out);
}

// Hex SHA-256, the password form the fixture accounts are stored with.
std::string Sha256Hex(const std::string& s) { return base::HexEncode(crypto::Sha256(s)); }

class ProfileRoutesTest : public testing::RouteTest {
 protected:
  // Each test starts from a reset installation with the api, ipv6 and login log tables emptied and
  // four accounts. res has the create flag and plan texts meant for parsing ("8,192 MB",
  // "unlimited"); lone has reseller level without the flag; plain has neither.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Env().Configure());
    ASSERT_NO_FATAL_FAILURE(Env().Reset());
    for (const char* t : {"DELETE FROM api", "DELETE FROM ipv6", "DELETE FROM logs_login"}) ASSERT_TRUE(db::Exec(t));
    // SHA-256 passwords keep the tests quick; the password change writes Argon2id.
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (username, password, level, can_create_resources, login_status, email, plan_vm_limit, "
        "plan_memory, plan_disk_quota, plan_ip_limit) VALUES "
        "('root', ?, 'admin', 0, 'active', 'root@example.test', '', '', '', ''), "
        "('res', ?, 'user', 1, 'active', 'res@example.test', '10', '8,192 MB', 'unlimited', '5'), "
        "('lone', ?, 'reseller', 0, 'active', 'l@example.test', '3', '1024', '10', '1'), "
        "('plain', ?, 'user', 0, 'active', 'p@example.test', '', '', '', '')",
        Sha256Hex("root-pass"), Sha256Hex("res-pass"), Sha256Hex("lone-pass"), Sha256Hex("plain-pass")));
    StartPanel();
  }

  // sess: a session id, or an account name for a fresh session of it; empty: anonymous.
  Reply Call(const std::string& method, const std::string& path, const std::string& sess = "",
             const std::string& body = "", bool form = false) {
    std::vector<std::string> args = {"-X", method};
    if (!sess.empty()) {
      // A 32-character argument is taken as an existing session id; anything else is an account
      // name and gets a fresh session.
      std::string id = sess.size() == 32 ? sess : Session(sess);
      args.insert(args.end(), {"-b", "tavrinx_auth=" + id});
    }
    if (!body.empty()) {
      // Form bodies go without the JSON header, so curl sends its default form content type with
      // --data-raw.
      if (!form) args.insert(args.end(), {"-H", "Content-Type: application/json"});
      args.insert(args.end(), {"--data-raw", body});
    }
    return panel_->Get(path, args);
  }

  static std::string Column(const std::string& user, const std::string& column) {
    auto v = db::Get<std::string>(fmt::format("SELECT COALESCE({}, '<null>') FROM users WHERE username = ?", column),
                                  user);
    return v ? *v : "<none>";
  }

  // The secret inside the QR code of a two-factor answer, read as a phone would.
  std::string ScanQR(const Reply& r) {
    auto v = boost::json::parse(r.body);
    const auto* svg = v.at("data").as_object().if_contains("qr_code_svg");
    if (!svg) {
      ADD_FAILURE() << "no QR code in " << r.body;
      return {};
    }
    // The svg is drawn to a 400-pixel PNG on white and decoded with zbarimg, the way a phone
    // camera would read it.
    std::filesystem::path dir = Env().Dir() / "qr";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(base::WriteFileAtomic((dir / "code.svg").string(), std::string(svg->as_string()), 0600));
    auto [_, rc] = RunCommand("rsvg-convert -w 400 -b white -o " + (dir / "code.png").string() + " " +
                              (dir / "code.svg").string());
    EXPECT_EQ(rc, 0) << "rsvg-convert is needed";
    auto [uri, zrc] = RunCommand("zbarimg -q --raw " + (dir / "code.png").string());
    EXPECT_EQ(zrc, 0) << "zbarimg is needed";
    std::string secret;
    // The expected issuer is the loopback address plus the port taken from after the last colon of
    // the panel URL.
    std::string want_issuer = "127.0.0.1:" + panel_->URL("").substr(panel_->URL("").rfind(':') + 1);
    // The secret must be 16 Base32 characters; the issuer is captured into issuer_ and checked
    // next.
    EXPECT_TRUE(RE2::FullMatch(base::Trim(uri), "otpauth://totp/Tavrinx\\?secret=([A-Z2-7]{16})&issuer=(.*)", &secret,
                               &issuer_))
        << uri;
    EXPECT_EQ(issuer_, want_issuer) << "the Host header as the browser sent it";
    return secret;
  }

  // Issuer from the most recent ScanQR.
  std::string issuer_;
};

// Enrolment from the first look at the QR code to a login that asks for a
// code, and back out again.
TEST_F(ProfileRoutesTest, AuthenticatorEnrolmentEndToEnd) {
  // s is one session kept for the whole test, so the pending secret stays in its session row.
  const std::string s = Session("plain");
  // Verify before any GET has no pending secret to check against.
  EXPECT_EQ(Got(Call("POST", "/api/v1/profile/two-factor/verify", s, R"({"code":"123456"})")),
            Error(400, "no_pending_setup", "No pending 2FA setup; call GET /api/v1/profile/two-factor first"));

  Reply first = Call("GET", "/api/v1/profile/two-factor", s);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_THAT(first.body, StartsWith(R"({"data":{"status":"Disabled","qr_code_svg":"\u003csvg )"));
  const std::string secret = ScanQR(first);
  ASSERT_FALSE(secret.empty());
  EXPECT_THAT(first.body, Not(HasSubstr(secret))) << "the secret travels only inside the picture";

  // The pending secret is kept sealed in the session row, and a second look
  // in the same session shows the same one.
  std::string session_json = db::Get<std::string>("SELECT json FROM session WHERE id = ?", s).value_or("");
  // The sealed form starts with AESGCM$, and the Base32 secret itself appears nowhere in the row.
  EXPECT_THAT(session_json, HasSubstr("\"ga_secret\":\"AESGCM$"));
  EXPECT_THAT(session_json, Not(HasSubstr(secret)));
  EXPECT_EQ(ScanQR(Call("GET", "/api/v1/profile/two-factor", s)), secret);
  // Another session gets a secret of its own.
  EXPECT_NE(ScanQR(Call("GET", "/api/v1/profile/two-factor", "plain")), secret);

  EXPECT_EQ(Got(Call("POST", "/api/v1/profile/two-factor/verify", s, R"({"code":""})")),
            Error(400, "missing_code", "Verification code is required"));
  // A code one hour ahead is refused, and the column has never been written, so it is still NULL.
  EXPECT_EQ(Got(Call("POST", "/api/v1/profile/two-factor/verify", s, R"({"code":")" + WrongCode(secret) + "\"}")),
            Error(400, "invalid_code", "Verification code is incorrect"));
  EXPECT_EQ(Column("plain", "two_factor"), "<null>");

  Reply ok = Call("POST", "/api/v1/profile/two-factor/verify", s, R"({"code":")" + Code(secret) + "\"}");
  EXPECT_EQ(Got(ok), "200 {\"data\":{\"status\":\"Enabled\"}}\n");
  const std::string column = Column("plain", "two_factor");
  // The column's exact shape: "ga" then the sealed secret in base64 after its prefix.
  ASSERT_TRUE(RE2::FullMatch(column, R"(\{"ga":"1","ga_secret":"AESGCM\$[A-Za-z0-9+/=]+"\})")) << column;
  EXPECT_EQ(services::RevealTOTPSecret(boost::json::parse(column).at("ga_secret").as_string()), secret);
  EXPECT_THAT(db::Get<std::string>("SELECT json FROM session WHERE id = ?", s).value_or(""),
              HasSubstr("\"GoogleAuthenticator\":true"));

  // Once enabled, a GET returns only the status, with no QR code.
  EXPECT_EQ(Got(Call("GET", "/api/v1/profile/two-factor", s)), "200 {\"data\":{\"status\":\"Enabled\"}}\n");
  EXPECT_THAT(Call("GET", "/api/v1/profile", s).body, HasSubstr("\"two_factor_enabled\":true"));

  // The next login asks for a code and takes a fresh one from the app.
  auto login = authops::Login("plain", "plain-pass", "", "", "10.20.0.1");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->TwoFactorMethod, "GoogleAuthenticator");
  auto bad = authops::TwoFactor("plain", WrongCode(secret), "10.20.0.1");
  EXPECT_TRUE(!bad && base::Is(bad.error(), authops::ErrInvalidVerificationCode));
  auto second = authops::TwoFactor("plain", Code(secret), "10.20.0.1");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Username, "plain");

  // Turning it off takes the password or a code.
  EXPECT_EQ(Got(Call("DELETE", "/api/v1/profile/two-factor", s)),
            Error(400, "missing_credentials", "Current password or verification code is required"));
  // The disable POST path and the delete POST path are aliases of DELETE, and each refusal keeps
  // its own error.
  EXPECT_EQ(Got(Call("POST", "/api/v1/profile/two-factor/disable", s, R"({"current_password":"nope"})")),
            Error(401, "invalid_current_password", "Current password is incorrect"));
  EXPECT_EQ(Got(Call("POST", "/api/v1/profile/two-factor-delete", s, R"({"code":")" + WrongCode(secret) + "\"}")),
            Error(400, "invalid_code", "Verification code is incorrect"));
  EXPECT_EQ(Got(Call("DELETE", "/api/v1/profile/two-factor", s, "{")), Error(400, "invalid_json", "Invalid JSON body"));
  EXPECT_EQ(Column("plain", "two_factor"), column) << "every refusal left it on";
  // A current code is enough to turn it off; the column becomes an empty string, not NULL.
  EXPECT_EQ(Got(Call("DELETE", "/api/v1/profile/two-factor", s, R"({"code":")" + Code(secret) + "\"}")), "204 ");
  EXPECT_EQ(Column("plain", "two_factor"), "");
  auto after = authops::Login("plain", "plain-pass", "", "", "10.20.0.1");
  EXPECT_TRUE(after && after->TwoFactorMethod.empty());

  // The same session is offered the same secret again; enrolled once more,
  // the password alone turns it off.
  EXPECT_EQ(ScanQR(Call("GET", "/api/v1/profile/two-factor", s)), secret);
  EXPECT_EQ(Call("POST", "/api/v1/profile/two-factor/verify", s, R"({"code":")" + Code(secret) + "\"}").status, 200);
  EXPECT_EQ(Got(Call("POST", "/api/v1/profile/two-factor/disable", s, R"({"current_password":"plain-pass"})")),
            "204 ");
  EXPECT_EQ(Column("plain", "two_factor"), "");
  // Nothing to turn off: no proof needed.
  EXPECT_EQ(Got(Call("DELETE", "/api/v1/profile/two-factor", s)), "204 ");
}

// A secret written before secrets were sealed still logs in.
TEST_F(ProfileRoutesTest, LoginStillReadsASecretStoredInTheClear) {
  // An account of its own: a code accepted once for an account is spent.
  const std::string secret = "JBFHX9CSUMMI2IFV";
  // A plain Base32 secret written straight into the column, as older rows may hold.
  ASSERT_TRUE(db::Exec("UPDATE users SET two_factor = ? WHERE username = 'lone'",
                       R"({"ga":"1","ga_secret":")" + secret + "\"}"));
  auto r = authops::TwoFactor("lone", Code(secret), "10.20.0.2");
  EXPECT_TRUE(r) << r.error().message();
  // And a sealed secret under another key reads as nothing at all.
  auto sealed = services::Encrypt(secret, "some other key").value();
  ASSERT_TRUE(db::Exec("UPDATE users SET two_factor = ? WHERE username = 'lone'",
                       R"({"ga":"1","ga_secret":")" + sealed + "\"}"));
  auto r2 = authops::TwoFactor("lone", Code(secret), "10.20.0.2");
  EXPECT_TRUE(!r2 && base::Is(r2.error(), authops::ErrInvalidVerificationCode));
}

// Covers the usage sums and the last-login lookup behind GET /api/v1/profile for a reseller, and
// the limits rules for other roles.
TEST_F(ProfileRoutesTest, ProfileWithUsageOfAResellersVMs) {
  // Two VMs of the reseller, one of someone else.
  ASSERT_TRUE(db::Exec(
      "INSERT INTO vm (username, owner, ip_addresses, plan_memory, plan_disk_quota, plan_bandwidth, plan_cpu_clock, "
      "plan_cpu_num, plan_port_speed, plan_disk_speed, plan_disk_iops) VALUES "
      "('vm1', 'res', '10.0.0.1,10.0.0.2', '2048', '20', '1000', '200', '2', '100', '50', '500'), "
      "('vm2', 'res', ',10.0.0.3', 'unlimited', '1,000', '', '1.5', '4', 'x', '', '10'), "
      "('vm3', 'other', '10.0.0.9', '4096', '40', '1', '1', '1', '1', '1', '1')"));
  // Two IPv6 addresses belong to vm1 and one to vm3; only res's VMs count.
  ASSERT_TRUE(db::Exec("INSERT INTO ipv6 (pool, vm, ip) VALUES (1, 'vm1', 'a::'), (1, 'vm1', 'b::'), (1, 'vm3', 'c::')"));
  const int64_t t = 1740837909;  // 2025-03-01T14:05:09Z
  ASSERT_TRUE(db::Exec("INSERT INTO logs_login (date, username, level, ip_address) VALUES "
                       "(?, 'res', 'user', '192.0.2.7'), (?, 'res', 'user', '192.0.2.8'), "
                       "(?, 'res', 'user', '127.0.0.1')",
                       t, t - 100, t + 100));

  auto usage = services::CalculateResellerUsage("res");
  EXPECT_EQ(usage.VMLimit, 2);
  EXPECT_EQ(usage.IPLimit, 2);  // ",10.0.0.3" counts nothing
  EXPECT_EQ(usage.IPv6Limit, 2);
  // vm2's "unlimited" memory adds 0, so only vm1's 2048 counts.
  EXPECT_EQ(usage.Memory, 2048);
  // Disk is 20 + "1,000" read as 1000, giving 1020.
  EXPECT_EQ(usage.DiskQuota, 1020);
  EXPECT_EQ(usage.Bandwidth, 1000);
  // CPU is clock times cores summed: 200*2 + "1.5" read as 15 times 4, giving 460.
  EXPECT_EQ(usage.CPUPercent, 400 + 15 * 4);
  EXPECT_EQ(usage.PortSpeed, 100);
  EXPECT_EQ(usage.DiskSpeed, 50);
  // IOPS are 500 + 10; vm2's empty disk speed and its port speed "x" add 0.
  EXPECT_EQ(usage.DiskIOPS, 510);

  const std::string last = fmt::format(
      R"("last_login":{{"ip":"192.0.2.7","date":"2025-03-01T14:05:09Z","date_formatted":"{}"}})",
      base::FormatLocal(t, "%Y/%m/%d %H:%M"));
  // vm_limit and ipv4_limit stay plan text ("10", "5"); memory "8,192 MB" reads as 8192 and disk
  // "unlimited" as 0.
  EXPECT_EQ(Got(Call("GET", "/api/v1/profile", "res")),
            "200 {\"data\":{\"user\":{\"username\":\"res\",\"email\":\"res@example.test\",\"level\":\"user\","
            "\"is_admin\":false,\"two_factor_enabled\":false,\"session_security\":\"\"}," +
                last +
                ",\"limits\":{\"vm_count\":2,\"vm_limit\":\"10\",\"memory_used_mb\":2048,\"memory_limit_mb\":8192,"
                "\"disk_used_gb\":1020,\"disk_limit_gb\":0,\"ipv4_used\":2,\"ipv4_limit\":\"5\"}}}\n");

  // A reseller level without the create flag has no limits; an
  // administrator's are over its own (no) VMs; no other address: placeholders.
  Reply lone = Call("GET", "/api/v1/profile/", "lone");
  EXPECT_EQ(lone.status, 200);
  EXPECT_THAT(lone.body, Not(HasSubstr("limits")));
  EXPECT_THAT(lone.body, HasSubstr(R"("last_login":{"ip":"N/A","date":"0","date_formatted":"No other IP detected"})"));
  // root gets limits over no VMs, with empty plan texts shown as "" and 0.
  EXPECT_THAT(Call("GET", "/api/v1/profile", "root").body,
              HasSubstr(R"("limits":{"vm_count":0,"vm_limit":"","memory_used_mb":0,"memory_limit_mb":0,)"
                        R"("disk_used_gb":0,"disk_limit_gb":0,"ipv4_used":0,"ipv4_limit":""})"));
  EXPECT_EQ(services::CalculateResellerUsage("nobody").VMLimit, 0);
}

TEST_F(ProfileRoutesTest, PlanNumbers) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Digits are read in order with everything else skipped: "1.5" gives 15 and "-3" gives 3. Twenty
  // nines do not fit in int64 and give 0.
  const Case cases[] = {{"2048", 2048}, {"2,048", 2048}, {"1.5", 15},        {"-3", 3},
                        {"abc", 0},     {"", 0},         {" unlimited ", 0}, {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParsePlanInt(c.text), c.want) << c.text;
  // GetInt64 on database values: a real -2.9 is cut toward zero to -2, and a blob "12a3" keeps its
  // digits to give 123.
  EXPECT_EQ(services::GetInt64(db::Value(int64_t{-7})), -7);
  EXPECT_EQ(services::GetInt64(db::Value(-2.9)), -2);
  EXPECT_EQ(services::GetInt64(db::Value(std::string("unlimited"))), 0);
  EXPECT_EQ(services::GetInt64(db::Value(db::Blob{"12a3"})), 123);
  EXPECT_EQ(services::GetInt64(db::Value()), 0);
}

TEST_F(ProfileRoutesTest, EmailSessionSecurityAndPassword) {
  const std::string s = Session("root");
  // The unknown "extra" member is ignored, the address is trimmed, and the PATCH reply carries no
  // limits.
  Reply mail = Call("PATCH", "/api/v1/profile/email", s, R"({"email":"  new@example.test ","extra":1})");
  EXPECT_EQ(mail.status, 200) << mail.body;
  EXPECT_THAT(mail.body, HasSubstr(R"("email":"new@example.test")"));
  EXPECT_THAT(mail.body, Not(HasSubstr("limits")));
  EXPECT_EQ(Column("root", "email"), "new@example.test");

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::string want;
  };
  // Each case is refused; the column checks after the loop show none of them changed the row.
  const Case cases[] = {
      {"PATCH", "/api/v1/profile/email", R"({"email":"nobody"})", Error(400, "invalid_email", "Invalid email address")},
      {"PATCH", "/api/v1/profile/email", R"({"email":"   "})", Error(400, "invalid_email", "Invalid email address")},
      {"PATCH", "/api/v1/profile/email", R"({"email":7})", Error(400, "invalid_json", "Invalid JSON body")},
      {"PATCH", "/api/v1/profile/email", "email=a@b", Error(400, "invalid_json", "Invalid JSON body")},
      {"PATCH", "/api/v1/profile/session-security", R"({"session_security":"Strict"})",
       Error(400, "invalid_session_security", "session_security must be empty, 'strict', or 'device'")},
      {"PATCH", "/api/v1/profile/session-security", R"({"session_security":" strict"})",
       Error(400, "invalid_session_security", "session_security must be empty, 'strict', or 'device'")},
      {"POST", "/api/v1/profile/password", R"({"new_password":"longenough"})",
       Error(400, "missing_current_password", "Current password is required")},
      {"POST", "/api/v1/profile/password", R"({"current_password":"wrong","new_password":"abc"})",
       Error(401, "invalid_current_password", "Current password is incorrect")},
      {"POST", "/api/v1/profile/password", R"({"current_password":"root-pass","new_password":"1234567"})",
       Error(400, "weak_password", "New password must be at least 8 characters")},
  };
  for (const auto& c : cases) EXPECT_EQ(Got(Call(c.method, c.path, s, c.body)), c.want) << c.path << " " << c.body;
  EXPECT_EQ(Column("root", "email"), "new@example.test");
  // Still the fixture's SHA-256 hash, since the wrong and short password attempts wrote nothing.
  EXPECT_EQ(Column("root", "password"), Sha256Hex("root-pass"));

  Reply mode = Call("PATCH", "/api/v1/profile/session-security", s, R"({"session_security":"device"})");
  EXPECT_THAT(mode.body, HasSubstr(R"("session_security":"device"})"));
  EXPECT_EQ(Column("root", "session_security"), "device");
  // The session was made without a fingerprint, so "device" now binds it to
  // none; a fresh one (no User-Agent either) carries on.
  Reply cleared = Call("PATCH", "/api/v1/profile/session-security", "root", R"({"session_security":""})");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(Column("root", "session_security"), "");

  // A fresh session again, since "device" mode applies to the one used before.
  EXPECT_EQ(Got(Call("POST", "/api/v1/profile/password", "root",
                     R"({"current_password":"root-pass","new_password":"12345678"})")),
            "204 ");
  std::string stored = Column("root", "password");
  // The change stores an Argon2id hash that verifies and logs in without a second step.
  EXPECT_THAT(stored, StartsWith("$argon2id$"));
  EXPECT_TRUE(services::VerifyPassword("12345678", stored));
  auto login = authops::Login("root", "12345678", "", "", "10.20.0.3");
  EXPECT_TRUE(login && login->TwoFactorMethod.empty());
}

// A VM's own login carries its VM's id. Were that id taken for an account's,
// the login would rewrite the administrator's row that shares it.
TEST_F(ProfileRoutesTest, AVMLoginChangesNoAccountRow) {
  // The VM row takes root's users id, so a wrongly routed write would land on root's row.
  ASSERT_TRUE(db::Exec("INSERT INTO vm (id, username, owner, password) VALUES ((SELECT id FROM users WHERE username = "
                       "'root'), 'vmlogin', 'res', ?)",
                       Sha256Hex("vm-pass")));
  const std::string refused = Error(403, "forbidden", "A VM login has no profile to change");
  struct Case {
    const char *method, *path, *body;
  } const cases[] = {
      {"PATCH", "/api/v1/profile/email", R"({"email":"taken@example.test"})"},
      {"PATCH", "/api/v1/profile/session-security", R"({"session_security":"strict"})"},
      {"POST", "/api/v1/profile/password", R"({"current_password":"vm-pass","new_password":"12345678"})"},
      {"DELETE", "/api/v1/profile/two-factor", ""},
      {"POST", "/api/v1/profile/two-factor/verify", R"({"code":"123456"})"},
  };
  // Every non-GET profile route is refused with 403 before its handler runs.
  for (const auto& c : cases)
    EXPECT_EQ(Got(Call(c.method, c.path, "vmlogin", c.body)), refused) << c.method << " " << c.path;
  EXPECT_EQ(Column("root", "email"), "root@example.test");
  EXPECT_EQ(Column("root", "password"), Sha256Hex("root-pass"));
  EXPECT_EQ(Column("root", "session_security"), "");
  // Reading the profile is still allowed for the VM login.
  EXPECT_EQ(Call("GET", "/api/v1/profile", "vmlogin").status, 200);
}

TEST_F(ProfileRoutesTest, PathsMethodsAndCallers) {
  const std::string auth = AuthRequired(), method = NotAllowed();
  const std::string missing = Error(404, "not_found", "Profile sub-resource not found");
  // Anonymous calls get 401 only where the path and method match a row. Otherwise the method or
  // path error comes first, as with PUT email.
  const CallCase cases[] = {
      {"GET", "/api/v1/profile", "", auth},
      {"GET", "/api/v1/profile/two-factor", "", auth},
      {"POST", "/api/v1/profile/two-factor/verify", "", auth},
      {"DELETE", "/api/v1/profile/two-factor", "", auth},
      {"PATCH", "/api/v1/profile/email", "", auth},
      {"PUT", "/api/v1/profile/email", "plain", method},
      {"PUT", "/api/v1/profile/email", "", method},
      {"POST", "/api/v1/profile", "plain", method},
      {"GET", "/api/v1/profile/two-factor/verify", "plain", method},
      {"GET", "/api/v1/profile/two-factor/disable", "plain", method},
      {"GET", "/api/v1/profile/two-factor/extra", "plain", missing},
      {"GET", "/api/v1/profile/passwords", "plain", missing},
      {"GET", "/api/v1/profileX", "plain", missing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Got(Call(c.method, c.path, c.user)), c.want) << c.method << " " << c.path << " as " << c.user;
}

TEST_F(ProfileRoutesTest, APIAccessKeysPerRole) {
  const std::string admin = Error(403, "forbidden", "Admin only");
  const std::string auth = Error(401, "unauthorized", "Authentication required");
  // No keys yet: a null list.
  EXPECT_EQ(Got(Call("GET", "/api/v1/api-access", "root")), "200 {\"data\":null}\n");

  // The form's '+' signs decode to spaces; ip and key come back trimmed while permissions keep
  // theirs.
  EXPECT_EQ(Got(Call("POST", "/api/v1/api-access", "root", "owner=res&ip=+192.0.2.1+&key=+k1+&permissions=+vm+",
                     true)),
            R"(200 {"data":{"id":1,"ip_address":"192.0.2.1","api_key":"k1","owner":"res","permissions":" vm "}})"
            "\n");
  // Kept sealed; the routes show what was entered.
  const std::string stored = *db::Get<std::string>("SELECT api_key FROM api WHERE id = 1");
  // The stored key carries the sealed prefix and reveals to what was entered.
  EXPECT_THAT(stored, StartsWith(std::string(services::kSecretPrefix)));
  EXPECT_EQ(services::RevealSealed(stored), "k1");
  // With no owner field, the key belongs to the caller.
  Reply own = Call("POST", "/api/v1/api-access", "root", "ip=*&key=k2", true);
  EXPECT_THAT(own.body, HasSubstr(R"("owner":"root")"));
  // A key written directly, not sealed, for plain.
  ASSERT_TRUE(db::Exec("INSERT INTO api (ip_address, api_key, owner, permissions) VALUES ('*', 'k3', 'plain', '')"));

  // Refusals: the caller first, then the form.
  struct Case {
    const char* method;
    const char* path;
    const char* user;
    const char* form;
    std::string want;
  };
  // The caller is checked before the form: anonymous gets 401 and non-administrators get 403,
  // whatever the body.
  const Case cases[] = {
      {"GET", "/api/v1/api-access", "", "", auth},
      {"POST", "/api/v1/api-access", "", "ip=1&key=x", auth},
      {"POST", "/api/v1/api-access", "res", "ip=1&key=x", admin},
      {"POST", "/api/v1/api-access", "plain", "ip=1&key=x", admin},
      {"PUT", "/api/v1/api-access/1", "res", "ip=1", admin},
      {"DELETE", "/api/v1/api-access/1", "plain", "", admin},
      {"DELETE", "/api/v1/api-access/1", "", "", auth},
      {"PATCH", "/api/v1/api-access", "root", "", Error(405, "method_not_allowed", "Method not allowed")},
      {"PUT", "/api/v1/api-access/", "root", "ip=1", Error(405, "method_not_allowed", "Method not allowed")},
      {"GET", "/api/v1/api-access/1", "root", "", Error(405, "method_not_allowed", "Method not allowed")},
      {"POST", "/api/v1/api-access", "root", "ip=&key=x", Error(400, "invalid_input", "Missing required fields")},
      {"POST", "/api/v1/api-access", "root", "ip=1&key=+", Error(400, "invalid_input", "Missing required fields")},
      {"POST", "/api/v1/api-access", "root", "ip=%zz&key=x", Error(400, "invalid_form", "Could not parse form body")},
      {"PUT", "/api/v1/api-access/abc", "root", "ip=1", Error(400, "invalid_id", "API access id must be a number")},
      {"PUT", "/api/v1/api-access/5/x", "root", "ip=1", Error(400, "invalid_id", "API access id is required")},
      {"DELETE", "/api/v1/api-access/%20", "root", "", Error(400, "invalid_id", "API access id is required")},
      {"PUT", "/api/v1/api-access/1", "root", "ip=%zz", Error(400, "invalid_form", "Could not parse form body")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Got(Call(c.method, c.path, c.user, c.form, true)), c.want) << c.method << " " << c.path << " as "
                                                                         << c.user;
  // None of the refused calls added a row: k1, k2 and k3 remain.
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM api"), 3);

  // Each account lists its own; the administrator every key, by id.
  auto owners = [&](const std::string& user) {
    std::string out;
    auto v = boost::json::parse(Call("GET", "/api/v1/api-access", user).body).at("data");
    if (v.is_null()) return std::string("null");
    for (const auto& k : v.as_array()) out += std::string(k.at("api_key").as_string()) + ",";
    return out;
  };
  // The administrator sees every key in id order; others see only keys they own, and an account
  // with none sees null.
  EXPECT_EQ(owners("root"), "k1,k2,k3,");
  EXPECT_EQ(owners("res"), "k1,");
  EXPECT_EQ(owners("plain"), "k3,");
  EXPECT_EQ(owners("lone"), "null");

  // Changes: the address as sent (even empty), an unknown id is no error.
  EXPECT_EQ(Got(Call("PUT", "/api/v1/api-access/1", "root", "ip=&permissions=all", true)),
            "200 {\"data\":{\"status\":\"ok\"}}\n");
  EXPECT_EQ(*db::Get<std::string>("SELECT ip_address || '|' || permissions FROM api WHERE id = 1"), "|all");
  EXPECT_EQ(Got(Call("PUT", "/api/v1/api-access/999", "root", "ip=1", true)), "200 {\"data\":{\"status\":\"ok\"}}\n");
  // An id written as "+2" removes key 2, so the next delete of 2 gets 404.
  EXPECT_EQ(Got(Call("DELETE", "/api/v1/api-access/+2", "root")), "204 ");
  EXPECT_EQ(Got(Call("DELETE", "/api/v1/api-access/2", "root")), Error(404, "not_found", "Key not found"));
  EXPECT_EQ(owners("root"), "k1,k3,");

  // The store itself gives "*" for a key without an address.
  auto k = apiaccess::Create("vm9", "", "k4", "");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->IPAddress, "*");
  EXPECT_EQ(*db::Get<std::string>("SELECT ip_address FROM api WHERE id = ?", k->ID), "*");
}

TEST_F(ProfileRoutesTest, DatabaseFailuresAreReported) {
  // Renaming the table makes its queries fail; the name is restored right after the calls, before
  // any check runs.
  ASSERT_TRUE(db::Exec("ALTER TABLE api RENAME TO api_away"));
  Reply list = Call("GET", "/api/v1/api-access", "root");
  Reply add = Call("POST", "/api/v1/api-access", "root", "ip=1&key=x", true);
  Reply del = Call("DELETE", "/api/v1/api-access/1", "root");
  ASSERT_TRUE(db::Exec("ALTER TABLE api_away RENAME TO api"));
  EXPECT_EQ(Got(list), Error(500, "database_unavailable", "Failed to load API access keys"));
  EXPECT_THAT(Got(add), StartsWith(R"(500 {"error":{"code":"save_failed","message":"Failed to add API access: apiaccess: insert: )"));
  EXPECT_THAT(Got(del), StartsWith(R"(500 {"error":{"code":"save_failed","message":"Failed to delete API access: apiaccess: delete: )"));

  // Usage without its table reads as nothing; the profile still answers.
  ASSERT_TRUE(db::Exec("ALTER TABLE vm RENAME TO vm_away"));
  Reply profile = Call("GET", "/api/v1/profile", "res");
  ASSERT_TRUE(db::Exec("ALTER TABLE vm_away RENAME TO vm"));
  EXPECT_EQ(profile.status, 200);
  EXPECT_THAT(profile.body, HasSubstr(R"("vm_count":0)"));
}

}  // namespace
}  // namespace apiv1
