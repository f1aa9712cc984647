/*
 * Forwards a request to an HTTP/1.1 upstream without waiting for the answer. The constructor fixes
 * the options and the pool key once, in a shared block. Serve runs on the worker thread. It builds
 * the whole outgoing request head: target, headers without hop-by-hop fields, X-Forwarded-For,
 * framing and Host. It then passes the head and the upstream descriptor (or -1) to the connection
 * through StartProxy, which carries on with the exchange. The job holds a reference to the shared
 * block, so the raw pointers into it stay valid for as long as the exchange runs.
 */
#include "pkg/net/proxy.h"

#include <boost/container/small_vector.hpp>

#include "pkg/base/log.h"
#include "pkg/net/internal.h"

namespace net {

struct ReverseProxy::Shared {
  ReverseProxyOptions opts;
  // The upstream's key in the pool, made once instead of per request; empty
  // without a pool.
  std::string pool_key;
};

ReverseProxy::ReverseProxy(ReverseProxyOptions opts) {
  auto s = std::make_shared<Shared>();
  // The key is read before opts is moved into the block. With a dial function the proxy has no
  // fixed address to key by, so no key is made and no pooling is done.
  if (opts.pool && !opts.dial) s->pool_key = opts.upstream.Key();
  s->opts = std::move(opts);
  shared_ = std::move(s);
}

namespace {
// Matches the field name in any case across every occurrence of the field. The token is accepted
// in any value, so "Connection: keep-alive" plus "Connection: Upgrade" still counts as an upgrade.
bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (auto& [k, v] : h.All())
    if (beast::iequals(k, name) && internal::ListHasToken(v, token)) return true;
  return false;
}
}  // namespace

void ReverseProxy::Serve(Request& r, ResponseWriter& w) const {
  const ReverseProxyOptions& opts = shared_->opts;
  auto conn = w.Conn();
  // With no connection there is nothing to hand the exchange to, so the handler answers here.
  if (!conn) {
    Error(w, 500, "Internal Server Error");
    return;
  }
  // Without a dial function the I/O thread connects, so no worker waits.
  auto fd = opts.dial ? opts.dial(r) : base::Result<int>(-1);
  if (!fd) {
    base::Logf("{}dial upstream: {}", opts.log_prefix, fd.error().message());
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(502);
    return;
  }
  ProxyRequest out;
  out.method = r.method;
  out.target = r.target;
  // A target that doesn't start with '/' (absolute form, or "*") is rebuilt from the path and the
  // raw query, with "/" when the path is empty.
  if (out.target.empty() || out.target.front() != '/') {
    out.target = r.path.empty() ? "/" : r.path;
    if (!r.raw_query.empty()) out.target += "?" + r.raw_query;
  }
  bool upgrade = HasToken(r.headers, "Connection", "upgrade") && r.headers.Has("Upgrade");
  // The Connection values are collected first, because fields named in them are hop-by-hop too.
  boost::container::small_vector<std::string_view, 2> connection;
  for (auto& [k, v] : r.headers.All())
    if (beast::iequals(k, "Connection")) connection.push_back(v);
  // Copied whole (one allocation for the list), then the few hop-by-hop
  // fields taken out.
  out.headers = r.headers;
  // The loop walks r.headers, not out.headers, so each Del on the copy cannot disturb the
  // iteration.
  for (auto& [k, v] : r.headers.All())
    if (internal::IsHopByHop(k, {connection.data(), connection.size()})) out.headers.Del(k);
  if (upgrade) {
    // The upgrade fields were just removed as hop-by-hop, so they are put back in the form the
    // upstream needs.
    out.headers.Set("Connection", "Upgrade");
    out.headers.Set("Upgrade", r.headers.Get("Upgrade"));
  }
  if (opts.rewrite) opts.rewrite(r, out);
  std::string client = HostOfAddr(r.remote_addr);
  if (!client.empty() && opts.forwarded_for) {
    std::string xff;
    for (auto& [k, v] : out.headers.All()) {
      if (!beast::iequals(k, "X-Forwarded-For")) continue;
      if (!xff.empty()) xff += ", ";
      xff += v;
    }
    if (!xff.empty()) xff += ", ";
    xff += client;
    out.headers.Set("X-Forwarded-For", xff);
  }
  bool chunked = HasToken(r.headers, "Transfer-Encoding", "chunked");
  // A chunked body must not also carry a length, and Transfer-Encoding was removed as hop-by-hop,
  // so it is set again.
  if (chunked) {
    out.headers.Del("Content-Length");
    out.headers.Set("Transfer-Encoding", "chunked");
  }
  const std::string* host = nullptr;
  for (auto& [k, v] : out.headers.All())
    if (beast::iequals(k, "Host")) {
      host = &v;
      break;
    }
  if (!host) {
    out.headers.Set("Host", r.host);
    // The pointer is taken from the last field of the list after Set.
    host = &out.headers.All().back().second;
  }
  // The 32 bytes cover " HTTP/1.1\r\n", "Host: ", its CRLF and the closing CRLF. Each field adds
  // ": " and CRLF. Host is counted twice, so the reservation is never short.
  size_t size = out.method.size() + out.target.size() + host->size() + 32;
  for (auto& [k, v] : out.headers.All()) size += k.size() + v.size() + 4;
  std::string head;
  head.reserve(size);
  head.append(out.method).append(" ").append(out.target).append(" HTTP/1.1\r\n");
  // Host first, as upstreams expect.
  head.append("Host: ").append(*host).append("\r\n");
  for (auto& [k, v] : out.headers.All()) {
    if (beast::iequals(k, "Host")) continue;
    head.append(k).append(": ").append(v).append("\r\n");
  }
  head += "\r\n";
  ConnState::ProxyJob job;
  job.upstream_fd = *fd;
  job.head = std::move(head);
  job.opts = &opts;
  job.pool_key = shared_->pool_key.empty() ? nullptr : &shared_->pool_key;
  job.keep = shared_;
  job.upgrade = upgrade;
  // Only a bodiless GET, HEAD, OPTIONS or TRACE may be sent again on a new connection after a kept
  // one fails.
  job.retry_safe = !upgrade && !chunked && r.content_length.value_or(0) == 0 &&
                   (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE");
  conn->StartProxy(std::move(job));
}

}  // namespace net
