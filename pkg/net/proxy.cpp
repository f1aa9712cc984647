#include "pkg/net/proxy.h"

#include <strings.h>

#include "pkg/base/log.h"
#include "pkg/net/internal.h"

namespace net {

namespace {
bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (auto& line : h.Values(name)) {
    size_t pos = 0;
    while (pos <= line.size()) {
      size_t c = line.find(',', pos);
      if (c == std::string::npos) c = line.size();
      std::string tok = line.substr(pos, c - pos);
      tok.erase(0, tok.find_first_not_of(" \t"));
      tok.erase(tok.find_last_not_of(" \t") + 1);
      if (strcasecmp(tok.c_str(), std::string(token).c_str()) == 0) return true;
      pos = c + 1;
    }
  }
  return false;
}
}  // namespace

void ReverseProxy::Serve(Request& r, ResponseWriter& w) const {
  auto conn = w.Conn();
  if (!conn) {
    Error(w, 500, "Internal Server Error");
    return;
  }
  // Without a dial function the I/O thread connects, so no worker waits.
  auto fd = opts_->dial ? opts_->dial(r) : base::Result<int>(-1);
  if (!fd) {
    base::Logf("{}dial upstream: {}", opts_->log_prefix, fd.error().message());
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(502);
    return;
  }
  ProxyRequest out;
  out.method = r.method;
  out.target = r.target;
  if (out.target.empty() || out.target.front() != '/') {
    out.target = r.path.empty() ? "/" : r.path;
    if (!r.raw_query.empty()) out.target += "?" + r.raw_query;
  }
  bool upgrade = HasToken(r.headers, "Connection", "upgrade") && r.headers.Has("Upgrade");
  for (auto& [k, v] : r.headers.All())
    if (!internal::IsHopByHop(k, r.headers)) out.headers.Add(k, v);
  if (upgrade) {
    out.headers.Set("Connection", "Upgrade");
    out.headers.Set("Upgrade", r.headers.Get("Upgrade"));
  }
  if (opts_->rewrite) opts_->rewrite(r, out);
  std::string client = HostOfAddr(r.remote_addr);
  if (!client.empty() && opts_->forwarded_for) {
    auto prior = out.headers.Values("X-Forwarded-For");
    std::string xff;
    for (auto& p : prior) xff += (xff.empty() ? "" : ", ") + p;
    out.headers.Set("X-Forwarded-For", xff.empty() ? client : xff + ", " + client);
  }
  bool chunked = HasToken(r.headers, "Transfer-Encoding", "chunked");
  if (chunked) {
    out.headers.Del("Content-Length");
    out.headers.Set("Transfer-Encoding", "chunked");
  }
  if (!out.headers.Has("Host")) out.headers.Set("Host", r.host);
  std::string head = out.method + " " + out.target + " HTTP/1.1\r\n";
  // Host first, as upstreams expect.
  head += "Host: " + out.headers.Get("Host") + "\r\n";
  for (auto& [k, v] : out.headers.All()) {
    if (strcasecmp(k.c_str(), "Host") == 0) continue;
    head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  ConnState::ProxyJob job;
  job.upstream_fd = *fd;
  job.head = std::move(head);
  job.opts = opts_.get();
  job.keep = opts_;
  job.upgrade = upgrade;
  job.retry_safe = !upgrade && !chunked && r.content_length.value_or(0) == 0 &&
                   (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE");
  job.client_addr = r.remote_addr;
  conn->StartProxy(std::move(job));
}

}  // namespace net
