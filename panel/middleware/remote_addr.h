// The client's address as the panel names it for sessions, logs and limits,
// and the gate that keeps direct access out when the panel sits behind
// Cloudflare. Forwarding headers count only from trusted peers (loopback or
// an entry of trusted_proxy), so the answer is as good as those peers; a
// handler that must admit local callers tests the socket's own peer with
// IsLoopbackPeer instead. Everything here is a pure function of the request
// and the configuration, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "panel/config/config.h"
#include "pkg/net/http.h"

namespace middleware {

inline constexpr std::string_view kCloudflareRefusal = "Cloudflare is enabled, direct IP access is denied.";

// An IPv4-mapped IPv6 address (either notation) as dotted IPv4; any other
// text unchanged.
std::string NormalizeIP(std::string_view addr);

// The client address; empty when none may be given (Cloudflare mode and an
// untrusted peer). Behind trusted proxies it is the rightmost
// X-Forwarded-For entry that is not itself a trusted proxy: entries to its
// left were written by the client and prove nothing.
std::string GetRemoteAddr(const net::Request& r, const config::Config& cfg);
std::string GetRemoteAddr(const net::Request& r);

// Allowed, or refused with kCloudflareRefusal.
std::pair<bool, std::string> ValidateCloudflareAccess(const net::Request& r, const config::Config& cfg);
std::pair<bool, std::string> ValidateCloudflareAccess(const net::Request& r);

// The socket's own peer is 127.0.0.1 or ::1 (an IPv4-mapped 127.0.0.1
// included); headers never count.
bool IsLoopbackPeer(const net::Request& r);

}  // namespace middleware
