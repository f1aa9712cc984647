// HTTPS GETs of the release server. Only https is spoken, redirects
// included, and the server's certificate is always checked: a release is
// code that will run as root.
#pragma once

#include <chrono>
#include <string>

#include "pkg/base/error.h"

namespace updater {

struct HttpOptions {
  std::chrono::milliseconds limit;  // the whole exchange, body included
  std::string ca_bundle;            // empty: the system's trust store
};

// The body of a 200 answer; any other status is "HTTP %d from %s".
base::Result<std::string> HttpGet(const std::string& url, const HttpOptions& opt);

// Streams a 200 answer's body into fd.
base::Status HttpGetToFd(const std::string& url, const HttpOptions& opt, int fd);

}  // namespace updater
