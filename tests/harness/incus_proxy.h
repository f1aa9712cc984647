// A stand-in for a node's container-manager proxy (incus_proxy.py): mutual
// TLS on a loopback port, the health check, the server record, instance
// listings and interactive execs with their WebSockets. Tests steer it and
// read what it saw through files of its state folder; the script's head
// lists them.
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/base/error.h"

namespace harness {

struct IncusProxyOptions {
  std::string server_cert_pem, server_key_pem;
  // The one client certificate the proxy accepts.
  std::string client_cert_pem;
  // 0: a port of the stand-in's choosing. A fixed one is for a proxy that
  // stands where a node's own listens (127.0.0.1:8443 of a fake node).
  int port = 0;
  // A network namespace to listen in (/proc/<pid>/ns/net); empty: the
  // caller's.
  std::string netns = {};
};

class IncusProxy {
 public:
  // dir is made when missing; files of an earlier run in it are replaced.
  IncusProxy(std::string dir, IncusProxyOptions options);
  ~IncusProxy();
  IncusProxy(const IncusProxy&) = delete;
  IncusProxy& operator=(const IncusProxy&) = delete;

  // Starts python3 on a port of its choosing and waits until it listens.
  base::Status Start();
  void Stop();

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }

  base::Status Write(const std::string& name, const std::string& text);
  // The text of a state file, empty when missing.
  std::string Read(const std::string& name) const;
  // Connections accepted so far.
  int Accepted() const;
  // Waits up to timeout_ms for a line equal to line in the "events" file;
  // the default leaves room for a loaded machine.
  bool WaitEvent(const std::string& line, int timeout_ms = 30000) const;

 private:
  std::string dir_;
  IncusProxyOptions options_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace harness
