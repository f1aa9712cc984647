/*
 * Checks the client-address rules as tables. GetRemoteAddr is run over the peer, X-Forwarded-For,
 * Cf-Connecting-Ip, Cloudflare mode and trusted_proxy; NormalizeIP over mapped and plain text; the
 * Cloudflare gate; and IsLoopbackPeer, which must ignore headers. Each case builds a fresh test
 * request. The gate cases share one Config but set trusted_proxy again for every case.
 */
#include "panel/middleware/remote_addr.h"

#include <gtest/gtest.h>

namespace middleware {
namespace {

// An empty xff or cf string means that header is not set on the request.
struct AddrCase {
  const char* name;
  const char* peer;  // the socket's remote address
  const char* xff;
  const char* cf;
  bool cloudflare;
  const char* trusted;  // trusted_proxy
  const char* want;
};

TEST(RemoteAddr, Table) {
  const AddrCase cases[] = {
      {"direct peer", "203.0.113.9:5555", "", "", false, "", "203.0.113.9"},
      {"untrusted peer's XFF ignored", "203.0.113.9:5555", "1.1.1.1", "", false, "", "203.0.113.9"},
      {"loopback peer, one entry", "127.0.0.1:1", "198.51.100.7", "", false, "", "198.51.100.7"},
      // The client may write anything to the left; the proxy's own entry wins.
      {"loopback peer, forged left entry", "127.0.0.1:1", "1.2.3.4, 198.51.100.7", "", false, "", "198.51.100.7"},
      {"chain of trusted proxies skipped", "127.0.0.1:1", "1.2.3.4, 198.51.100.7, 10.0.0.2, 127.0.0.1", "", false,
       "10.0.0.2", "198.51.100.7"},
      {"every entry trusted: leftmost", "127.0.0.1:1", "10.0.0.2, 127.0.0.1", "", false, "10.0.0.2", "10.0.0.2"},
      {"blanks trimmed", "127.0.0.1:1", "  198.51.100.7  ", "", false, "", "198.51.100.7"},
      {"mapped entry normalised", "127.0.0.1:1", "::ffff:198.51.100.7", "", false, "", "198.51.100.7"},
      {"ipv6 loopback trusted", "[::1]:80", "2001:db8::5", "", false, "", "2001:db8::5"},
      {"listed proxy trusted", "10.9.9.9:80", "198.51.100.7", "", false, " 10.0.0.1 , 10.9.9.9", "198.51.100.7"},
      {"unlisted proxy", "10.9.9.8:80", "198.51.100.7", "", false, "10.0.0.1,10.9.9.9", "10.9.9.8"},
      {"mapped peer", "[::ffff:10.1.2.3]:80", "", "", false, "", "10.1.2.3"},
      {"ipv6 peer kept", "[2001:db8::1]:80", "", "", false, "", "2001:db8::1"},
      {"peer without port", "192.0.2.1", "", "", false, "", "192.0.2.1"},
      {"cf from trusted peer", "10.9.9.9:80", "1.1.1.1", "198.51.100.8", true, "10.9.9.9", "198.51.100.8"},
      {"cf from loopback", "127.0.0.1:80", "", "198.51.100.8", true, "", "198.51.100.8"},
      {"cf mode, loopback without header keeps XFF", "127.0.0.1:80", "198.51.100.7", "", true, "", "198.51.100.7"},
      {"cf mode, loopback alone", "127.0.0.1:80", "", "", true, "", "127.0.0.1"},
      {"cf mode, untrusted peer with header", "203.0.113.9:80", "", "198.51.100.8", true, "", ""},
      {"cf mode, untrusted peer", "203.0.113.9:80", "", "", true, "", ""},
      {"cf mode, trusted proxy without header", "10.9.9.9:80", "198.51.100.7", "", true, "10.9.9.9", ""},
  };
  for (const auto& c : cases) {
    auto r = net::NewTestRequest("GET", "/");
    r.remote_addr = c.peer;
    // Only the first character is tested, which is how an empty string is told apart from a value.
    if (*c.xff) r.headers.Set("X-Forwarded-For", c.xff);
    if (*c.cf) r.headers.Set("Cf-Connecting-Ip", c.cf);
    config::Config cfg;
    cfg.AllowCloudflare = c.cloudflare;
    cfg.TrustedProxy = c.trusted;
    EXPECT_EQ(GetRemoteAddr(r, cfg), c.want) << c.name;
  }
}

TEST(RemoteAddr, NormalizeIP) {
  EXPECT_EQ(NormalizeIP("::ffff:10.1.2.3"), "10.1.2.3");
  // The hexadecimal form of a mapped address parses to the same bytes, so it is converted to
  // dotted form too.
  EXPECT_EQ(NormalizeIP("::ffff:a01:203"), "10.1.2.3");
  EXPECT_EQ(NormalizeIP("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(NormalizeIP("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(NormalizeIP("::1"), "::1");
  EXPECT_EQ(NormalizeIP("not an address"), "not an address");
  // Empty text does not parse as an address and is returned unchanged.
  EXPECT_EQ(NormalizeIP(""), "");
}

// The peer's raw text "localhost" passes the gate. A trusted proxy passes only when it also sends
// Cf-Connecting-Ip.
TEST(RemoteAddr, CloudflareGate) {
  struct Case {
    const char* peer;
    const char* cf;
    const char* trusted;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:1", "", "", true},
      {"[::1]:1", "", "", true},
      {"localhost:1", "", "", true},
      {"203.0.113.9:1", "", "", false},
      {"203.0.113.9:1", "198.51.100.8", "", false},
      {"10.9.9.9:1", "198.51.100.8", "10.9.9.9", true},
      {"10.9.9.9:1", "", "10.9.9.9", false},
  };
  config::Config cfg;
  cfg.AllowCloudflare = true;
  for (const auto& c : cases) {
    auto r = net::NewTestRequest("GET", "/");
    r.remote_addr = c.peer;
    if (*c.cf) r.headers.Set("Cf-Connecting-Ip", c.cf);
    cfg.TrustedProxy = c.trusted;
    auto [ok, msg] = ValidateCloudflareAccess(r, cfg);
    EXPECT_EQ(ok, c.allowed) << c.peer << " cf=" << c.cf;
    EXPECT_EQ(msg, ok ? "" : "Cloudflare is enabled, direct IP access is denied.");
  }
  // With Cloudflare mode off, the gate lets any peer through.
  cfg.AllowCloudflare = false;
  auto r = net::NewTestRequest("GET", "/");
  r.remote_addr = "203.0.113.9:1";
  EXPECT_TRUE(ValidateCloudflareAccess(r, cfg).first);
}

TEST(RemoteAddr, LoopbackPeerIgnoresHeaders) {
  struct Case {
    const char* peer;
    bool local;
  } cases[] = {{"127.0.0.1:9", true},        {"[::1]:9", true},         {"[::ffff:127.0.0.1]:9", true},
               {"127.0.0.2:9", false},       {"203.0.113.9:9", false},  {"", false}};
  for (const auto& c : cases) {
    auto r = net::NewTestRequest("POST", "/internal/task-notify");
    r.remote_addr = c.peer;
    r.headers.Set("X-Forwarded-For", "127.0.0.1");
    r.headers.Set("Cf-Connecting-Ip", "127.0.0.1");
    EXPECT_EQ(IsLoopbackPeer(r), c.local) << c.peer;
  }
}

}  // namespace
}  // namespace middleware
