// A small blocking HTTP/1.1 client for the cases libcurl does not fit: HTTP
// over a byte stream that a dialer supplies (a unix socket, an SSH channel
// bridged to a socket pair) with TLS on top when asked. One request per
// connection. Safe from any thread; every call is independent.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/net/http.h"
#include "pkg/net/tls.h"
#include "pkg/net/websocket.h"

namespace net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://; the host names the Host header and TLS name
  Headers headers{};
  std::string body{};
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

struct ClientOptions {
  Dialer dialer{};  // unset: TCP to the URL's host and port
  TlsClientConfig tls{};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // whole exchange
  size_t max_body_bytes = 64 << 20;
};

base::Result<ClientResponse> Fetch(const ClientRequest& req, const ClientOptions& opts = {});

}  // namespace net
