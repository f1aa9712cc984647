// Many open consoles against one node: the request pool must stay free for
// the API. A binary of its own, as it keeps many shells open.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "panel/handlers/console.h"
#include "panel/handlers/console_env_test.h"

namespace handlers {
namespace {

using testing::Fixture;
using testing::OpenConnected;
using testing::ReadUntil;
using testing::SendInput;

// More consoles than the server has request workers: a console that held a
// worker for its life would leave none for the API long before this. The
// pool is made smaller than the panel's 256 so that the test needs only a
// few dozen SSH sessions (each costs the node a key exchange and a shell).
constexpr size_t kWorkers = 16;
constexpr int kConsoles = kWorkers + 8;

TEST(ConsoleMany, OpenConsolesLeaveTheAPIAnswering) {
  Fixture f({}, kWorkers);
  auto ask = [&] {
    auto start = std::chrono::steady_clock::now();
    // A worker is all this route needs; the limit is far above its usual
    // time and far below the wait of a request queued behind the consoles.
    auto r = f.panel->Get("/api/v1/auth/session", {"--max-time", "20"});
    EXPECT_EQ(r.status, 200);
    return std::chrono::steady_clock::now() - start;
  };
  auto usual = ask();

  std::vector<std::shared_ptr<net::WebSocket>> open;
  for (int i = 0; i < kConsoles; i++) {
    auto ws = OpenConnected(f, f.Token());
    ASSERT_TRUE(ws) << "console " << i;
    open.push_back(ws);
  }
  EXPECT_EQ(OpenConsoles(), f.open_before + kConsoles);

  auto during = ask();
  std::printf("API answer: %.1f ms usual, %.1f ms with %d consoles open\n",
              std::chrono::duration<double, std::milli>(usual).count(),
              std::chrono::duration<double, std::milli>(during).count(), kConsoles);

  // The first console and the last still relay both ways.
  for (auto* ws : {open.front().get(), open.back().get()}) {
    SendInput(*ws, "echo m''any\n");
    auto out = ReadUntil(*ws, "many\n", std::chrono::seconds(60));
    EXPECT_NE(testing::Visible(out.text).find("many\n"), std::string::npos) << out.text;
  }

  for (auto& ws : open) (void)ws->Close(net::kCloseNormal);
  open.clear();
  EXPECT_TRUE(support::WaitUntil([&] { return OpenConsoles() == f.open_before; }, std::chrono::seconds(120)));
}

}  // namespace
}  // namespace handlers
