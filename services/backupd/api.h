// The HTTP API of the backup server: the token check in front of a route
// table of fourteen routes over the block and manifest stores. It sees an
// exchange only through the small interface below, which the program adapts
// the HTTP server's request and writer to, so the routes run the same under
// the real server and in tests. Serve is safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "services/backupd/auth.h"
#include "services/backupd/block_store.h"
#include "services/backupd/manifest_store.h"

namespace backupd {

struct ApiRequest {
  std::string method;
  std::string target;  // as sent: percent-encoded path and query
  // First value of a header field, empty when absent.
  std::function<std::string(std::string_view)> header;
  // Up to n bytes of the body; 0 at its end.
  std::function<base::Result<size_t>(char*, size_t)> read_body;
};

class ApiResponse {
 public:
  virtual ~ApiResponse() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Once, before the first Write; a missing call means 200.
  virtual void WriteHeader(int status) = 0;
  virtual base::Status Write(std::string_view data) = 0;
  // A large piece of a long answer, sent while the caller makes the next
  // one; a failure may show only on a later call.
  virtual base::Status WriteAhead(std::string piece) { return Write(piece); }
};

struct ApiOptions {
  int64_t gc_grace_seconds = 86400;
  std::function<int64_t()> now = base::UnixNow;  // Unix seconds, for collections
};

class Api {
 public:
  Api(BlockStore& blocks, ManifestStore& manifests, Authenticator& auth, ApiOptions opts = {})
      : blocks_(blocks), manifests_(manifests), auth_(auth), opts_(std::move(opts)) {}

  void Serve(const ApiRequest& r, ApiResponse& w);

 private:
  struct Route;
  void Dispatch(const ApiRequest& r, ApiResponse& w);

  BlockStore& blocks_;
  ManifestStore& manifests_;
  Authenticator& auth_;
  const ApiOptions opts_;
};

}  // namespace backupd
