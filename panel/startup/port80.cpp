/*
 * Serves plain HTTP on port 80: ACME challenge files are served from a directory, requests that
 * are loopback by both Host header and peer address reach the real router, and every other request
 * is redirected to HTTPS. CreateHTTPHandler makes the decision on a reduced Request, and
 * Port80Handler turns that decision into a net response.
 */
#include "panel/startup/startup.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace startup {

namespace {

// Strips a port or IPv6 brackets, so "[::1]:80" gives "::1" and "localhost:8080" gives
// "localhost".
std::string HostPart(std::string_view host) {
  if (host.starts_with("[")) {
    size_t end = host.find(']');
    if (end != std::string_view::npos) return std::string(host.substr(1, end - 1));
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) return std::string(host.substr(0, colon));
  return std::string(host);
}

bool LoopbackPeer(std::string_view peer) {
  if (peer.starts_with("::ffff:")) peer.remove_prefix(7);
  return peer == "127.0.0.1" || peer == "::1";
}

Response Make(int status, std::string location, std::string body, std::string file) {
  Response r;
  r.status = status;
  r.location = std::move(location);
  r.body = std::move(body);
  r.file = std::move(file);
  return r;
}

Response NotFound() { return Make(404, "", "404 page not found\n", ""); }

}  // namespace

bool IsLocalhost(const Request& r) {
  std::string host = HostPart(r.host);
  // Both the Host header and the real peer must be loopback, so a remote client sending Host:
  // localhost is still redirected.
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
  return LoopbackPeer(r.peer_address);
}

Handler CreateHTTPHandler(Handler router, std::string challenge_dir) {
  return [router = std::move(router), dir = std::move(challenge_dir)](const Request& r) -> Response {
    if (r.path.starts_with(kChallengePrefix)) {
      std::string token = r.path.substr(kChallengePrefix.size());
      // The token names a single file inside dir, so anything empty or containing ".." or "/" is
      // refused.
      if (token.empty() || token.find("..") != std::string::npos || token.find('/') != std::string::npos)
        return NotFound();
      return Make(200, "", "", dir + "/" + token);
    }
    if (IsLocalhost(r)) return router(r);
    // The redirect keeps the host exactly as sent, port included, and keeps the full target.
    return Make(301, "https://" + r.host + r.target, "", "");
  };
}

net::Handler Port80Handler(net::Handler router, std::string challenge_dir) {
  // Status 0 from the inner router marks "hand it to the real one".
  Handler decide = CreateHTTPHandler([](const Request&) { return Make(0, "", "", ""); }, std::move(challenge_dir));
  return [decide = std::move(decide), router = std::move(router)](net::Request& r, net::ResponseWriter& w) {
    Request q;
    q.path = r.path;
    q.target = r.target;
    q.host = r.host.empty() ? r.Header("Host") : r.host;
    q.peer_address = net::HostOfAddr(r.remote_addr);
    Response a = decide(q);
    if (a.status == 0) return router(r, w);
    if (a.status == 301) return net::Redirect(w, r, a.location, 301);
    if (!a.file.empty()) {
      auto body = base::ReadFile(a.file);
      // A challenge file that cannot be read is answered as not found.
      if (!body) return net::Error(w, 404, "404 page not found");
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("Content-Length", std::to_string(body->size()));
      w.WriteHeader(200);
      // HEAD still gets the headers and Content-Length, but no body.
      if (r.method != "HEAD") (void)w.Write(*body);
      return;
    }
    net::Error(w, a.status, base::Trim(a.body));
  };
}

}  // namespace startup
