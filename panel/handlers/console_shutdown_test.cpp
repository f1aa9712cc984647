// Shutdown is once per process, so it has a test binary of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "panel/handlers/console.h"
#include "panel/handlers/console_env_test.h"
#include "panel/startup/startup.h"

namespace handlers {
namespace {

using support::Panel;
using testing::Fixture;
using testing::OpenConnected;
using testing::ReadMsg;
using testing::ReadUntil;
using testing::SendInput;

TEST(ConsoleShutdown, ClosesOpenConsolesOnceAndRefusesNewOnes) {
  Fixture f;
  auto a = OpenConnected(f, f.Token());
  auto b = OpenConnected(f, f.Token());
  ASSERT_TRUE(a && b);
  SendInput(*a, "echo u''p\n");
  ASSERT_NE(testing::Visible(ReadUntil(*a, "up\n").text).find("up\n"), std::string::npos);
  std::string spare = f.Token();
  ASSERT_EQ(OpenConsoles(), 2u);
  ASSERT_FALSE(ShuttingDown());

  // What the start-up runs on SIGTERM and SIGHUP.
  startup::DefaultServices().shutdown_consoles();
  EXPECT_TRUE(ShuttingDown());
  EXPECT_EQ(OpenConsoles(), 0u);
  for (auto* ws : {a.get(), b.get()}) {
    // The socket goes at once: reads end well before their deadline.
    auto start = std::chrono::steady_clock::now();
    std::optional<testing::Msg> m;
    while ((m = ReadMsg(*ws, std::chrono::seconds(20))) && m->t != "error") {
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }

  // A console asked for now is refused before its token is looked at.
  auto r = f.panel->Get("/pty?auth=" + spare);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Server is shutting down\n");
  auto ws = f.Open(spare);
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().message().find("503"), std::string::npos) << ws.error().message();
  EXPECT_EQ(f.panel->Get("/internal/console/consume?token=" + spare).status, 200);  // still unspent

  // A second call does nothing; a console that registers late is closed at once.
  int closed = 0;
  Shutdown();
  auto unregister = RegisterWebSocket(&closed, [&](std::chrono::steady_clock::time_point) {
    closed++;
    return base::Status{};
  });
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(OpenConsoles(), 0u);
  unregister();

  // Shutdown does not wait for the consoles' handlers, so nothing here tells
  // when they are done with the server: it stays up until the process ends.
  static Panel* keep = f.panel.release();
  (void)keep;
}

// After Shutdown the consoles' SSH threads may still be ending, as in the
// real program, which leaves through _exit for that reason. Leave the same
// way, once gtest has reported, so no thread meets OpenSSL's exit clean-up.
class LeaveLikeTheServer : public ::testing::Environment {
 public:
  void TearDown() override {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
  }
};
const auto* const kLeave = ::testing::AddGlobalTestEnvironment(new LeaveLikeTheServer);

}  // namespace
}  // namespace handlers
