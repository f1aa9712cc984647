#include "agent/vnc_relay.h"

#include <fmt/core.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/http_routes.h"
#include "agent/output.h"
#include "agent/tls_bridge.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/net/proxy.h"
#include "pkg/net/tls.h"

namespace vm {
namespace {

// Set on every reply of both routes, error replies and preflights included.
void AllowCrossOrigin(net::ResponseWriter& w) {
  w.Header().Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.Header().Set("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept");
}

void Ping(net::Request&, net::ResponseWriter& w) {
  AllowCrossOrigin(w);
  w.Header().Set("Content-Length", "4");
  w.WriteHeader(200);
  (void)w.Write("pong");
}

void Relay(net::Request& r, net::ResponseWriter& w, const VNCPortSource& ports) {
  AllowCrossOrigin(w);
  // A preflight is answered with no body, before any port check.
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  // Only a running VM's VNC WebSocket port: the relay must not become a way
  // into any other local service, TLS or not.
  auto port = base::ParseInt(r.QueryValue("port"));
  // Non-numeric, zero or above 65535 all get the same reply as an unlisted port, so a client
  // cannot tell the cases apart.
  if (!port || *port < 1 || *port > 65535) return net::Error(w, 400, "Invalid Request");
  // Asked again for each request, so VMs started or stopped after the relay began are taken into
  // account.
  if (!ports().contains(int(*port))) return net::Error(w, 400, "Invalid Request");
  // Uses the bridge's default timeout; a missing or failing backend becomes a 502.
  auto backend = DialTLSBridge("127.0.0.1", uint16_t(*port));
  if (!backend) {
    base::Logf("vnc: {}", backend.error().message());
    return net::Error(w, 502, "VNC offline");
  }
  net::ReverseProxyOptions po;
  // The proxy never dials on its own: it receives the descriptor of the bridge that is already
  // connected.
  po.dial = [fd = *backend](const net::Request&) -> base::Result<int> { return fd; };
  // The backend sees a handshake of our making: these fields and no other,
  // whatever path and query the browser used.
  po.rewrite = [](const net::Request& in, net::ProxyRequest& out) {
    out.method = "GET";
    out.target = "/";
    net::Headers h;
    h.Set("Host", in.host);
    for (const char* name : {"Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"})
      h.Set(name, in.Header(name));
    // Origin is forwarded only when the browser sent one.
    if (in.headers.Has("Origin")) h.Set("Origin", in.Header("Origin"));
    out.headers = std::move(h);
  };
  po.forwarded_for = false;
  po.log_prefix = "vnc: ";
  net::ReverseProxy(std::move(po)).Serve(r, w);
}

// The port of "websocket=" among the options of a "-vnc" argument
// (":N,password=on,websocket=P,..."); P may also be written host:P.
std::optional<int> WebSocketOption(std::string_view vnc) {
  // Example: ":1,password=on,websocket=5701" yields 5701; an invalid value such as "websocket=0"
  // is skipped and later options are still tried.
  for (const std::string& option : base::Split(vnc, ",")) {
    std::string_view opt = option;
    if (!opt.starts_with("websocket=")) continue;
    opt.remove_prefix(std::string_view("websocket=").size());
    if (size_t colon = opt.rfind(':'); colon != std::string_view::npos) opt.remove_prefix(colon + 1);
    auto p = base::ParseInt(opt);
    if (p && *p > 0 && *p <= 65535) return int(*p);
  }
  return std::nullopt;
}

}  // namespace

std::set<int> VNCWebSocketPorts(const std::string& proc_dir) {
  std::set<int> ports;
  std::error_code ec;
  // An unreadable proc_dir, or an error partway through, ends the scan with the ports found so far
  // instead of throwing.
  for (auto it = std::filesystem::directory_iterator(proc_dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // Only numeric entries are processes; names such as "self" are skipped.
    if (!base::ParseInt(it->path().filename().string())) continue;
    // The name is cut to 15 characters: "qemu-system-x86".
    if (!base::ReadFile((it->path() / "comm").string()).value_or("").starts_with("qemu-system")) continue;
    auto cmdline = base::ReadFile((it->path() / "cmdline").string());
    if (!cmdline) continue;  // ended meanwhile
    // cmdline separates arguments with NUL bytes; "-vnc" followed by ":1,websocket=5701" adds
    // 5701.
    std::vector<std::string> args = base::Split(*cmdline, std::string_view("\0", 1));
    // A "-vnc" in the last position has no value and is ignored.
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-vnc")
        if (auto p = WebSocketOption(args[i + 1])) ports.insert(*p);
  }
  return ports;
}

base::Result<std::unique_ptr<net::Server>> StartVNCRelay(const std::string& listen, const std::string& cert,
                                                         const std::string& key, VNCPortSource ports) {
  auto cert_pem = base::ReadFile(cert);
  if (!cert_pem) return base::Fail("open {}: {}", cert, cert_pem.error().message());
  auto key_pem = base::ReadFile(key);
  if (!key_pem) return base::Fail("open {}: {}", key, key_pem.error().message());
  auto id = net::TlsIdentity::FromPEM(*cert_pem, *key_pem);
  if (!id) return base::Fail("tls: {}", id.error().message());

  Routes().Handle("/ping", Ping);
  if (!ports) ports = [] { return VNCWebSocketPorts(); };
  Routes().Handle("/vnc", [ports](net::Request& r, net::ResponseWriter& w) { Relay(r, w, ports); });
  net::ServerOptions opts;
  opts.name = "vnc";
  // Every TLS handshake gets the same identity, whatever server name the client asked for.
  opts.certificate = [id = *id](const std::string&) -> base::Result<std::shared_ptr<const net::TlsIdentity>> {
    return id;
  };
  auto srv = std::make_unique<net::Server>([](net::Request& r, net::ResponseWriter& w) { Routes().Serve(r, w); }, opts);
  // On failure the server object is destroyed before the error is returned.
  if (auto st = srv->Listen(listen); !st) return base::Fail(st.error());
  if (auto st = srv->Start(); !st) return base::Fail(st.error());
  return srv;
}

void VNC() {
  base::LogLine("Starting HTTPS server on :443...");
  auto srv = StartVNCRelay();
  if (!srv) Fatal(srv.error().message());
  // The server runs on its own threads; pause returns after each handled signal, so the loop keeps
  // the function from returning.
  for (;;) ::pause();
}

}  // namespace vm
