/*
 * Drives Login and TwoFactor against a real installed SQLite database built once per binary, with
 * panel, VM and two-factor accounts inserted in SetUpTestSuite. Every test takes fresh client
 * addresses from Addr(), because the login-attempt tracker and the second-factor limiter are
 * process-wide. The cases check results, error sentinels and messages, logs_login rows and tracker
 * state. Codes come from the external oathtool command, so the two-factor tests need it installed
 * and run against the current time.
 */
#include "panel/services/authops/login.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/authops/captcha.h"
#include "panel/services/authops/second_factor.h"
#include "panel/services/authops/tracker.h"
#include "panel/services/dbupdate/testutil.h"
#include "panel/services/secrets.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace authops {
namespace {

// The authenticator secret stored in ga_secret for the twofa accounts and given to oathtool, so
// the test and Login derive codes from the same text.
constexpr const char* kSecret = "JBFHX9CSUMMI2IFV";

// Stored form for most accounts: hex SHA-256, which does not start with "$argon2" and so is
// checked without taking a password-gate slot.
std::string Sha(std::string_view pw) { return base::HexEncode(crypto::Sha256(pw)); }

// Reads the current TOTP code from oathtool's output and trims the trailing newline; if popen
// fails the result is an empty string, and a non-zero exit fails the test.
std::string CurrentCode(const std::string& secret) {
  std::string out;
  FILE* p = popen(("oathtool --totp -b " + secret).c_str(), "r");
  char buf[64];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) {
    EXPECT_EQ(pclose(p), 0);
  }
  return base::Trim(out);
}

// One installed database for the whole binary: the real schema, first start
// included, with the accounts below.
class LoginTest : public ::testing::Test {
 protected:
  // Runs the installer first so the schema and first-start steps are real, then points config at
  // the installed file and connects before any rows are inserted.
  static void SetUpTestSuite() {
    install_ = new dbupdate::testing::Install();
    auto outcome = install_->Run();
    ASSERT_TRUE(outcome.status) << outcome.status.error().message();
    config::SetPath(install_->config);
    ASSERT_TRUE(db::Connect("sqlite", install_->db));
    // Defaults give an active user with no reason, no create right and a NULL two_factor column;
    // ASSERT inside the lambda only leaves the lambda, so a failed insert does not stop the setup.
    auto user = [](const char* name, const char* level, const std::string& pw, int can_create = 0,
                   const char* status = "active", const char* reason = "", std::optional<std::string> tf = {}) {
      auto r = db::Exec(
          "INSERT INTO users (username, password, level, login_status, suspended_reason, can_create_resources, "
          "two_factor) VALUES (?, ?, ?, ?, ?, ?, ?)",
          name, pw, level, status, reason, can_create, tf);
      ASSERT_TRUE(r) << r.error().message();
    };
    user("alice", "admin", Sha("pw-alice"));
    user("rita", "reseller", Sha("pw-rita"), 1);
    user("ursula", "user", Sha("pw-ursula"));
    user("sus", "user", Sha("pw-sus"), 0, "suspended", "unpaid invoice");
    // The guessing and replay tests get their own accounts because the limiter and spent codes are
    // kept per username, and they would otherwise break the twofa cases in SecondFactor.
    user("twofa", "user", Sha("pw-twofa"), 0, "active", "",
         R"({"ga":"1","ga_secret":")" + std::string(kSecret) + "\"}");
    for (const char* name : {"twofa-guess", "twofa-replay"})
      user(name, "user", Sha("pw-twofa"), 0, "active", "", R"({"ga":"1","ga_secret":")" + std::string(kSecret) + "\"}");
    // Flag "0": Login succeeds outright, while TwoFactor sees a decoded setting that is off and
    // answers ErrInvalidTwoFactorConfig.
    user("twofa-off", "user", Sha("pw-twofa-off"), 0, "active", "", R"({"ga":"0","ga_secret":"JBSWY3DPEHPK3PXP"})");
    // A number instead of text makes ReadTwoFactor reject the whole object.
    user("twofa-num", "user", Sha("pw-twofa-num"), 0, "active", "", R"({"ga":1,"ga_secret":"JBSWY3DPEHPK3PXP"})");
    user("twofa-nosecret", "user", Sha("pw-nosecret"), 0, "active", "", R"({"ga":"1"})");
    // Empty text is treated like NULL: plain login, and ErrTwoFactorNotEnabled at the second step.
    user("twofa-empty", "user", Sha("pw-empty"), 0, "active", "", "");
    // The one Argon2id account, so at least one case passes through PasswordCheckSlot.
    user("argon", "user", services::HashPassword("pw-argon"));
    // Paired with the VM "both" below: the panel password works, and the VM's password is refused.
    user("both", "user", Sha("pw-both-user"));
    // All VM accounts belong to ursula; an empty login_status leaves them unsuspended.
    auto vm = [](const char* name, const std::string& pw, const char* status = "", const char* reason = "") {
      auto r =
          db::Exec("INSERT INTO vm (username, owner, password, login_status, suspended_reason) VALUES (?, ?, ?, ?, ?)",
                   name, "ursula", pw, status, reason);
      ASSERT_TRUE(r) << r.error().message();
    };
    vm("web1", Sha("pw-web1"));
    vm("vmsus", Sha("pw-vmsus"), "suspended", "abuse report");
    vm("both", Sha("pw-both-vm"));
  }

  // Compared before and after each call to show that a login wrote exactly one row, or none.
  static int64_t LoginRows(const std::string& username) {
    return db::Get<int64_t>("SELECT COUNT(*) FROM logs_login WHERE username = ?", username).value();
  }

  // A fresh client address per test, so the shared tracker never carries
  // one test's failures into another.
  std::string Addr() { return "198.51.100." + std::to_string(++next_addr_); }

  static dbupdate::testing::Install* install_;
  // Static, so addresses stay unique across every test in the binary, not just within one fixture
  // instance.
  static int next_addr_;
};
dbupdate::testing::Install* LoginTest::install_ = nullptr;
int LoginTest::next_addr_ = 0;

TEST_F(LoginTest, PanelAndVMAccounts) {
  struct Case {
    const char* user;
    const char* password;
    bool success;
    const char* level;
    bool can_create;
    const base::Sentinel* error;
    const char* message;
  };
  const Case cases[] = {
      {"alice", "pw-alice", true, "admin", true, nullptr, ""},
      {"rita", "pw-rita", true, "reseller", true, nullptr, ""},
      {"ursula", "pw-ursula", true, "user", false, nullptr, ""},
      {"argon", "pw-argon", true, "user", false, nullptr, ""},
      {"web1", "pw-web1", true, "vm", false, nullptr, ""},
      {"twofa-off", "pw-twofa-off", true, "user", false, nullptr, ""},
      {"twofa-num", "pw-twofa-num", true, "user", false, nullptr, ""},
      {"twofa-empty", "pw-empty", true, "user", false, nullptr, ""},
      {"both", "pw-both-user", true, "user", false, nullptr, ""},
      // A name in both tables is always the panel account.
      {"both", "pw-both-vm", false, "", false, &ErrInvalidCredentials, "Invalid username or password"},
      {"alice", "wrong", false, "", false, &ErrInvalidCredentials, "Invalid username or password"},
      {"argon", "wrong", false, "", false, &ErrInvalidCredentials, "Invalid username or password"},
      {"nobody", "pw", false, "", false, &ErrInvalidCredentials, "Invalid username or password"},
      {"web1", "wrong", false, "", false, &ErrInvalidCredentials, "Invalid username or password"},
      {"sus", "wrong", false, "", false, &ErrInvalidCredentials, "Invalid username or password"},
      {"sus", "pw-sus", false, "", false, &ErrAccountSuspended, "Account is suspended: unpaid invoice"},
      {"vmsus", "pw-vmsus", false, "", false, &ErrAccountSuspended, "Account is suspended: abuse report"},
      {"", "pw", false, "", false, &ErrCredentialsRequired, "Username and password are required"},
      {"alice", "", false, "", false, &ErrCredentialsRequired, "Username and password are required"},
  };
  // Each case gets a new address, so earlier wrong passwords never make a later case need a
  // captcha.
  for (const auto& c : cases) {
    const std::string addr = Addr();
    const int64_t rows = LoginRows(c.user);
    auto st = Login(c.user, c.password, "", "", addr);
    const std::string label = std::string(c.user) + "/" + c.password;
    EXPECT_EQ(bool(st), c.success) << label;
    if (c.success) {
      EXPECT_EQ(st->TwoFactorMethod, "") << label;
      EXPECT_EQ(st->Username, c.user) << label;
      EXPECT_EQ(st->Level, c.level) << label;
      EXPECT_EQ(st->CanCreate, c.can_create) << label;
      EXPECT_EQ(LoginRows(c.user), rows + 1) << label;
      // Newest row first, so row 0 is the one this login wrote.
      auto row = db::Query("SELECT level, ip_address, hostname FROM logs_login WHERE username = ? ORDER BY id DESC",
                           std::string(c.user));
      ASSERT_TRUE(row && !row->rows.empty());
      EXPECT_EQ(row->rows[0][0].Text(), c.level);
      EXPECT_EQ(row->rows[0][1].Text(), addr);
      EXPECT_EQ(row->rows[0][2].Text(), "");
    } else {
      ASSERT_FALSE(st) << label;
      EXPECT_TRUE(base::Is(st.error(), *c.error)) << label << ": " << st.error().message();
      EXPECT_EQ(st.error().message(), c.message) << label;
      EXPECT_EQ(LoginRows(c.user), rows) << label;
    }
  }
}

// The tracker's threshold here is two failures from one address.
TEST_F(LoginTest, TwoWrongPasswordsFromOneAddressBringTheCaptcha) {
  const std::string addr = Addr(), other = Addr();
  auto st1 = Login("alice", "wrong", "", "", addr);
  EXPECT_TRUE(base::Is(st1.error(), ErrInvalidCredentials));
  EXPECT_FALSE(base::Is(st1.error(), ErrCaptchaNext));
  // An unknown user name counts like a wrong password.
  auto st2 = Login("nobody", "wrong", "", "", addr);
  EXPECT_TRUE(base::Is(st2.error(), ErrInvalidCredentials));
  EXPECT_TRUE(base::Is(st2.error(), ErrCaptchaNext));

  // Now even the right password needs the captcha, and is not checked without it.
  auto st3 = Login("alice", "pw-alice", "", "", addr);
  EXPECT_TRUE(base::Is(st3.error(), ErrCaptchaRequired));
  EXPECT_TRUE(base::Is(st3.error(), ErrCaptchaNext));
  EXPECT_EQ(st3.error().message(), "Captcha is required");
  EXPECT_TRUE(GetLoginAttemptTracker().IsCaptchaRequired(addr));

  // A wrong answer uses the captcha up; the right answer to it then fails too.
  auto id = GetCaptchas().New().value();
  const std::string digits = *GetCaptchas().Digits(id);
  // Picks an answer that is sure to differ from the real digits.
  auto st4 = Login("alice", "pw-alice", id, digits == "000000" ? "111111" : "000000", addr);
  EXPECT_TRUE(base::Is(st4.error(), ErrInvalidCaptcha));
  EXPECT_TRUE(base::Is(st4.error(), ErrCaptchaNext));
  auto st5 = Login("alice", "pw-alice", id, digits, addr);
  // A captcha id works for one answer only, right or wrong.
  EXPECT_TRUE(base::Is(st5.error(), ErrInvalidCaptcha)) << "a used captcha id";

  // The other address is not affected.
  auto st6 = Login("alice", "pw-alice", "", "", other);
  EXPECT_TRUE(st6);

  // A right captcha and a wrong password: still a counted failure.
  id = GetCaptchas().New().value();
  // A right captcha still counts a wrong password, and the captcha stays required.
  auto st7 = Login("alice", "wrong", id, *GetCaptchas().Digits(id), addr);
  EXPECT_TRUE(base::Is(st7.error(), ErrInvalidCredentials));
  EXPECT_TRUE(base::Is(st7.error(), ErrCaptchaNext));

  // A right captcha and the right password log in and clear the address.
  id = GetCaptchas().New().value();
  auto st8 = Login("alice", "pw-alice", id, *GetCaptchas().Digits(id), addr);
  EXPECT_TRUE(st8) << st8.error().message();
  EXPECT_FALSE(GetLoginAttemptTracker().IsCaptchaRequired(addr));
  auto st9 = Login("alice", "pw-alice", "", "", addr);
  EXPECT_TRUE(st9);
}

// A suspended account with the right password neither resets the address nor counts against it, so
// one failure before and one after still reach the threshold.
TEST_F(LoginTest, SuspendedAccountLeavesTheTrackerAlone) {
  const std::string addr = Addr();
  Login("alice", "wrong", "", "", addr);
  auto st = Login("sus", "pw-sus", "", "", addr);
  EXPECT_TRUE(base::Is(st.error(), ErrAccountSuspended));
  Login("alice", "wrong", "", "", addr);
  EXPECT_TRUE(GetLoginAttemptTracker().IsCaptchaRequired(addr)) << "the suspended login neither reset nor counted";
}

// One failure before the password step makes the next failure cross the threshold, which shows the
// proven password did not reset the address.
TEST_F(LoginTest, SecondFactor) {
  const std::string addr = Addr();
  const int64_t rows = LoginRows("twofa");
  Login("alice", "wrong", "", "", addr);
  auto st = Login("twofa", "pw-twofa", "", "", addr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Username, "twofa");
  EXPECT_EQ(st->TwoFactorMethod, "GoogleAuthenticator");
  EXPECT_EQ(st->Level, "") << "nothing to bind a session to before the second step";
  EXPECT_EQ(LoginRows("twofa"), rows) << "nothing logged before the second step";
  auto stw = Login("alice", "wrong", "", "", addr);
  EXPECT_TRUE(!stw && base::Is(stw.error(), ErrCaptchaNext))
      << "a proven password leaves the address's failures until the code is right";

  // The enabled flag alone is enough to ask; the second step then finds no secret.
  auto stn = Login("twofa-nosecret", "pw-nosecret", "", "", Addr());
  EXPECT_TRUE(stn && stn->TwoFactorMethod == kTwoFactorMethod);

  struct Case {
    const char* user;
    std::string code;
    const base::Sentinel* error;
  };
  // Computed once and used in every case; the final right code for twofa needs the table's two
  // counted failures for twofa to stay under the free tries, or it would get ErrTooManyCodes.
  const std::string code = CurrentCode(kSecret);
  std::string wrong = code;
  // Changes the last digit by one, with 9 wrapping to 0, so the wrong code always differs from the
  // real one.
  wrong[5] = wrong[5] == '9' ? '0' : char(wrong[5] + 1);
  const Case cases[] = {
      {"twofa", wrong, &ErrInvalidVerificationCode},
      {"twofa", " " + code, &ErrInvalidVerificationCode},
      {"twofa", "", &ErrCredentialsRequired},
      {"", code, &ErrCredentialsRequired},
      {"nobody", code, &ErrUserNotFound},
      {"alice", code, &ErrTwoFactorNotEnabled},
      {"twofa-empty", code, &ErrTwoFactorNotEnabled},
      {"twofa-off", code, &ErrInvalidTwoFactorConfig},
      {"twofa-num", code, &ErrInvalidTwoFactorConfig},
      {"twofa-nosecret", code, &ErrInvalidTwoFactorConfig},
      {"twofa", code, nullptr},
  };
  for (const auto& c : cases) {
    auto st2 = TwoFactor(c.user, c.code, addr);
    if (!c.error) {
      ASSERT_TRUE(st2) << st2.error().message();
      EXPECT_EQ(st2->TwoFactorMethod, "");
      EXPECT_EQ(st2->Username, "twofa");
      EXPECT_EQ(st2->Level, "user");
      EXPECT_EQ(LoginRows("twofa"), rows + 1);
      EXPECT_FALSE(GetLoginAttemptTracker().IsCaptchaRequired(addr)) << "the right code clears the address";
    } else {
      ASSERT_FALSE(st2) << c.user << " " << c.code;
      EXPECT_TRUE(base::Is(st2.error(), *c.error)) << c.user << " " << c.code << ": " << st2.error().message();
      // These errors are bare sentinels, with no detail added to the message.
      EXPECT_EQ(st2.error().message(), c.error->text);
    }
  }
}

// Each guess follows a fresh password step from a new address, so only a per-username limit can
// stop it.
TEST_F(LoginTest, GuessedCodesAreLimitedAcrossLoginsAndAddresses) {
  const std::string code = CurrentCode(kSecret);
  std::string wrong = code;
  wrong[0] = wrong[0] == '9' ? '0' : char(wrong[0] + 1);
  // Every guess comes with a fresh password step, and from a new address.
  // The free tries, and one more that brings the first wait.
  for (int i = 0; i <= kFreeCodeFailures; ++i) {
    const std::string addr = Addr();
    auto st = Login("twofa-guess", "pw-twofa", "", "", addr);
    ASSERT_TRUE(st && st->TwoFactorMethod == kTwoFactorMethod) << (st ? "" : st.error().message());
    auto st2 = TwoFactor("twofa-guess", wrong, addr);
    ASSERT_FALSE(st2) << i;
    EXPECT_TRUE(base::Is(st2.error(), ErrInvalidVerificationCode)) << i << ": " << st2.error().message();
  }
  // A new address and the right code are still refused once the username is throttled.
  auto st = TwoFactor("twofa-guess", code, Addr());
  ASSERT_FALSE(st) << "even the right code waits once the account has had its tries";
  EXPECT_EQ(st.error().message(), ErrTooManyCodes.text);
}

// Reuse from another address gets ErrInvalidVerificationCode, not a throttle error: the step was
// already accepted once.
TEST_F(LoginTest, AnAcceptedCodeIsSpent) {
  const std::string code = CurrentCode(kSecret), addr = Addr();
  ASSERT_TRUE(TwoFactor("twofa-replay", code, addr));
  auto st = TwoFactor("twofa-replay", code, Addr());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidVerificationCode)) << st.error().message();
}

// Renaming the table makes the lookup fail with an error other than "no such row".
TEST_F(LoginTest, DatabaseFailureIsNotACountedFailure) {
  const std::string addr = Addr();
  ASSERT_TRUE(db::Exec("ALTER TABLE users RENAME TO users_away"));
  auto st = Login("alice", "pw-alice", "", "", addr);
  auto st2 = Login("alice", "pw-alice", "", "", addr);
  // Restored before the assertions, so a failing ASSERT cannot leave the table renamed for later
  // tests.
  ASSERT_TRUE(db::Exec("ALTER TABLE users_away RENAME TO users"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrDatabase));
  EXPECT_TRUE(st.error().message().starts_with("Database error: ")) << st.error().message();
  // Two failed attempts from one address, and still no captcha: database errors are not counted.
  EXPECT_FALSE(GetLoginAttemptTracker().IsCaptchaRequired(addr));
}

}  // namespace
}  // namespace authops
