#include "panel/middleware/remote_addr.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "pkg/base/strings.h"

namespace middleware {
namespace {

bool IsLoopback(std::string_view ip) { return ip == "127.0.0.1" || ip == "::1"; }

// The peer of the connection, host part only, as the socket gave it.
std::string RawPeer(const net::Request& r) { return net::HostOfAddr(r.remote_addr); }

bool IsTrusted(std::string_view ip, const config::Config& cfg) {
  if (IsLoopback(ip)) return true;
  if (cfg.TrustedProxy.empty()) return false;
  for (const auto& entry : base::Split(cfg.TrustedProxy, ","))
    if (base::TrimView(entry) == ip) return true;
  return false;
}

// The client behind a chain of trusted proxies: each trusted proxy appends
// the peer it saw, so walking from the right, the first entry that is not a
// trusted proxy was written by one and names the real client. When every
// entry is a trusted proxy, the leftmost one is the client.
std::string ClientFromForwardedFor(std::string_view header, const config::Config& cfg) {
  std::vector<std::string> entries;
  for (const auto& part : base::Split(header, ",")) {
    std::string e = NormalizeIP(base::TrimView(part));
    if (!e.empty()) entries.push_back(std::move(e));
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (!IsTrusted(*it, cfg)) return *it;
  return entries.empty() ? std::string() : entries.front();
}

}  // namespace

std::string NormalizeIP(std::string_view addr) {
  std::string text(addr);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) != 0) return text;
    char out[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, buf + 12, out, sizeof out)) return text;
    return out;
  }
  // Dotted IPv4 is its own normal form; anything else stays as it is.
  return text;
}

std::string GetRemoteAddr(const net::Request& r, const config::Config& cfg) {
  std::string peer = NormalizeIP(RawPeer(r));
  bool trusted = IsTrusted(peer, cfg);
  if (cfg.AllowCloudflare) {
    std::string cf = r.Header("Cf-Connecting-Ip");
    if (trusted && !cf.empty()) return NormalizeIP(cf);
    if (!IsLoopback(peer)) return "";
  }
  if (trusted) {
    std::string xff = r.Header("X-Forwarded-For");
    if (!xff.empty()) {
      std::string client = ClientFromForwardedFor(xff, cfg);
      if (!client.empty()) return client;
    }
  }
  return peer;
}

std::string GetRemoteAddr(const net::Request& r) { return GetRemoteAddr(r, *config::Get()); }

std::pair<bool, std::string> ValidateCloudflareAccess(const net::Request& r, const config::Config& cfg) {
  if (!cfg.AllowCloudflare) return {true, ""};
  std::string peer = RawPeer(r);
  if (IsLoopback(peer) || peer == "localhost") return {true, ""};
  if (!r.Header("Cf-Connecting-Ip").empty() && IsTrusted(NormalizeIP(peer), cfg)) return {true, ""};
  return {false, std::string(kCloudflareRefusal)};
}

std::pair<bool, std::string> ValidateCloudflareAccess(const net::Request& r) {
  return ValidateCloudflareAccess(r, *config::Get());
}

bool IsLoopbackPeer(const net::Request& r) { return IsLoopback(NormalizeIP(RawPeer(r))); }

}  // namespace middleware
