#include "panel/startup/startup.h"

namespace startup {

namespace {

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
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
  return LoopbackPeer(r.peer_address);
}

Handler CreateHTTPHandler(Handler router, std::string challenge_dir) {
  return [router = std::move(router), dir = std::move(challenge_dir)](const Request& r) -> Response {
    if (r.path.starts_with(kChallengePrefix)) {
      std::string token = r.path.substr(kChallengePrefix.size());
      if (token.empty() || token.find("..") != std::string::npos || token.find('/') != std::string::npos)
        return NotFound();
      return Make(200, "", "", dir + "/" + token);
    }
    if (IsLocalhost(r)) return router(r);
    return Make(301, "https://" + r.host + r.target, "", "");
  };
}

Handler PlaceholderRouter() {
  return [](const Request&) { return NotFound(); };
}

}  // namespace startup
