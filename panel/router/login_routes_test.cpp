// The session, login and service routes as a browser meets them: the real
// router, API front, sessions and login service on a server on loopback,
// curl as the browser, oathtool as the authenticator app.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <memory>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/session_routes.h"
#include "tests/support/panel_env.h"
#include "tests/support/loopback_panel.h"
#include "panel/router/router.h"
#include "panel/services/authops/captcha.h"
#include "panel/services/authops/tracker.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/crypto/crypto.h"

namespace router {
namespace {

using support::Panel;
using support::Reply;

// The base32 TOTP secret that tess and tina store in their two_factor JSON, and that Oath passes
// to oathtool.
const char kSecret[] = "JBFHX9CSUMMI2IFV";

// Hex SHA-256, the form the user and vm rows below store as password.
std::string Sha(const std::string& pw) { return base::HexEncode(crypto::Sha256(pw)); }

// Asks oathtool for the TOTP code at a given Unix time. It returns empty when the tool cannot run
// or prints nothing, and the code is trimmed of its newline.
std::string Oath(int64_t at) {
  std::string cmd = fmt::format("oathtool --totp -b -N @{} {}", at, kSecret);
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[64] = {};
  if (!p || !fgets(buf, sizeof buf, p.get())) return "";
  return base::Trim(buf);
}

// The id the answer's Set-Cookie gives, empty when none.
std::string CookieID(const Reply& r) {
  // When the header has no ';', find returns npos, and the huge length makes substr take the rest
  // of the string.
  std::string c = r.Header("Set-Cookie");
  const std::string key = "tavrinx_auth=";
  if (!c.starts_with(key)) return "";
  return c.substr(key.size(), c.find(';') - key.size());
}

// A body that does not parse fails the current test and yields a null value.
boost::json::value Body(const Reply& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return ec ? boost::json::value() : v;
}
// Empty unless the body is an object with an "error" member.
std::string ErrorCode(const Reply& r) {
  auto v = Body(r);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").at("code").as_string()) : "";
}

class LoginRoutesTest : public ::testing::Test {
 protected:
  // Builds the shared panel environment once for the whole suite.
  static void SetUpTestSuite() { support::PanelEnv::Get(); }
  // Each test starts from reset state with the same rows. alice is a reseller whose permissions
  // contain an empty piece, tess and tina need a TOTP second step, and sam is suspended with a
  // reason.
  void SetUp() override {
    Env().Configure();
    Env().Reset();
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (id, username, password, level, email, permissions, theme, can_create_resources, "
        "login_status, suspended_reason, two_factor) VALUES "
        "(7, 'alice', ?, 'reseller', 'a@example.test', 'vms,,dns', 'dark', 1, '', '', NULL), "
        "(8, 'tess', ?, 'user', '', '', '', 0, '', '', ?), "
        "(9, 'sam', ?, 'user', '', '', '', 0, 'suspended', 'unpaid', NULL), "
        "(10, 'tina', ?, 'user', '', '', '', 0, '', '', ?)",
        Sha("alice-pw"), Sha("tess-pw"), fmt::format(R"({{"ga":"1","ga_secret":"{}"}})", kSecret), Sha("sam-pw"),
        Sha("tina-pw"), fmt::format(R"({{"ga":"1","ga_secret":"{}"}})", kSecret)));
    ASSERT_TRUE(db::Exec("INSERT INTO vm (username, owner, password, email) VALUES ('vmbox', 'alice', ?, '')",
                         Sha("vm-pw")));
    // Each test speaks from its own address so throttles do not carry over.
    static int n = 0;
    addr_ = fmt::format("198.51.100.{}", ++n);
  }

  static support::PanelEnv& Env() { return support::PanelEnv::Get(); }
  // rand_int answers 0 for any argument, so whatever the session options draw from it is fixed.
  static Options Opts() {
    Options o;
    o.domain = "panel.test";
    o.session.rand_int = [](int) { return 0; };
    return o;
  }

  // A request through the panel from addr_ (forwarded by the trusted
  // loopback peer), with the session cookie when one is given.
  Reply Call(const Panel& p, const std::string& method, const std::string& path, const std::string& cookie = "",
             std::vector<std::string> extra = {}) const {
    // -X sets the method, and the header carries addr_ as the client address the panel records and
    // throttles by.
    std::vector<std::string> args = {"-X", method, "-H", "X-Forwarded-For: " + addr_};
    if (!cookie.empty()) args.insert(args.end(), {"-b", "tavrinx_auth=" + cookie});
    args.insert(args.end(), extra.begin(), extra.end());
    return p.Get(path, args);
  }
  Reply PostJSON(const Panel& p, const std::string& path, const boost::json::object& body,
                 const std::string& cookie = "") const {
    return Call(p, "POST", path, cookie,
                {"-H", "Content-Type: application/json; charset=utf-8", "--data-binary", boost::json::serialize(body)});
  }
  Reply LoginAs(const Panel& p, const std::string& user, const std::string& pw, const std::string& cookie = "",
                const std::string& captcha_id = "", const std::string& solution = "") const {
    return PostJSON(p, "/api/v1/auth/login",
                    {{"username", user}, {"password", pw}, {"captcha_id", captcha_id}, {"captcha_solution", solution}},
                    cookie);
  }
  // Sends a urlencoded form body, not JSON, so the second step is tested on form input.
  Reply Verify(const Panel& p, const std::string& user, const std::string& code, const std::string& cookie) const {
    return Call(p, "POST", "/api/v1/auth/two-factor/verify", cookie,
                {"--data-urlencode", "username=" + user, "--data-urlencode", "code=" + code});
  }
  // COUNT always returns a row, so the dereference needs no check.
  static bool RowExists(const std::string& id) {
    return *db::Get<int64_t>("SELECT COUNT(*) FROM session WHERE id = ?", id) == 1;
  }
  // The three answers are distinct: "<no row>" when the session is gone, empty when the key is
  // absent, otherwise the pending username.
  static std::string Pending(const std::string& id) {
    auto json = db::Get<std::string>("SELECT json FROM session WHERE id = ?", id);
    if (!json) return "<no row>";
    auto v = boost::json::parse(*json);
    auto* p = v.as_object().if_contains("pending_two_factor_user");
    return p ? std::string(p->as_string()) : "";
  }

  std::string addr_;
};

// An anonymous health check sets no cookie. The time check is 20 characters with 'T' at index 10
// and a trailing 'Z'.
TEST_F(LoginRoutesTest, HealthAndVersion) {
  Panel p(Opts());
  auto h = Call(p, "GET", "/api/v1/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_FALSE(h.Has("Set-Cookie"));
  auto hv = Body(h).at("data");
  EXPECT_EQ(hv.at("status"), "ok");
  std::string t(hv.at("time").as_string());
  // RFC 3339 in UTC with whole seconds: "2026-12-14T18:55:21Z".
  EXPECT_TRUE(t.size() == 20 && t[10] == 'T' && t.ends_with("Z")) << t;
  EXPECT_EQ(Call(p, "GET", "/api/v1").status, 200);
  EXPECT_EQ(ErrorCode(Call(p, "POST", "/api/v1/health")), "method_not_allowed");

  // Empty fields come back as "dev", the tag's trailing newline is dropped, and the channel
  // defaults to "stable".
  apiv1::SetBuildVersion({"", "", "", "build-tag: 2026-01-01T00:00:00Z sha256:ab\n", "dev+g1"});
  auto v = Body(Call(p, "GET", "/api/v1/version")).at("data");
  EXPECT_EQ(boost::json::serialize(v),
            R"({"version":"dev","git_commit":"dev","build_time":"dev","build_tag":"build-tag: 2026-01-01T00:00:00Z )"
            R"(sha256:ab","build_hash":"dev+g1","channel":"stable"})");
  // The file is read on every call: no restart needed for a new channel.
  Env().Configure({{"update_channel", "beta"}});
  EXPECT_EQ(Body(Call(p, "GET", "/api/v1/version")).at("data").at("channel"), "beta");
  Env().Configure({{"update_channel", "nightly"}});
  EXPECT_EQ(Body(Call(p, "GET", "/api/v1/version")).at("data").at("channel"), "stable");
}

TEST_F(LoginRoutesTest, SessionStateAndFreshIdOnLogin) {
  Panel p(Opts());
  auto anon = Call(p, "GET", "/api/v1/auth/session");
  EXPECT_EQ(anon.body, "{\"data\":{\"authenticated\":false}}\n");

  // An id planted in the browser before the login is never the one logged in.
  const std::string planted = "0123456789abcdef0123456789abcdef";
  // A live row, expiring 600 seconds ahead, under an id the browser supplies before logging in.
  ASSERT_TRUE(db::Exec("INSERT INTO session (id, username, json, expiry, ip_address, time, fingerprint) VALUES "
                       "(?, '', '{}', ?, '203.0.113.9', ?, '')",
                       planted, base::UnixNow() + 600, base::UnixNow()));
  auto login = LoginAs(p, "alice", "alice-pw", planted);
  ASSERT_EQ(login.status, 200) << login.body;
  // The login answer reports id 0 and null permissions, while the session query below gives id 7
  // and the permissions list with its empty middle piece kept.
  EXPECT_EQ(login.body,
            "{\"data\":{\"authenticated\":true,\"user\":{\"username\":\"alice\",\"level\":\"reseller\","
            "\"permissions\":null,\"is_admin\":false,\"can_create_resources\":true,\"id\":0}}}\n");
  std::string id = CookieID(login);
  ASSERT_EQ(id.size(), 32u) << login.Header("Set-Cookie");
  EXPECT_NE(id, planted);
  // Logging in deletes the planted row, so the old id cannot be reused afterwards.
  EXPECT_FALSE(RowExists(planted));
  // The session stores the forwarded address, not the loopback peer's.
  EXPECT_EQ(*db::Get<std::string>("SELECT ip_address FROM session WHERE id = ?", id), addr_);
  EXPECT_EQ(Call(p, "GET", "/api/v1/auth/session", planted).body, anon.body);

  auto s = Call(p, "GET", "/api/v1/auth/session", id);
  EXPECT_EQ(s.body,
            "{\"data\":{\"authenticated\":true,\"user\":{\"username\":\"alice\",\"email\":\"a@example.test\","
            "\"level\":\"reseller\",\"permissions\":[\"vms\",\"\",\"dns\"],\"is_admin\":false,"
            "\"can_create_resources\":true,\"theme\":\"dark\",\"id\":7}}}\n");

  // A VM's own login.
  auto vm = LoginAs(p, "vmbox", "vm-pw");
  ASSERT_EQ(vm.status, 200) << vm.body;
  // A VM login is reported as level "vm", with no admin or create rights and an empty permissions
  // array.
  auto vs = Body(Call(p, "GET", "/api/v1/auth/session", CookieID(vm))).at("data").at("user");
  EXPECT_EQ(vs.at("level"), "vm");
  EXPECT_EQ(vs.at("is_admin"), false);
  EXPECT_EQ(vs.at("can_create_resources"), false);
  EXPECT_EQ(vs.at("permissions"), boost::json::array());

  // Logout ends the session; without any session it answers 204 all the same.
  auto out = Call(p, "POST", "/api/v1/auth/logout", id);
  EXPECT_EQ(out.status, 204);
  EXPECT_TRUE(out.body.empty());
  EXPECT_FALSE(RowExists(id));
  EXPECT_EQ(Call(p, "GET", "/api/v1/auth/session", id).body, anon.body);
  EXPECT_EQ(Call(p, "POST", "/api/v1/auth/logout").status, 204);
  // Logout answers only POST; GET gets 405.
  EXPECT_EQ(Call(p, "GET", "/api/v1/auth/logout").status, 405);
}

// Malformed JSON gives 400 invalid_json, a bad percent escape gives invalid_form, an empty
// password gives 422, and a suspended account gives 403 with its reason appended and no cookie.
TEST_F(LoginRoutesTest, BodiesAndOutcomes) {
  Panel p(Opts());
  // A form body and a query value; body values win.
  auto form = Call(p, "POST", "/api/v1/auth/login?username=nobody", "",
                   {"--data-urlencode", "username=alice", "--data-urlencode", "password=alice-pw"});
  EXPECT_EQ(form.status, 200) << form.body;
  auto bad = Call(p, "POST", "/api/v1/auth/login", "",
                  {"-H", "Content-Type: application/json; charset=utf-8", "--data-binary", "{\"username\":"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":{\"code\":\"invalid_json\",\"message\":\"Invalid JSON body\"}}\n");
  EXPECT_EQ(ErrorCode(Call(p, "POST", "/api/v1/auth/login", "", {"--data-binary", "a=%zz"})), "invalid_form");
  auto empty = LoginAs(p, "alice", "");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body,
            "{\"error\":{\"code\":\"validation_failed\",\"message\":\"Username and password are required\"}}\n");
  auto susp = LoginAs(p, "sam", "sam-pw");
  EXPECT_EQ(susp.status, 403);
  EXPECT_EQ(susp.body, "{\"error\":{\"code\":\"account_suspended\",\"message\":\"Account is suspended: unpaid\"}}\n");
  EXPECT_FALSE(susp.Has("Set-Cookie"));
}

// Failures are counted per address, not per username. The first wrong password reports no captcha,
// the second (for another name) turns it on, and from then on even the right password is refused
// with 422 before it is checked.
TEST_F(LoginRoutesTest, TwoWrongPasswordsBringTheCaptcha) {
  Panel p(Opts());
  auto first = LoginAs(p, "alice", "wrong");
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(first.body,
            "{\"error\":{\"code\":\"invalid_credentials\",\"message\":\"Invalid username or password\","
            "\"details\":{\"captcha_required\":false}}}\n");
  auto second = LoginAs(p, "nobody", "wrong");
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(Body(second).at("error").at("details").at("captcha_required"), true);

  // The right password without a captcha is not even looked at.
  auto third = LoginAs(p, "alice", "alice-pw");
  EXPECT_EQ(third.status, 422);
  EXPECT_EQ(third.body,
            "{\"error\":{\"code\":\"captcha_required\",\"message\":\"Captcha is required\","
            "\"details\":{\"captcha_required\":true}}}\n");
  EXPECT_FALSE(third.Has("Set-Cookie"));

  // Another address is untouched.
  std::string mine = addr_;
  // A different forwarded address starts with no failures.
  addr_ = "192.0.2.200";
  EXPECT_EQ(LoginAs(p, "alice", "alice-pw").status, 200);
  addr_ = mine;

  // A captcha answer counts once: a wrong one uses the id up.
  auto c = Body(Call(p, "GET", "/captcha"));
  std::string id(c.at("captcha_id").as_string());
  std::string digits = *authops::GetCaptchas().Digits(id);
  // Chosen so it always differs from the real answer.
  std::string wrong = digits == "000000" ? "111111" : "000000";
  auto w = LoginAs(p, "alice", "alice-pw", "", id, wrong);
  EXPECT_EQ(w.status, 422);
  EXPECT_EQ(Body(w).at("error").at("message"), "Invalid captcha");
  EXPECT_EQ(Body(w).at("error").at("details").at("captcha_required"), true);
  // The right digits fail after the wrong attempt because the id is already used up.
  EXPECT_EQ(LoginAs(p, "alice", "alice-pw", "", id, digits).status, 422);

  // A fresh captcha answered right, with the right password, logs in once;
  // replaying the same answer does not.
  std::string id2(Body(Call(p, "GET", "/captcha")).at("captcha_id").as_string());
  std::string d2 = *authops::GetCaptchas().Digits(id2);
  // A wrong password also uses up a correctly answered captcha, so the retry with id2 asks for a
  // captcha again.
  auto wrong_pw = LoginAs(p, "alice", "bad", "", id2, d2);
  EXPECT_EQ(ErrorCode(wrong_pw), "invalid_credentials");
  EXPECT_EQ(ErrorCode(LoginAs(p, "alice", "alice-pw", "", id2, d2)), "captcha_required");
  std::string id3(Body(Call(p, "GET", "/captcha")).at("captcha_id").as_string());
  auto ok = LoginAs(p, "alice", "alice-pw", "", id3, *authops::GetCaptchas().Digits(id3));
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The success cleared the address.
  EXPECT_EQ(LoginAs(p, "alice", "alice-pw").status, 200);
}

// What a browser fetches for a captcha, read by the tools a user's system
// would read it with.
TEST_F(LoginRoutesTest, CaptchaPictureAndSound) {
  Panel p(Opts());
  std::string id(Body(Call(p, "GET", "/captcha")).at("captcha_id").as_string());
  auto dir = Env().Dir();
  // Runs a shell command and returns its trimmed standard output, or empty when popen fails.
  auto run = [](const std::string& cmd) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[256];
    while (f && fgets(buf, sizeof buf, f.get())) out += buf;
    return base::Trim(out);
  };
  std::string png = (dir / "c.png").string(), wav = (dir / "c.wav").string();
  std::string url = p.URL("/captcha/" + id);
  // The extension after the id picks the format, and -w prints the Content-Type the panel sent.
  EXPECT_EQ(run(fmt::format("curl -s -o {} -w '%{{content_type}}' {}.png", png, url)), "image/png");
  EXPECT_EQ(run(fmt::format("curl -s -o {} -w '%{{content_type}}' {}.wav", wav, url)), "audio/x-wav");
  // A 240 by 80 RGB picture, and mono 8-bit sound at 8000 Hz with more than 8000 frames, that is
  // more than one second.
  EXPECT_EQ(run("file -b " + png), "PNG image data, 240 x 80, 8-bit/color RGB, non-interlaced");
  EXPECT_EQ(run("python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
                "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes() > 8000)\" " + wav),
            "1 1 8000 True");
  // Showing the picture does not use the captcha up.
  EXPECT_TRUE(authops::GetCaptchas().Digits(id));
}

// The password step answers 200 without authenticating. It sets a cookie whose row has an empty
// username, and it writes no login log entry yet.
TEST_F(LoginRoutesTest, SecondStep) {
  Panel p(Opts());
  auto step1 = LoginAs(p, "tess", "tess-pw");
  ASSERT_EQ(step1.status, 200) << step1.body;
  EXPECT_EQ(step1.body,
            "{\"data\":{\"authenticated\":false,\"two_factor_required\":true,\"two_factor_method\":"
            "\"GoogleAuthenticator\",\"username\":\"tess\"}}\n");
  std::string pending = CookieID(step1);
  ASSERT_EQ(pending.size(), 32u);
  EXPECT_EQ(*db::Get<std::string>("SELECT username FROM session WHERE id = ?", pending), "");
  EXPECT_EQ(Call(p, "GET", "/api/v1/auth/session", pending).body, "{\"data\":{\"authenticated\":false}}\n");
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM logs_login WHERE username = 'tess'"), 0);

  const int64_t now = base::UnixNow();
  // Another browser, or another username: refused without looking at the code.
  EXPECT_EQ(Verify(p, "tess", Oath(now), "").body,
            "{\"error\":{\"code\":\"unauthorized\",\"message\":\"Authentication required\"}}\n");
  EXPECT_EQ(ErrorCode(Verify(p, "alice", Oath(now), pending)), "unauthorized");
  EXPECT_EQ(ErrorCode(Verify(p, "tess", "", pending)), "validation_failed");

  // A stale code is refused; the pending step stays and a good code binds.
  auto stale = Verify(p, "tess", Oath(now - 120), pending);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body,
            "{\"error\":{\"code\":\"invalid_two_factor_code\",\"message\":\"Invalid verification code\"}}\n");
  auto good = Verify(p, "tess", Oath(base::UnixNow()), pending);
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.body,
            "{\"data\":{\"authenticated\":true,\"user\":{\"username\":\"tess\",\"level\":\"user\","
            "\"permissions\":null,\"is_admin\":false,\"can_create_resources\":false,\"id\":0}}}\n");
  // Success moves the session to a fresh id and deletes the pending row. The stored JSON marks the
  // second step as passed with the pending user cleared, and exactly one login is logged.
  std::string bound = CookieID(good);
  ASSERT_EQ(bound.size(), 32u);
  EXPECT_NE(bound, pending);
  EXPECT_FALSE(RowExists(pending));
  auto json = *db::Get<std::string>("SELECT json FROM session WHERE id = ?", bound);
  EXPECT_EQ(json, R"({"GoogleAuthenticator":true,"pending_two_factor_user":""})");
  EXPECT_EQ(Body(Call(p, "GET", "/api/v1/auth/session", bound)).at("data").at("user").at("username"), "tess");
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM logs_login WHERE username = 'tess'"), 1);
}

// After kSecondStepAttempts wrong codes the pending username is cleared on the last try. The
// session row stays, but the right code then gets unauthorized.
TEST_F(LoginRoutesTest, FiveWrongCodesDropThePendingLogin) {
  Panel p(Opts());
  // An account no other test signs in to: a code accepted once for an account
  // is spent for the rest of the process.
  std::string pending = CookieID(LoginAs(p, "tina", "tina-pw"));
  ASSERT_EQ(pending.size(), 32u);
  for (int i = 1; i <= apiv1::kSecondStepAttempts; i++) {
    // Always a code different from the current one.
    auto r = Verify(p, "tina", "000000" == Oath(base::UnixNow()) ? "111111" : "000000", pending);
    EXPECT_EQ(ErrorCode(r), "invalid_two_factor_code") << i;
    EXPECT_EQ(Pending(pending), i < apiv1::kSecondStepAttempts ? "tina" : "") << i;
  }
  // Even the right code is no longer enough: the password is asked again.
  EXPECT_EQ(ErrorCode(Verify(p, "tina", Oath(base::UnixNow()), pending)), "unauthorized");
  // Logging in again with the old cookie still issues a new id, and the second step works there.
  auto again = LoginAs(p, "tina", "tina-pw", pending);
  std::string fresh = CookieID(again);
  ASSERT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, pending);
  EXPECT_EQ(Verify(p, "tina", Oath(base::UnixNow()), fresh).status, 200);
}

// A limit of two takes per key, a 60-second lifetime and room for two keys. Forgetting "a" lets it
// start over at 1005. At 1010 "c" pushes out "b", the oldest (1000). At 1071 the entry for "c",
// made at 1010, is 61 seconds old and starts over.
TEST(SecondStepLimiter, CountsPerSessionAndForgets) {
  int64_t now = 1000;
  apiv1::SecondStepLimiter l([&] { return now; }, 2, 60, 2);
  EXPECT_TRUE(l.Take("a"));
  EXPECT_TRUE(l.Take("a"));
  EXPECT_FALSE(l.Take("a"));
  EXPECT_TRUE(l.Take("b"));
  l.Forget("a");
  now += 5;
  EXPECT_TRUE(l.Take("a"));
  EXPECT_EQ(l.Taken("a"), 1);
  // Full: a new session pushes out the oldest entry.
  now += 5;
  EXPECT_TRUE(l.Take("c"));
  EXPECT_EQ(l.Taken("b"), 0);
  EXPECT_EQ(l.Taken("a"), 1);
  // An entry older than its lifetime starts again.
  EXPECT_TRUE(l.Take("c"));
  EXPECT_FALSE(l.Take("c"));
  now += 61;
  EXPECT_TRUE(l.Take("c"));
}

// Reporting needs a session. The logged line flattens newlines and tabs in the message to spaces,
// re-serializes the payload with sorted keys and '<' '>' escaped, and contains no raw newline. A
// 70000-character body and a non-object body are both rejected as invalid_json.
TEST_F(LoginRoutesTest, ClientErrorReport) {
  Panel p(Opts());
  auto json = [](const std::string& body) {
    return std::vector<std::string>{"-H", "Content-Type: application/json", "--data-binary", body};
  };
  EXPECT_EQ(ErrorCode(Call(p, "POST", "/api/v1/client-error", "", json("{}"))), "unauthorized");
  std::string id = CookieID(LoginAs(p, "alice", "alice-pw"));
  ASSERT_EQ(id.size(), 32u);

  // Capture is turned on only around the one request and the collection of its lines.
  base::CaptureLog(true);
  auto r = Call(p, "POST", "/api/v1/client-error", id,
                json(R"({"message":"boom\nat <App>\t\"x\"","url":"/vms","z":{"b":1,"a":2},"source":"window"})"));
  std::vector<std::string> lines;
  for (auto& l : base::CapturedLog())
    if (l.find("[CLIENT ERROR]") != std::string::npos) lines.push_back(l);
  base::CaptureLog(false);
  EXPECT_EQ(r.status, 204);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("[CLIENT ERROR] user=alice level=error source=window url=/vms time="), std::string::npos) << line;
  EXPECT_NE(line.find(R"( message="boom at <App> \"x\"" payload={"message":"boom\nat \u003cApp\u003e\t\"x\"",)"
                      R"("source":"window","url":"/vms","z":{"a":2,"b":1}})"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);

  std::string big = R"({"message":")" + std::string(70000, 'x') + "\"}";
  auto too_big = Call(p, "POST", "/api/v1/client-error", id, json(big));
  EXPECT_EQ(too_big.body, "{\"error\":{\"code\":\"invalid_json\",\"message\":\"Failed to parse body\"}}\n");
  EXPECT_EQ(ErrorCode(Call(p, "POST", "/api/v1/client-error", id, json("[1]"))), "invalid_json");
}

}  // namespace
}  // namespace router
