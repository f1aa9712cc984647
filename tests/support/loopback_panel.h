// The panel's router on a real HTTP server on loopback, and curl as the
// client: what a browser or a proxy in front of the panel would meet.
// Header-only: a test that includes it links the router.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "panel/router/router.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/net/server.h"

namespace support {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(base::ToLower(name));
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(base::ToLower(name)) > 0; }
};

// curl -s -i with the arguments; the URL is one of them. The time limit
// leaves room for a route that talks to a slow peer on a loaded machine.
inline Reply Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(base::ShellJoin(argv).c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  Reply r;
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  auto lines = base::Split(out.substr(0, end), "\r\n");
  if (lines.empty() || lines[0].size() < 12) return r;
  r.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); i++) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace(base::ToLower(lines[i].substr(0, colon)), base::Trim(lines[i].substr(colon + 1)));
  }
  r.body = out.substr(end + 4);
  return r;
}

// A router on its own server at 127.0.0.1 and a free port, with its loop
// handler as start-up wires it; a test about the worker pool may make it
// smaller than the panel's own.
class Panel {
 public:
  // write_timeout: the server's write limit, as the gateway and the port-80
  // server set one for the panel's answers (none unless given).
  explicit Panel(router::Options opts, size_t max_workers = net::ServerOptions{}.max_workers,
                 std::chrono::milliseconds write_timeout = {})
      : router_(std::move(opts)),
        server_(router_.Handler(),
                {.write_timeout = write_timeout, .loop_handler = router_.LoopHandler(), .max_workers = max_workers}) {
    auto l = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    auto s = server_.Start();
    EXPECT_TRUE(s) << s.error().message();
  }
  ~Panel() { server_.Close(); }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  // curl from 127.0.0.1, then the extra arguments, then the URL.
  Reply Get(const std::string& path, std::vector<std::string> extra = {}) const {
    extra.push_back(URL(path));
    return Curl(extra);
  }
  // The same from 127.0.0.2: a peer that is neither loopback's 127.0.0.1 nor trusted.
  Reply GetFromOutside(const std::string& path, std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {"--interface", "127.0.0.2"});
    return Get(path, std::move(extra));
  }

 private:
  router::Router router_;
  net::Server server_;
};

}  // namespace support
