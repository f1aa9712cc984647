// Signed HTTP requests to an S3-compatible storage, path-style: the bucket is
// the first path element, the object key follows as it is stored (node keys
// begin with "/", so URLs hold "//"). libcurl signs each request; it signs
// the path and query exactly as written, so the query is built here in its
// canonical form (sorted, RFC 3986, "k=" for a key without a value) and the
// payload's digest always travels in x-amz-content-sha256. That makes the
// signature the same one a reference signer computes for the same request.
//
// Every request is tried up to five times with growing, jittered pauses;
// answers that ask the client to slow down also widen a gap kept between all
// requests of the transport, which successes narrow again. Safe from several
// threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/backup/stream.h"
#include "pkg/base/error.h"

namespace backup {

struct S3Endpoint {
  std::string url;  // base URL, scheme included
  std::string bucket;
  std::string region;
  std::string access_key;
  std::string secret_key;
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct S3Call {
  std::string method = "GET";
  std::string key;  // empty for a request on the bucket
  QueryParams query;
  std::string_view body;  // must stay alive until the call returns
  std::chrono::milliseconds timeout{0};  // the whole request, retries excluded; 0 is no bound
};

struct S3Answer {
  long status = 0;
  std::string body;
  std::string etag;  // as the storage sent it, quotes included; empty when absent
};

struct RetryPolicy {
  int attempts = 5;  // the first included
  std::chrono::milliseconds base_delay{100};
  std::chrono::milliseconds max_delay{20'000};
  std::function<void(std::chrono::milliseconds)> sleep = [](auto d) { std::this_thread::sleep_for(d); };
};

class S3Transport {
 public:
  explicit S3Transport(S3Endpoint ep, RetryPolicy retry = {});

  // The answer of a 2xx status; any other status is an error holding the
  // storage's code and message.
  base::Result<S3Answer> Do(const S3Call& call);

  // A GET whose body is read as it arrives; the error cases are those of Do,
  // known before the first byte is handed out.
  base::Result<std::unique_ptr<Reader>> Open(const S3Call& call);

  const S3Endpoint& Endpoint() const { return ep_; }

 private:
  struct Prepared;
  Prepared Prepare(const S3Call& call) const;
  void Pace();
  void Throttled();
  void Succeeded();

  S3Endpoint ep_;
  RetryPolicy retry_;
  std::mutex mu_;
  std::chrono::milliseconds gap_{0};  // widened by throttling answers
  std::chrono::steady_clock::time_point next_send_{};
};

// The canonical query of a request: keys sorted (then values), both RFC 3986
// encoded, a key without a value written "k=".
std::string CanonicalQuery(const QueryParams& q);
// An object key as a URL path: every byte but the unreserved ones and "/"
// percent-encoded.
std::string EncodeKeyPath(std::string_view key);

}  // namespace backup
