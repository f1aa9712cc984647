/*
 * Tests the console Registry against a manual clock. It covers token form and single use, the
 * order of the expiry and use checks, and malformed tokens that leave the registry untouched. It
 * also covers removal by Cleanup, container grants, and the background clean-up thread actually
 * running.
 */
#include "panel/services/console/console.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/support.h"

namespace console {
namespace {

struct FakeClock {
  // Shared, so the clock lambdas handed to a Registry read the value the test moves forward;
  // starting at 1,000,000 gives CreatedAt a known non-zero value.
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1'000'000);
  base::Clock Clock() const {
    return [n = now] { return n->load(); };
  }
  // Tests run the clean-up themselves.
  RegistryOptions Options() const {
    RegistryOptions o;
    o.clock = Clock();
    o.start_cleanup = false;
    return o;
  }
};


TEST(ConsoleRegistry, TokenIsLowerHexAndRedeemsOnce) {
  FakeClock fc;
  Registry reg(fc.Options());
  auto tok = reg.Register("10.0.0.5", 2222, "vmuser", "KEY");
  ASSERT_TRUE(tok);
  EXPECT_TRUE(ValidToken(*tok)) << *tok;
  auto other = reg.Register("10.0.0.5", 2222, "vmuser", "KEY");
  ASSERT_TRUE(other);
  EXPECT_NE(*tok, *other);

  auto s = reg.Consume(*tok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, "10.0.0.5");
  EXPECT_EQ(s->Port, 2222);
  EXPECT_EQ(s->User, "vmuser");
  EXPECT_EQ(s->PrivateKey, "KEY");
  EXPECT_EQ(s->CreatedAt, 1'000'000);

  auto again = reg.Consume(*tok);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrTokenAlreadyUsed));
  EXPECT_EQ(reg.Size(), 2u);  // a spent session stays until the clean-up
}

TEST(ConsoleRegistry, ExpiryComesBeforeUseAndRemoves) {
  FakeClock fc;
  Registry reg(fc.Options());
  auto fresh = reg.Register("h", 22, "u", "k");
  auto spent = reg.Register("h", 22, "u", "k");
  ASSERT_TRUE(fresh && spent);
  ASSERT_TRUE(reg.Consume(*spent));

  *fc.now += 60;  // still within the minute
  auto at60 = reg.Register("h", 22, "u", "k");
  ASSERT_TRUE(at60);
  *fc.now += 1;  // 61 s after the first two
  // At 61 s both older tokens are past the limit. The consumed one reports expired, not
  // already-used, and each is erased on that first call, while at60, only 1 s old, still redeems.
  for (const auto& t : {*fresh, *spent}) {
    auto r = reg.Consume(t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrTokenExpired)) << r.error().message();
    auto gone = reg.Consume(t);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(base::Is(gone.error(), ErrTokenNotFound));
  }
  EXPECT_TRUE(reg.Consume(*at60));
}

TEST(ConsoleRegistry, MalformedTokensLeaveTheRegistryAlone) {
  FakeClock fc;
  Registry reg(fc.Options());
  auto tok = reg.Register("h", 22, "u", "k");
  ASSERT_TRUE(tok);
  std::string upper = *tok;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == *tok) upper[0] = 'G';  // all digits: still not lower-case hex
  // Too short, too long, upper-case, non-hex and empty: each fails the form check before the map
  // is searched, so the real token stays unused.
  for (const std::string& bad : {tok->substr(0, 63), *tok + "0", upper, std::string(64, 'g'), std::string()}) {
    auto r = reg.Consume(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidTokenFormat)) << bad;
  }
  EXPECT_TRUE(reg.Consume(*tok));  // still unused
  // Well formed but never issued.
  auto unknown = reg.Consume(std::string(64, 'a'));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrTokenNotFound));
}

TEST(ConsoleRegistry, CleanupDropsByAgeAndKeepsCopies) {
  FakeClock fc;
  Registry reg(fc.Options());
  auto unused = reg.Register("h", 22, "u", "secret-a");
  auto used = reg.Register("h", 22, "u", "secret-b");
  ASSERT_TRUE(unused && used);
  auto copy = reg.Consume(*used);
  ASSERT_TRUE(copy);

  *fc.now += 61;
  reg.Cleanup();  // the unconsumed one is past 60 s, the consumed one not past 120 s
  EXPECT_EQ(reg.Size(), 1u);
  *fc.now += 60;
  // At 121 s the consumed session is past its 120 s keep time.
  reg.Cleanup();
  EXPECT_EQ(reg.Size(), 0u);
  EXPECT_EQ(copy->PrivateKey, "secret-b");  // the console's own copy is untouched
}

TEST(ConsoleRegistry, ContainerGrant) {
  FakeClock fc;
  Registry reg(fc.Options());
  auto tok = reg.RegisterContainer("node1", "app-1", 1000, 1001, "/srv");
  ASSERT_TRUE(tok);
  auto s = reg.Consume(*tok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->NodeHostname, "node1");
  EXPECT_EQ(s->ContainerName, "app-1");
  EXPECT_EQ(s->UserUID, 1000);
  EXPECT_EQ(s->UserGID, 1001);
  EXPECT_EQ(s->Cwd, "/srv");
  // A container grant leaves the VM fields at their defaults.
  EXPECT_TRUE(s->Host.empty());
  EXPECT_TRUE(s->PrivateKey.empty());
}

TEST(ConsoleRegistry, CleanupThreadRuns) {
  FakeClock fc;
  RegistryOptions o;
  o.clock = fc.Clock();
  // start_cleanup keeps its default here, so the registry's own thread runs Cleanup every 20 ms.
  o.cleanup_interval = std::chrono::milliseconds(20);
  Registry reg(o);
  ASSERT_TRUE(reg.Register("h", 22, "u", "k"));
  *fc.now += 61;
  // Polls until the thread has erased the unused session, now 61 s old.
  support::WaitUntil([&] { return reg.Size() == 0; });
  EXPECT_EQ(reg.Size(), 0u);
}

}  // namespace
}  // namespace console
