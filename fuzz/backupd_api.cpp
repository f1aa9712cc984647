// The backup server's HTTP API as a node reaches it: the token check, the
// route table and what each route reads from the body (blocks, manifests,
// the JSON of checks, verifications and merges), over stores in a scratch
// folder made anew for each input.
//
// Input: a flag byte, then "METHOD\nTARGET\n", then, when the flag's low bit
// is set, "SERVER\nTOKEN\n" sent as they are (else a valid token is made),
// then the body.
#include <fmt/core.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "services/backupd/api.h"

namespace {

constexpr int64_t kNow = 1'750'000'000;

class Recorder : public backupd::ApiResponse {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int status) override {
    if (status_ != 0 || status < 100 || status > 599) std::abort();
    status_ = status;
  }
  base::Status Write(std::string_view data) override {
    body_.append(data);
    return base::Ok();
  }

 private:
  int status_ = 0;
  std::string body_;
};

}  // namespace

// Durability is not under test, and a sync on a busy disk costs milliseconds
// of every input: the stores' syncs land here instead of in the C library.
extern "C" int fsync(int) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Nonces are forgotten after each input (a time-to-live below zero), or
  // the growing memory would read as a leak of every input.
  static backupd::Authenticator auth(
      backupd::AuthOptions{.now_nanos = [] { return kNow * 1'000'000'000; }, .nonce_ttl_seconds = -1});
  static bool registered = (auth.RegisterServer("node.1", "secret"), true);
  (void)registered;
  static uint64_t nonce = 0;

  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string method(fuzz::Line(rest)), target(fuzz::Line(rest)), server, token;
  if (flags & 1) {
    server = fuzz::Line(rest);
    token = fuzz::Line(rest);
  } else {
    server = "node.1";
    std::string msg = fmt::format("{}:node.1:{}", kNow, ++nonce);
    token = base::Base64Encode(msg + ":" + base::Base64Encode(crypto::HmacSha256("secret", msg)));
  }
  std::string body(rest);

  std::string root = fuzz::Scratch() + "/store";
  {
    auto blocks = backupd::BlockStore::New(root);
    auto manifests = backupd::ManifestStore::New(root);
    if (!blocks || !manifests) std::abort();
    backupd::Api api(**blocks, **manifests, auth, backupd::ApiOptions{0, [] { return kNow; }});
    size_t pos = 0;
    backupd::ApiRequest r{method, target,
                          [&](std::string_view name) -> std::string {
                            if (base::ToLower(name) == "x-tavrinx-server") return server;
                            if (base::ToLower(name) == "x-tavrinx-token") return token;
                            if (base::ToLower(name) == "accept-encoding" && (flags & 2)) return "zstd";
                            return {};
                          },
                          [&](char* buf, size_t n) -> base::Result<size_t> {
                            size_t k = std::min(n, body.size() - pos);
                            std::copy_n(body.data() + pos, k, buf);
                            pos += k;
                            return k;
                          }};
    Recorder w;
    api.Serve(r, w);
  }
  std::filesystem::remove_all(root);
  auth.SweepNonces();
  return 0;
}
