// Debian's docker-registry on a port for tests, serving HTTPS with a
// certificate of its own (CertFile() is the one to trust) and, when a user
// is given, htpasswd basic authentication. Push builds small images with
// oci_push.py and uploads them through the registry's own API.
//
//   harness::OciRegistry reg({.user = "bob", .password = "s3cret"});
//   ASSERT_TRUE(reg.Start());
//   auto digest = reg.Push(R"({"repo":"team/app","tag":"v1","platforms":[{"arch":"amd64"}]})");
//
// Everything lives in one temporary folder, removed with the object; the
// registry process ends with it. Not safe from several threads at once.
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/base/error.h"

namespace harness {

struct OciRegistryOptions {
  std::string user = {}, password = {};  // empty: anonymous access
  // Where it listens. The panel reaches a registry on loopback only when
  // told to, so flows against the panel binary run it on a fake node's own
  // address: netns is that node's network namespace (/proc/<pid>/ns/net).
  std::string address = "127.0.0.1";
  std::string netns = {};
};

class OciRegistry {
 public:
  explicit OciRegistry(OciRegistryOptions options = {});
  ~OciRegistry();
  OciRegistry(const OciRegistry&) = delete;
  OciRegistry& operator=(const OciRegistry&) = delete;

  base::Status Start();
  void Stop();

  // "<address>:<port>" and "https://<address>:<port>".
  std::string Host() const { return options_.address + ":" + std::to_string(port_); }
  std::string URL() const { return "https://" + Host(); }
  std::string CertFile() const { return dir_ + "/tls.crt"; }
  // The registry's own log so far.
  std::string LogText() const;

  // Pushes the images a description names (see oci_push.py); answers the
  // digest its tag points at.
  base::Result<std::string> Push(const std::string& description_json);

 private:
  base::Status StartOn(int port);

  OciRegistryOptions options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace harness
