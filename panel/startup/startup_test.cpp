/*
 * Unit tests for the start-up helpers that need no running server: the password generator, the
 * loopback check, the port-80 handler's choice between challenge file, router and redirect, and
 * the server lock. A fake router and plain Request values stand in for real traffic.
 */
#include "panel/startup/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace startup {
namespace {

TEST(NewPassword, MakeUp) {
  // The passwords are random, so 200 draws check the length, the count of exactly ten digits and
  // that every character is a letter or digit.
  for (int i = 0; i < 200; ++i) {
    auto p = NewPassword();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 16u);
    EXPECT_EQ(std::count_if(p->begin(), p->end(), [](unsigned char c) { return std::isdigit(c); }), 10);
    EXPECT_TRUE(std::all_of(p->begin(), p->end(), [](unsigned char c) { return std::isalnum(c); })) << *p;
  }
}

TEST(IsLocalhost, HostAndPeer) {
  struct Case {
    std::string host, peer;
    bool want;
  } cases[] = {
      {"localhost", "127.0.0.1", true},
      {"localhost:8080", "127.0.0.1", true},
      {"127.0.0.1:80", "::1", true},
      {"[::1]:80", "::1", true},
      {"[::1]", "127.0.0.1", true},
      {"::1", "::1", false},  // no brackets: the text before the last ':' is ":"
      {"localhost", "::ffff:127.0.0.1", true},
      {"localhost", "10.0.0.5", false},
      {"localhost:80", "203.0.113.5", false},
      {"example.com", "127.0.0.1", false},
      {"", "127.0.0.1", false},
  };
  // A request counts as local only when both the Host, with any port or brackets removed, and the
  // peer address are loopback. An IPv4-mapped loopback peer also counts.
  for (const auto& c : cases) {
    Request r;
    r.host = c.host;
    r.peer_address = c.peer;
    EXPECT_EQ(IsLocalhost(r), c.want) << c.host << " from " << c.peer;
  }
}

TEST(CreateHTTPHandler, ChallengeLoopbackRedirect) {
  int routed = 0;
  // The fake router counts its calls and answers 204, so each case can tell whether the request
  // reached the router.
  Handler h = CreateHTTPHandler(
      [&](const Request&) {
        ++routed;
        Response r;
        r.status = 204;
        return r;
      },
      "/srv/chal");
  auto req = [](std::string path, std::string target, std::string host, std::string peer) {
    Request r;
    r.path = std::move(path);
    r.target = std::move(target);
    r.host = std::move(host);
    r.peer_address = std::move(peer);
    return r;
  };
  // Challenges for any host and peer, the token only as a plain file name.
  Response r = h(req("/.well-known/acme-challenge/tok_EN-1", "/.well-known/acme-challenge/tok_EN-1", "x", "9.9.9.9"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.file, "/srv/chal/tok_EN-1");
  // Tokens with a separator, a double dot or nothing at all get the plain 404 and no file, even
  // from loopback.
  for (std::string bad : {"../etc/passwd", "a/b", "..", "x..y", ""}) {
    r = h(req("/.well-known/acme-challenge/" + bad, "/", "localhost", "127.0.0.1"));
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_TRUE(r.file.empty());
  }
  EXPECT_EQ(routed, 0);

  // A non-local request is redirected to https using the Host and target exactly as sent, query
  // included.
  r = h(req("/x", "/x?y=1", "203.0.113.5", "198.51.100.1"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.location, "https://203.0.113.5/x?y=1");

  r = h(req("/api/health", "/api/health", "localhost:80", "127.0.0.1"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(routed, 1);

  // The same Host from a non-loopback peer is redirected rather than routed, and its port stays in
  // the Location.
  r = h(req("/api/health", "/api/health", "localhost:80", "192.0.2.7"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.location, "https://localhost:80/api/health");
  EXPECT_EQ(routed, 1);
}

TEST(TakeLock, SecondHolderRefused) {
  // flock locks belong to the open file description, so a second open in
  // this process meets the first one's lock just as another process would.
  std::string path = ::testing::TempDir() + "/moxel-lock-test/sub/moxel.lock";
  // TakeLock creates the missing parent folders. The first descriptor stays open, so the lock is
  // held for the rest of the test process.
  ASSERT_TRUE(TakeLock(path));
  auto second = TakeLock(path);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("another moxel server holds"), std::string::npos);
}

}  // namespace
}  // namespace startup
