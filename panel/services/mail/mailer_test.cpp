/*
 * Tests BuildText on its own and Mailer against a real SMTP server run by mailtest::SMTPServer.
 * Each fixture test gets a temporary directory holding a config file and a SQLite database with a
 * mail_sent table, and the log is captured so tests can check exactly which lines were written.
 * Configure rewrites the config and reloads it before each Send or Start, because the mailer reads
 * its settings per message. The tests cover the exact wire text and command order, plain, STARTTLS
 * and implicit TLS sessions, authentication, failures that name their step, and the worker's
 * queueing, pacing, counting and stopping.
 */
#include "panel/services/mail/mailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "panel/db/db.h"
#include "panel/services/mail/mailtest/smtpd.h"
#include "panel/services/secrets.h"
#include "pkg/base/log.h"

namespace mail {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The key used both to encrypt stored passwords in the tests and as encryption_key in the config,
// so Send can decrypt them.
constexpr const char* kKey = "test-encryption-key";

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/moxel-mail-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config::SetPath(dir_ + "/config.ini");
    ASSERT_TRUE(db::Connect("sqlite", dir_ + "/panel.db"));
    // RecordInTable inserts here, so tests that run the worker need this table.
    ASSERT_TRUE(db::Exec("CREATE TABLE mail_sent (id INTEGER PRIMARY KEY AUTOINCREMENT, sent_at INTEGER NOT NULL)"));
    base::CaptureLog(true);
  }
  void TearDown() override {
    base::CaptureLog(false);
    // Clears the shared configuration so the next test does not see this test's settings.
    config::Shared().Clear();
    fs::remove_all(dir_);
  }

  // A configuration pointing at the server, plus the given lines.
  void Configure(const mailtest::SMTPServer& srv, bool tls, const std::string& extra = "") {
    Configure(srv.Addr(), srv.Port(), tls, extra);
  }
  void Configure(const std::string& host, int port, bool tls, const std::string& extra = "") {
    // The file is truncated each time, so only these lines and extra count. With smtp_tls = 1 the
    // client uses implicit TLS; with 0 it stays plain or upgrades with STARTTLS when offered.
    std::ofstream(dir_ + "/config.ini", std::ios::trunc)
        << "encryption_key = " << kKey << "\nsmtp_host = " << host << "\nsmtp_port = " << port
        << "\nsmtp_from = panel@example.test\nsmtp_tls = " << (tls ? "1" : "0") << "\n"
        << extra;
    config::Shared().Clear();
    ASSERT_TRUE(config::Reload());
  }

  int64_t SentRows() { return *db::Get<int64_t>("SELECT COUNT(*) FROM mail_sent"); }
  // The server has a message before the worker has its answer and counts
  // it; a stop in between abandons that send. Waits for the count.
  bool WaitSentRows(int64_t n) {
    // This polls every 20 ms for up to 60 s and returns false if the count is not reached.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (SentRows() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static Options TestOptions(const mailtest::SMTPServer& srv) {
    Options o;
    o.ca_file = srv.CaFile();
    // The connect limit covers the greeting, STARTTLS and AUTH too; both
    // leave room for a loaded machine (no test here waits them out).
    o.connect_timeout = std::chrono::seconds(30);
    o.exchange_timeout = std::chrono::seconds(60);
    return o;
  }

  std::string dir_;
};

// auth is "user:password" as the server should accept it. With auth_require_tls set, a plain
// server does not offer AUTH, as the AuthFailures case shows.
mailtest::ServerOptions Server(std::string mode, std::string auth = "", bool auth_require_tls = false,
                               std::string addr = "127.0.0.1") {
  mailtest::ServerOptions o;
  o.mode = std::move(mode);
  o.auth = std::move(auth);
  o.auth_require_tls = auth_require_tls;
  o.addr = std::move(addr);
  return o;
}

Message Msg(std::vector<std::string> to, std::string subject = "Disk alert", std::string body = "all well\n") {
  return Message{std::move(to), std::move(subject), std::move(body)};
}

TEST(BuildTextTest, HeaderBlockThenBodyWithCRLF) {
  auto text = BuildText("panel@example.test", Msg({"a@example.test", "b@example.test"}, "Grüße [alert]",
                                                  "line one\nline two\r\n\n.dot\nend"));
  ASSERT_TRUE(text) << text.error().message();
  // The expected text shows what BuildText does: the bare LF becomes CR LF, the existing CR LF
  // stays, ".dot" is not dot-stuffed here, no CR LF is added after "end", and the UTF-8 subject
  // passes through unencoded.
  EXPECT_EQ(*text,
            "From: panel@example.test\r\n"
            "To: a@example.test, b@example.test\r\n"
            "Subject: Grüße [alert]\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "line one\r\nline two\r\n\r\n.dot\r\nend");
}

TEST(BuildTextTest, LineBreakInAnyHeaderValueIsRefused) {
  struct Case {
    const char* name;
    std::string from;
    Message msg;
  };
  const Case cases[] = {
      {"subject LF", "p@x.test", Msg({"a@x.test"}, "hi\nBcc: victim@x.test")},
      {"subject CR", "p@x.test", Msg({"a@x.test"}, "hi\rBcc: victim@x.test")},
      {"recipient", "p@x.test", Msg({"a@x.test", "b@x.test\r\nBcc: victim@x.test"})},
      {"sender", "p@x.test\r\nReply-To: evil@x.test", Msg({"a@x.test"})},
  };
  for (const auto& c : cases) {
    auto text = BuildText(c.from, c.msg);
    ASSERT_FALSE(text) << c.name;
    // base::Is still matches after BuildText wraps the error with the field name.
    EXPECT_TRUE(base::Is(text.error(), ErrLineBreak)) << c.name;
  }
}

TEST_F(MailTest, PlainSessionDeliversExactTextWithDotStuffing) {
  mailtest::SMTPServer srv;
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  Configure(srv, /*tls=*/false);
  Mailer m(TestOptions(srv));
  // Lines that end or confuse the data phase unless the dots are doubled.
  std::string body = "first\n.\n..\n.hidden\n. \nlast line";
  ASSERT_TRUE(m.Send(Msg({"a@example.test", "b@example.test"}, "Two", body)));

  ASSERT_TRUE(srv.WaitMessages(1));
  auto got = srv.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mail_from, "panel@example.test");
  EXPECT_THAT(got[0].rcpt_tos, ElementsAre("a@example.test", "b@example.test"));
  // The body arrives unchanged, so every dot line survived the data phase, and the last line now
  // ends in CR LF although the body did not.
  EXPECT_EQ(got[0].content,
            "From: panel@example.test\r\nTo: a@example.test, b@example.test\r\nSubject: Two\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "first\r\n.\r\n..\r\n.hidden\r\n. \r\nlast line\r\n");
  EXPECT_FALSE(got[0].tls);
  // There is no STARTTLS, because a plain server offers none, and no AUTH, because no smtp_user is
  // set.
  EXPECT_THAT(srv.Commands(), ElementsAre("EHLO localhost", "MAIL FROM:<panel@example.test>",
                                          "RCPT TO:<a@example.test>", "RCPT TO:<b@example.test>", "DATA", "QUIT"));
  EXPECT_EQ(SentRows(), 0) << "Send on its own is not counted";
}

TEST_F(MailTest, StartTLSWhenOfferedThenAuthPlain) {
  mailtest::SMTPServer srv(Server("starttls", "mailer:s3cret", true));
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  // The stored form made here must be decrypted by Send before AUTH PLAIN can succeed.
  auto stored = services::Encrypt("s3cret", kKey);
  ASSERT_TRUE(stored);
  Configure(srv, false, "smtp_user = mailer\nsmtp_pass = " + *stored + "\n");
  Mailer m(TestOptions(srv));
  ASSERT_TRUE(m.Send(Msg({"a@example.test"}))) << "";

  ASSERT_TRUE(srv.WaitMessages(1));
  auto got = srv.Messages();
  EXPECT_TRUE(got[0].tls);
  EXPECT_TRUE(got[0].authenticated);
  // The second EHLO after STARTTLS, and AUTH only after it, show that the credentials travel over
  // TLS.
  EXPECT_THAT(srv.Commands(),
              ElementsAre("EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH PLAIN",
                          "MAIL FROM:<panel@example.test>", "RCPT TO:<a@example.test>", "DATA", "QUIT"));
}

TEST_F(MailTest, StartTLSCertificateIsChecked) {
  mailtest::SMTPServer srv(Server("starttls"));
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  Configure(srv, false);
  Options o = TestOptions(srv);
  o.ca_file = "";  // the test root is not among the system's
  Mailer m(o);
  // The handshake fails against the system roots, so the failure comes before any MAIL command.
  auto st = m.Send(Msg({"a@example.test"}));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("SMTP STARTTLS failed: "));
  EXPECT_THAT(srv.Messages(), IsEmpty());
}

TEST_F(MailTest, ImplicitTLSWithStoredPassword) {
  // A password with a space and a colon checks that the decrypted value reaches AUTH PLAIN intact.
  mailtest::SMTPServer srv(Server("tls", "mailer:pa ss:word"));
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  auto stored = services::Encrypt("pa ss:word", kKey);
  ASSERT_TRUE(stored);
  Configure(srv, true, "smtp_user = mailer\nsmtp_pass = " + *stored + "\n");
  Mailer m(TestOptions(srv));
  auto st = m.Send(Msg({"a@example.test"}));
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(srv.WaitMessages(1));
  EXPECT_TRUE(srv.Messages()[0].tls);
  EXPECT_TRUE(srv.Messages()[0].authenticated);
  // No STARTTLS appears, because the connection is TLS from the start.
  EXPECT_THAT(srv.Commands(), ElementsAre("EHLO localhost", "AUTH PLAIN", "MAIL FROM:<panel@example.test>",
                                          "RCPT TO:<a@example.test>", "DATA", "QUIT"));
}

TEST_F(MailTest, PasswordWithoutPrefixIsUsedAsWritten) {
  mailtest::SMTPServer srv(Server("tls", "mailer:AESGCMplain"));
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  Configure(srv, true, "smtp_user = mailer\nsmtp_pass = AESGCMplain\n");
  Mailer m(TestOptions(srv));
  auto st = m.Send(Msg({"a@example.test"}));
  ASSERT_TRUE(st) << st.error().message();
  // A value without the stored-secret prefix is sent as written, and no decryption is attempted or
  // logged.
  EXPECT_THAT(base::CapturedLog(), Not(Contains(HasSubstr("Decrypt"))));
}

TEST_F(MailTest, NoAuthWithoutUserInEitherMode) {
  for (bool tls : {false, true}) {
    mailtest::SMTPServer srv(Server(tls ? "tls" : "starttls", "mailer:pw"));
    ASSERT_TRUE(srv.Ok()) << srv.Error();
    // A password without a user must not start AUTH, and the server still accepts the message
    // unauthenticated.
    Configure(srv, tls, "smtp_pass = pw\n");
    Mailer m(TestOptions(srv));
    auto st = m.Send(Msg({"a@example.test"}));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_THAT(srv.Commands(), Not(Contains(StartsWith("AUTH")))) << "tls=" << tls;
    ASSERT_TRUE(srv.WaitMessages(1));
    EXPECT_FALSE(srv.Messages()[0].authenticated);
  }
}

TEST_F(MailTest, AuthFailures) {
  struct Case {
    const char* name;
    mailtest::ServerOptions server;
    std::string user_pass;
    std::string want;
  };
  // A loopback address that is not one of the names the client treats as
  // this machine, so credentials must not cross it in the clear.
  const Case cases[] = {
      {"wrong password", Server("plain", "mailer:right"), "mailer:wrong", "SMTP auth failed: 535 "},
      {"server offers no AUTH", Server("plain", "mailer:pw", true), "mailer:pw",
       "SMTP auth failed: server doesn't support AUTH"},
      {"clear text to another host", Server("plain", "mailer:pw", false, "127.0.0.2"), "mailer:pw",
       "SMTP auth failed: unencrypted connection"},
  };
  for (const auto& c : cases) {
    mailtest::SMTPServer srv(c.server);
    ASSERT_TRUE(srv.Ok()) << srv.Error();
    auto colon = c.user_pass.find(':');
    Configure(srv.Addr(), srv.Port(), false,
              "smtp_user = " + c.user_pass.substr(0, colon) + "\nsmtp_pass = " + c.user_pass.substr(colon + 1) + "\n");
    Mailer m(TestOptions(srv));
    auto st = m.Send(Msg({"a@example.test"}));
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), StartsWith(c.want)) << c.name;
    // Each failure must stop the session before MAIL, so no message is attempted.
    EXPECT_THAT(srv.Commands(), Not(Contains(StartsWith("MAIL")))) << c.name;
    EXPECT_THAT(srv.Messages(), IsEmpty()) << c.name;
  }
}

TEST_F(MailTest, RefusedRecipientEndsTheSendAndNothingIsDelivered) {
  mailtest::SMTPServer srv(Server("tls"));
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  Configure(srv, true);
  Mailer m(TestOptions(srv));
  auto st = m.Send(Msg({"a@example.test", "refuse-me@example.test", "c@example.test"}));
  ASSERT_FALSE(st);
  // The error names the refused address and keeps the server's reply.
  EXPECT_EQ(st.error().message(), "SMTP RCPT failed for refuse-me@example.test: 550 5.1.1 mailbox unavailable");
  auto cmds = srv.Commands();
  EXPECT_THAT(cmds, Contains("RCPT TO:<a@example.test>"));
  // The session ends at the first refused recipient: c is never offered and DATA never starts, so
  // a is not delivered either.
  EXPECT_THAT(cmds, Not(Contains("RCPT TO:<c@example.test>")));
  EXPECT_THAT(cmds, Not(Contains("DATA")));
  EXPECT_THAT(srv.Messages(), IsEmpty());
}

TEST_F(MailTest, TransportFailuresNameTheStep) {
  mailtest::SMTPServer starttls(Server("starttls"));
  ASSERT_TRUE(starttls.Ok()) << starttls.Error();
  mailtest::SMTPServer tls(Server("tls"));
  ASSERT_TRUE(tls.Ok()) << tls.Error();
  struct Case {
    const char* name;
    const mailtest::SMTPServer& srv;
    bool tls;
    std::string ca;  // "-": the server's own root
    std::string want;
  };
  const Case cases[] = {
      // Implicit TLS to a server that expects STARTTLS.
      {"implicit TLS to a plain server", starttls, true, "-", "TLS dial failed: "},
      // The server's certificate must chain to a trusted root.
      {"untrusted certificate", tls, true, "", "TLS dial failed: "},
  };
  for (const auto& c : cases) {
    Configure(c.srv, c.tls);
    Options o = TestOptions(c.srv);
    // For "-" the server's own root stays in ca_file. Otherwise the given value, empty here, makes
    // the client use the system roots.
    if (c.ca != "-") o.ca_file = c.ca;
    Mailer m(o);
    auto st = m.Send(Msg({"a@example.test"}));
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), StartsWith(c.want)) << c.name;
  }
  EXPECT_THAT(tls.Messages(), IsEmpty());
  EXPECT_THAT(starttls.Messages(), IsEmpty());
}

TEST_F(MailTest, SendChecksBeforeConnecting) {
  mailtest::SMTPServer srv;
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  Configure(srv, false);
  Mailer m(TestOptions(srv));
  // The subject is refused before a connection is opened, so the server sees no command at all.
  auto st = m.Send(Msg({"a@example.test"}, "x\r\nBcc: victim@example.test"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrLineBreak));
  EXPECT_THAT(srv.Commands(), IsEmpty());

  // An empty smtp_host fails with ErrNoHost even though the port is valid.
  Configure("", srv.Port(), false);
  st = m.Send(Msg({"a@example.test"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SMTP host not configured");
}

TEST_F(MailTest, FullQueueDropsThe101stWithAWarning) {
  mailtest::SMTPServer srv;
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  Configure(srv, false);
  Options o = TestOptions(srv);
  o.pause = std::chrono::milliseconds(0);
  Mailer m(o);
  // The worker is not running yet, so nothing leaves the queue.
  for (int i = 1; i <= 101; ++i) m.Queue(Msg({fmt::format("n{}@example.test", i), "x@example.test"}));
  EXPECT_THAT(
      base::CapturedLog(),
      ElementsAre(HasSubstr("Mail: [WARN] Queue full, dropping message to [n101@example.test x@example.test]")));

  m.Start();
  // With pause 0, 100 sends still take a while, hence the longer wait.
  ASSERT_TRUE(srv.WaitMessages(100, std::chrono::seconds(120)));
  EXPECT_TRUE(WaitSentRows(100));
  m.Stop();
  auto got = srv.Messages();
  ASSERT_EQ(got.size(), 100u);
  // The queue is first in, first out: n1 is delivered first and n100 last.
  EXPECT_EQ(got.front().rcpt_tos[0], "n1@example.test");
  EXPECT_EQ(got.back().rcpt_tos[0], "n100@example.test");
  EXPECT_EQ(SentRows(), 100);
}

TEST_F(MailTest, UnconfiguredQueueDropsSilently) {
  mailtest::SMTPServer srv;
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  for (std::string missing : {"from", "host"}) {
    std::ofstream(dir_ + "/config.ini", std::ios::trunc)
        << "encryption_key = k\nsmtp_tls = 0\nsmtp_port = " << srv.Port() << "\n"
        << (missing == "host" ? "smtp_from = p@x.test\n" : "smtp_host = " + srv.Addr() + "\n");
    config::Shared().Clear();
    ASSERT_TRUE(config::Reload());
    Options o = TestOptions(srv);
    o.pause = std::chrono::milliseconds(0);
    o.queue_size = 1;
    Mailer m(o);
    m.Queue(Msg({"a@x.test"}));
    // With a queue of one, this second message would log a full-queue warning if the first had
    // been kept. The empty log below proves both were dropped.
    m.Queue(Msg({"b@x.test"}));  // would overflow a queue of one if kept
    m.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m.Stop();
  }
  EXPECT_THAT(base::CapturedLog(), IsEmpty());
  EXPECT_THAT(srv.Commands(), IsEmpty());
  EXPECT_EQ(SentRows(), 0);
}

TEST_F(MailTest, WorkerLogsFailuresPacesAndCountsOnlyDelivered) {
  mailtest::SMTPServer srv;
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  Configure(srv, false);
  Options o = TestOptions(srv);
  o.pause = std::chrono::milliseconds(400);
  // A fixed clock makes the recorded sent_at checkable.
  o.clock = [] { return int64_t(1700000000); };
  Mailer m(o);
  m.Queue(Msg({"refuse@example.test"}));
  m.Queue(Msg({"a@example.test"}));
  m.Queue(Msg({"b@example.test"}));
  auto start = std::chrono::steady_clock::now();
  m.Start();
  m.Start();  // a second start does not add a worker
  ASSERT_TRUE(srv.WaitMessages(2));
  auto took = std::chrono::steady_clock::now() - start;
  // One pause after the failure and one after the first delivery.
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_TRUE(WaitSentRows(2));
  m.Stop();
  EXPECT_THAT(base::CapturedLog(),
              ElementsAre(HasSubstr("Mail: [ERROR] Failed to send to [refuse@example.test]: SMTP RCPT failed for "
                                    "refuse@example.test: 550 5.1.1 mailbox unavailable")));
  EXPECT_EQ(SentRows(), 2);
  // The failed send adds no row, and each row carries the clock's value.
  EXPECT_EQ(*db::Get<int64_t>("SELECT MIN(sent_at) FROM mail_sent"), 1700000000);
}

TEST_F(MailTest, StopLeavesQueuedMessagesAndIsFinal) {
  mailtest::SMTPServer srv;
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  Configure(srv, false);
  Options o = TestOptions(srv);
  o.pause = std::chrono::seconds(120);  // the worker sits in its pause after the first
  Mailer m(o);
  for (int i = 0; i < 3; ++i) m.Queue(Msg({"a@example.test"}));
  m.Start();
  ASSERT_TRUE(srv.WaitMessages(1));
  auto start = std::chrono::steady_clock::now();
  // The worker is waiting in its 120 s pause after the first message, and Stop must end that wait
  // through the stop token.
  m.Stop();
  // Far below the pause, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "stop cuts the pause short";
  EXPECT_FALSE(m.Running());
  m.Start();
  EXPECT_FALSE(m.Running()) << "a stopped mailer stays stopped";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The two messages still queued are never sent, and the Start after Stop sent nothing either.
  EXPECT_EQ(srv.Messages().size(), 1u);
}

TEST_F(MailTest, StopAbandonsAnExchangeInProgress) {
  mailtest::ServerOptions so;
  // The server holds the exchange for 120 s once DATA starts, so the worker is still inside Send
  // when Stop comes.
  so.data_delay_s = 120;
  mailtest::SMTPServer srv(so);
  ASSERT_TRUE(srv.Ok()) << srv.Error();
  Configure(srv, false);
  Mailer m(TestOptions(srv));
  m.Queue(Msg({"a@example.test"}));
  m.Start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // EHLO, MAIL, RCPT and DATA make four commands once DATA has been reached.
  while (srv.Commands().size() < 4 && std::chrono::steady_clock::now() < deadline)  // up to DATA
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_THAT(srv.Commands(), Contains("DATA"));
  auto start = std::chrono::steady_clock::now();
  m.Stop();
  // Far below the server's delay and the exchange limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(SentRows(), 0);
  // The abandoned send ends with ErrStopped, which the worker neither logs nor records.
  EXPECT_THAT(base::CapturedLog(), IsEmpty()) << "an abandoned send is not a failure";
}

}  // namespace
}  // namespace mail
