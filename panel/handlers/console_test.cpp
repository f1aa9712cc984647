#include "panel/handlers/console.h"

#include <gtest/gtest.h>

#include <atomic>

#include "panel/handlers/console_env_test.h"
#include "pkg/base/log.h"

namespace handlers {
namespace {

using support::Panel;
using testing::ConsoleEnv;
using testing::Fixture;
using testing::OpenConnected;
using testing::ReadMsg;
using testing::ReadUntil;
using testing::SendInput;
using testing::SendResize;
using testing::WsURL;

// The wiring start-up uses: default endpoints, the process-wide registry.
TEST(Console, EchoRoundTripsThroughTheDefaultRoutes) {
  ConsoleEnv::Get();
  size_t before = OpenConsoles();
  router::Options o;
  o.domain = "panel.test";
  Panel panel(o);
  auto token = ConsoleEnv::Get().RegisterNode(console::GetRegistry());
  ASSERT_TRUE(token);
  auto ws = net::DialWebSocket(WsURL(panel, "/pty?auth=" + *token));
  ASSERT_TRUE(ws) << ws.error().message();
  auto first = ReadMsg(**ws);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->t, "connected") << first->error;

  SendInput(**ws, "echo hi\n");
  auto out = ReadUntil(**ws, "echo hi\nhi\n");
  EXPECT_NE(testing::Visible(out.text).find("echo hi\nhi\n"), std::string::npos) << out.text;

  EXPECT_EQ(OpenConsoles(), before + 1);
  ASSERT_TRUE((*ws)->Close(net::kCloseNormal));
  EXPECT_TRUE(support::WaitUntil([&] { return OpenConsoles() == before; }));
}

TEST(Console, ResizeReachesTheTerminal) {
  Fixture f;
  auto ws = OpenConnected(f, f.Token());
  ASSERT_TRUE(ws);
  SendInput(*ws, "stty size\n");
  auto before = ReadUntil(*ws, "24 80");
  EXPECT_NE(before.text.find("24 80"), std::string::npos) << before.text;

  SendResize(*ws, 123, 45);
  SendInput(*ws, "stty size\n");
  auto after = ReadUntil(*ws, "45 123");
  EXPECT_NE(after.text.find("45 123"), std::string::npos) << after.text;

  // A resize with a zero side is ignored; the terminal keeps its size.
  SendResize(*ws, 0, 50);
  SendResize(*ws, 70, 0);
  SendInput(*ws, "stty size; echo d''one\n");
  auto kept = ReadUntil(*ws, "done");
  EXPECT_NE(kept.text.find("45 123"), std::string::npos) << kept.text;
  (void)ws->Close(net::kCloseNormal);
}

TEST(Console, TokenIsSpentOnFirstUse) {
  Fixture f;
  std::string token = f.Token();
  auto ws = OpenConnected(f, token);
  ASSERT_TRUE(ws);
  (void)ws->Close(net::kCloseNormal);

  auto again = f.Open(token);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("401"), std::string::npos) << again.error().message();
  auto plain = f.panel->Get("/pty?auth=" + token);
  EXPECT_EQ(plain.status, 401);
  EXPECT_EQ(plain.body, "Session not found or expired\n");

  auto consumed = f.panel->Get("/internal/console/consume?token=" + token);
  EXPECT_EQ(consumed.status, 409);
  EXPECT_EQ(consumed.body, "Token already used\n");
}

TEST(Console, ConsumeHandsOverTheGrantOnce) {
  Fixture f;
  auto token = f.reg->Register("10.1.2.3", 2222, "vm7", "-----KEY-----\n");
  ASSERT_TRUE(token);
  auto r = f.panel->Get("/internal/console/consume?token=" + *token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"host\":\"10.1.2.3\",\"port\":2222,\"private_key\":\"" +
                        base::Base64Encode("-----KEY-----\n") + "\",\"user\":\"vm7\"}\n");
  EXPECT_EQ(f.panel->Get("/internal/console/consume?token=" + *token).status, 409);

  // The socket's own peer decides, not a forwarded address.
  auto other = f.reg->Register("10.1.2.3", 2222, "vm7", "k");
  ASSERT_TRUE(other);
  auto outside = f.panel->GetFromOutside("/internal/console/consume?token=" + *other,
                                         {"-H", "X-Forwarded-For: 127.0.0.1", "-H", "Cf-Connecting-Ip: 127.0.0.1"});
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(f.panel->Get("/internal/console/consume?token=" + *other).status, 200);  // untouched by the refusal

  auto container = f.reg->RegisterContainer("node1", "app", 1000, 1000, "/");
  ASSERT_TRUE(container);
  auto c = f.panel->Get("/internal/console/consume?token=" + *container);
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "{\"host\":\"\",\"port\":0,\"private_key\":\"\",\"user\":\"\"}\n");
}

TEST(Console, ExpiredTokens) {
  Fixture f;
  std::string a = f.Token(), b = f.Token();
  *f.now += 61;
  auto r = f.panel->Get("/internal/console/consume?token=" + a);
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.body, "Token expired\n");
  EXPECT_EQ(f.panel->Get("/internal/console/consume?token=" + a).status, 404);  // gone with the answer

  auto ws = f.Open(b);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().message().find("401"), std::string::npos) << ws.error().message();
}

TEST(Console, MalformedTokensAnswer400AndSpendNothing) {
  Fixture f;
  std::string token = f.Token();
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/pty?auth=" + token.substr(0, 63), 400, "Invalid token\n"},
      {"/pty?auth=" + upper, 400, "Invalid token\n"},
      {"/pty", 400, "Invalid token\n"},
      {"/internal/console/consume?token=" + token.substr(0, 63), 400, "Invalid token format\n"},
      {"/internal/console/consume?token=" + upper, 400, "Invalid token format\n"},
      {"/internal/console/consume", 400, "Token required\n"},
      {"/internal/console/consume?token=" + std::string(64, '0'), 404, "Token not found\n"},
      {"/pty?auth=" + std::string(64, '0'), 401, "Session not found or expired\n"},
  };
  for (const auto& c : cases) {
    auto r = f.panel->Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  EXPECT_TRUE(OpenConnected(f, token));  // still unused
}

TEST(Console, ContainerTokenOnPtyIsSpentAndRefused) {
  Fixture f;
  auto token = f.reg->RegisterContainer("node1", "app", 1000, 1000, "/");
  ASSERT_TRUE(token);
  auto r = f.panel->Get("/pty?auth=" + *token);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Invalid SSH key\n");
  EXPECT_EQ(f.panel->Get("/internal/console/consume?token=" + *token).status, 409);
}

// The mend: a character split across two reads of the shell's output comes
// out whole, not as two replacement characters.
TEST(Console, CharacterSplitAcrossReadsComesOutWhole) {
  Fixture f;
  auto ws = OpenConnected(f, f.Token());
  ASSERT_TRUE(ws);
  // "€" is E2 82 AC; the pause makes the two halves separate reads.
  SendInput(*ws, "printf 'A\\342\\202'; sleep 0.5; printf '\\254Z\\n'\n");
  auto out = ReadUntil(*ws, "Z\n");
  EXPECT_NE(out.text.find("A\xE2\x82\xAC" "Z"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("\xEF\xBF\xBD"), std::string::npos) << out.text;
  // The halves did travel in different messages: "A" ended one, "€Z" began another.
  bool split = false;
  for (size_t i = 0; i + 1 < out.pieces.size(); i++)
    if (out.pieces[i].ends_with("A") && out.pieces[i + 1].starts_with("\xE2\x82\xAC")) split = true;
  EXPECT_TRUE(split);

  // Bytes that can never be UTF-8 still become U+FFFD.
  SendInput(*ws, "printf 'B\\377C\\n'\n");
  auto bad = ReadUntil(*ws, "C\n");
  EXPECT_NE(bad.text.find("B\xEF\xBF\xBD" "C"), std::string::npos) << bad.text;
  (void)ws->Close(net::kCloseNormal);
}

TEST(Console, UTF8PrefixTable) {
  struct Case {
    std::string data;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3", 1},                   // lead of a 2-byte character
      {"a\xC3\xA9", 3},               // complete
      {"a\xE2\x82", 1},               // 2 of 3
      {"a\xE2", 1},                   // 1 of 3
      {"a\xF0\x9F\x98", 1},           // 3 of 4
      {"a\xF0\x9F\x98\x80", 5},       // complete
      {"a\xE0\x80", 3},               // overlong start: never valid, goes out
      {"a\xED\xA0", 3},               // surrogate start
      {"a\xF4\x90", 3},               // beyond U+10FFFF
      {"a\xF0\x80", 3},               // overlong 4-byte start
      {"a\xC0", 2},                   // never a lead
      {"a\xFF", 2},
      {"\x80\x80\x80\x80", 4},        // stray continuation bytes
      {"a\xE2\x82\xAC\xE2", 4},       // one complete, one started
  };
  for (const auto& c : cases) EXPECT_EQ(CompleteUTF8Prefix(c.data), c.want) << base::HexEncode(c.data);
}

TEST(Console, ShellExitSaysDisconnectedAndKeepsTheSocket) {
  Fixture f;
  auto ws = OpenConnected(f, f.Token());
  ASSERT_TRUE(ws);
  size_t open = OpenConsoles();
  SendInput(*ws, "exit\n");
  std::optional<testing::Msg> m;
  while ((m = ReadMsg(*ws)) && m->t == "d") {
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->t, "disconnected");
  EXPECT_EQ(m->error, "Shell session ended");
  // Still open: keystrokes are taken (and go nowhere) until the browser closes.
  SendInput(*ws, "ls\n");
  SendResize(*ws, 100, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(OpenConsoles(), open);
  EXPECT_TRUE(ws->Close(net::kCloseNormal));  // answered: the server still reads
  EXPECT_TRUE(support::WaitUntil([&] { return OpenConsoles() == open - 1; }));
}

TEST(Console, OddMessagesAreSkipped) {
  Fixture f;
  base::CaptureLog(true);
  auto ws = OpenConnected(f, f.Token());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write("\x01\x02", net::MessageType::kBinary));
  ASSERT_TRUE(ws->Write("{\"t\":\"x\"}"));
  ASSERT_TRUE(ws->Write("not json"));
  ASSERT_TRUE(ws->Write("{\"t\":\"d\",\"d\":\"%%%\"}"));
  ASSERT_TRUE(ws->Write("{\"t\":\"pong\"}"));
  SendInput(*ws, "echo st''ill\n");
  auto out = ReadUntil(*ws, "still");
  EXPECT_NE(out.text.find("still"), std::string::npos) << out.text;
  (void)ws->Close(net::kCloseNormal);
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  auto has = [&](std::string_view s) {
    for (const auto& l : log)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("[PTY] [127.0.0.1] Unknown message type: x"));
  EXPECT_TRUE(has("[PTY] [127.0.0.1] Invalid message format: "));
  EXPECT_TRUE(has("[PTY] [127.0.0.1] Invalid base64 data: "));
  EXPECT_TRUE(has("[PTY] [127.0.0.1] SSH shell started for root@127.0.0.1:"));
  EXPECT_FALSE(has("WebSocket read error"));  // a close with 1000 is no error
}

TEST(Console, PingsWhileTheShellRuns) {
  ConsoleOptions o;
  o.ping_interval = std::chrono::milliseconds(200);
  Fixture f(o);
  auto ws = OpenConnected(f, f.Token());
  ASSERT_TRUE(ws);
  auto m = ReadUntil(*ws, "never printed", std::chrono::seconds(2));
  int pings = 0;
  for (const auto& t : m.others) pings += t == "ping";
  EXPECT_GE(pings, 2);
  (void)ws->Close(net::kCloseNormal);
}

TEST(Console, SSHFailuresArriveAsErrorMessages) {
  Fixture f;
  auto port = harness::FreePort();
  ASSERT_TRUE(port);
  auto token = f.reg->Register("127.0.0.1", *port, "root", ConsoleEnv::Get().Node().PrivateKeyPEM());
  ASSERT_TRUE(token);
  size_t before = OpenConsoles();
  auto ws = f.Open(*token);
  ASSERT_TRUE(ws) << ws.error().message();
  auto m = ReadMsg(**ws);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->t, "error");
  EXPECT_TRUE(m->error.starts_with("SSH connection failed: ")) << m->error;
  EXPECT_FALSE(ReadMsg(**ws));  // then the socket closes
  EXPECT_TRUE(support::WaitUntil([&] { return OpenConsoles() == before; }));

  // A key the node does not accept.
  auto other = f.reg->Register(ConsoleEnv::Get().Node().Address(), ConsoleEnv::Get().Node().Port(), "root",
                               "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(f.panel->Get("/pty?auth=" + *other).status, 500);
}

}  // namespace
}  // namespace handlers
