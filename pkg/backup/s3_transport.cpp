/*
 * Sends S3 requests over libcurl, with curl computing the AWS SigV4 signature from the endpoint's
 * keys and region, and retries failed attempts with jittered exponential backoff. Prepare builds
 * the URL, the payload hash and the signing spec once per call. Each attempt gets a fresh curl
 * handle from NewHandle, and Judge sorts its outcome into success, a retryable error or a final
 * error. Do buffers the whole answer, while Open hands back an S3BodyReader that streams a GET
 * body. Pace, Throttled and Succeeded share a send gap under mu_ that spaces requests across
 * threads: throttling doubles the gap and success halves it.
 */
#include "pkg/backup/s3_transport.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <random>

#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace backup {
namespace {

// These are the RFC 3986 unreserved characters, the only ones SigV4 canonical encoding leaves as
// they are.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every other byte becomes %XX in upper-case hex, one escape per byte, so a multibyte UTF-8
// character gives several escapes. For example, "a b/c" becomes "a%20b/c" with keep_slash and
// "a%20b%2Fc" without it.
std::string Encode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Answers that ask the client to slow down, by status or by the storage's code.
bool Throttling(long status, std::string_view code) {
  static constexpr std::string_view kCodes[] = {"SlowDown", "Throttling", "ThrottlingException",
                                                "RequestLimitExceeded", "TooManyRequests", "RequestThrottled"};
  // Statuses 429 and 503 count as throttling whatever the body says; the code list also catches
  // throttles sent with other statuses.
  return status == 429 || status == 503 || std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

bool RetryableStatus(long status, std::string_view code) {
  // Every 5xx is retried, as are throttles and RequestTimeout, whatever status carries them; all
  // other 4xx answers are final.
  return status >= 500 || Throttling(status, code) || code == "RequestTimeout";
}

// Only connection and transfer failures are retried; any other curl error, such as a malformed
// URL, ends the call at once.
bool RetryableCurl(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

struct StorageError {
  std::string code, message;
};

// A body that is not XML, such as an empty one, gives an empty code and message, and StatusText
// then falls back to "status N".
StorageError ParseError(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return {};
  auto e = doc.child("Error");
  return {e.child_value("Code"), e.child_value("Message")};
}

// For example, code NoSuchKey with message "Not found" and status 404 gives "NoSuchKey: Not found
// (status 404)".
std::string StatusText(long status, const StorageError& e) {
  if (e.code.empty()) return fmt::format("status {}", status);
  if (e.message.empty()) return fmt::format("{} (status {})", e.code, status);
  return fmt::format("{}: {} (status {})", e.code, e.message, status);
}

size_t AppendBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// curl calls this once per header line, including the status line. The header name matches without
// regard to case, the value keeps its quotes, and a later ETag line replaces an earlier one.
size_t TakeETag(char* p, size_t size, size_t n, void* ud) {
  std::string_view line(p, size * n);
  if (line.size() > 5 && base::ToLower(line.substr(0, 5)) == "etag:")
    *static_cast<std::string*>(ud) = base::Trim(line.substr(5));
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// One attempt's result before it is judged.
struct Exchange {
  CURLcode code = CURLE_OK;
  std::string curl_error;
  long status = 0;
  std::string body;
  std::string etag;
};

// A handle set up for one attempt of the call; the caller owns what it points into.
struct Handle {
  CurlPtr curl;
  SlistPtr headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange ex;
};

}  // namespace

// Pairs are encoded before sorting, so the order is by encoded key and then encoded value, as
// SigV4 requires. The same string goes into the URL, so what curl signs matches what is sent. For
// example, {uploadId: "a b", partNumber: "2"} gives "partNumber=2&uploadId=a%20b".
std::string CanonicalQuery(const QueryParams& q) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(q.size());
  for (const auto& [k, v] : q) enc.emplace_back(Encode(k, false), Encode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string EncodeKeyPath(std::string_view key) { return Encode(key, true); }

struct S3Transport::Prepared {
  std::string url;
  std::string payload_sha256;  // hex
  std::string sigv4;
  std::string method;
};

S3Transport::S3Transport(S3Endpoint ep, RetryPolicy retry) : ep_(std::move(ep)), retry_(std::move(retry)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

S3Transport::Prepared S3Transport::Prepare(const S3Call& call) const {
  Prepared p;
  std::string base = ep_.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  p.url = base + "/" + Encode(ep_.bucket, false);
  if (!call.key.empty()) p.url += "/" + EncodeKeyPath(call.key);
  if (!call.query.empty()) p.url += "?" + CanonicalQuery(call.query);
  // The body is hashed even when empty, because the hash is sent as x-amz-content-sha256, which
  // SigV4 requests to S3 carry.
  p.payload_sha256 = base::HexEncode(crypto::Sha256(call.body));
  // curl's SigV4 option takes "provider1:provider2:region:service".
  p.sigv4 = "aws:amz:" + ep_.region + ":s3";
  p.method = call.method;
  return p;
}

namespace {

std::unique_ptr<Handle> NewHandle(const S3Endpoint& ep, const S3Call& call, const std::string& url,
                                  const std::string& sha, const std::string& sigv4) {
  auto h = std::make_unique<Handle>();
  h->curl.reset(curl_easy_init());
  CURL* c = h->curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // NOSIGNAL stops curl from using signals for timeouts, which a process with several threads
  // needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, ep.access_key.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, ep.secret_key.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, TakeETag);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &h->ex.etag);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vm");
  // Parts are large, and waiting for a "100 Continue" that some storages
  // never send only adds a pause. (Dropping the header instead would get it
  // signed as an empty one.)
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
  // A zero or negative timeout sets no limit, leaving curl's default of no total limit.
  if (call.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(call.timeout.count()));

  curl_slist* l = nullptr;
  l = curl_slist_append(l, ("x-amz-content-sha256: " + sha).c_str());
  // Without a type of its own curl would sign a form type for bodies.
  l = curl_slist_append(l, "Content-Type: application/octet-stream");
  h->headers.reset(l);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, l);

  if (call.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (call.method == "DELETE") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    // POSTFIELDS does not copy the body, so call.body must outlive the handle. A custom method
    // such as PUT keeps curl's body handling while changing the verb.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.body.size()));
    if (call.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  return h;
}

}  // namespace

// The next slot is reserved under the lock, but the sleep happens outside it. So with a 100 ms
// gap, three threads arriving together sleep 0, 100 and 200 ms without blocking each other on mu_.
void S3Transport::Pace() {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    at = std::max(now, next_send_);
    next_send_ = at + gap_;
  }
  std::this_thread::sleep_until(at);
}

void S3Transport::Throttled() {
  std::lock_guard lock(mu_);
  // Doubling a zero gap stays zero, so the clamp lifts it to 50 ms; later throttles give 100, 200
  // and so on, up to 5 s.
  gap_ = std::clamp(gap_ * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(5000));
}

void S3Transport::Succeeded() {
  std::lock_guard lock(mu_);
  gap_ /= 2;
  // Halving 50 ms gives 25, then 12; 6 is under 10 ms, so the gap drops to zero.
  if (gap_ < std::chrono::milliseconds(10)) gap_ = std::chrono::milliseconds(0);
}

namespace {

// Judges one attempt: nothing for success, else the error and whether to try again.
struct Verdict {
  bool ok = false;
  bool retry = false;
  bool throttle = false;
  base::Error err;
};

// Any 2xx is success without looking at the body. The throttle flag is kept apart from retry so
// that Do widens the gap even when it gives up.
Verdict Judge(const Exchange& ex) {
  Verdict v;
  if (ex.code != CURLE_OK) {
    v.retry = RetryableCurl(ex.code);
    v.err = base::Errorf("{}", ex.curl_error.empty() ? curl_easy_strerror(ex.code) : ex.curl_error);
    return v;
  }
  if (ex.status >= 200 && ex.status < 300) {
    v.ok = true;
    return v;
  }
  auto se = ParseError(ex.body);
  v.throttle = Throttling(ex.status, se.code);
  v.retry = RetryableStatus(ex.status, se.code);
  v.err = base::Error(StatusText(ex.status, se));
  return v;
}

// The cap is the smaller of max_delay and base_delay shifted by attempt, with the shift limited to
// 20; the wait is uniform between half the cap and the cap. For example, a 100 ms base at attempt
// 3 gives an 800 ms cap, so the wait falls between 400 and 800 ms. max(cap, 1) keeps the range
// valid when the cap is 0.
std::chrono::milliseconds Backoff(const RetryPolicy& r, int attempt) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto cap = std::min<int64_t>(r.max_delay.count(), r.base_delay.count() << std::min(attempt, 20));
  std::uniform_int_distribution<int64_t> d(cap / 2, std::max<int64_t>(cap, 1));
  return std::chrono::milliseconds(d(rng));
}

}  // namespace

base::Result<S3Answer> S3Transport::Do(const S3Call& call) {
  Prepared p = Prepare(call);
  auto one = [&]() -> std::pair<base::Result<S3Answer>, Verdict> {
    auto h = NewHandle(ep_, call, p.url, p.payload_sha256, p.sigv4);
    curl_easy_setopt(h->curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(h->curl.get(), CURLOPT_WRITEDATA, &h->ex.body);
    h->ex.code = curl_easy_perform(h->curl.get());
    h->ex.curl_error = h->errbuf;
    curl_easy_getinfo(h->curl.get(), CURLINFO_RESPONSE_CODE, &h->ex.status);
    Verdict v = Judge(h->ex);
    return {S3Answer{h->ex.status, std::move(h->ex.body), std::move(h->ex.etag)}, std::move(v)};
  };
  for (int n = 1;; ++n) {
    Pace();
    auto [value, verdict] = one();
    if (verdict.ok) {
      Succeeded();
      return std::move(value);
    }
    if (verdict.throttle) Throttled();
    if (!verdict.retry || n >= retry_.attempts) return base::Fail(verdict.err);
    retry_.sleep(Backoff(retry_, n - 1));
  }
}

// The body of a GET, pulled from the connection as the reader asks; one
// transfer per reader, driven on the reader's thread.
class S3BodyReader : public Reader {
 public:
  explicit S3BodyReader(std::unique_ptr<Handle> h) : h_(std::move(h)), multi_(curl_multi_init()) {
    curl_easy_setopt(h_->curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(h_->curl.get(), CURLOPT_WRITEDATA, &buf_);
    curl_multi_add_handle(multi_, h_->curl.get());
  }
  // The easy handle is removed before the multi handle is cleaned up; h_ itself is destroyed after
  // this body, when members are destroyed.
  ~S3BodyReader() override {
    curl_multi_remove_handle(multi_, h_->curl.get());
    curl_multi_cleanup(multi_);
  }

  // Runs until the first body bytes or the end; then the status is known.
  Exchange Start() {
    while (buf_.empty() && !done_) Step();
    // For a 2xx answer the first body bytes stay in buf_ for Read. For any other status the whole
    // body is drained, so Judge can parse the error XML.
    Exchange ex;
    ex.code = done_ ? result_ : CURLE_OK;
    ex.curl_error = h_->errbuf;
    curl_easy_getinfo(h_->curl.get(), CURLINFO_RESPONSE_CODE, &ex.status);
    if (!(ex.status >= 200 && ex.status < 300) && ex.code == CURLE_OK) {
      while (!done_) Step();
      ex.code = result_;
      ex.body = buf_;
    }
    return ex;
  }

  base::Result<size_t> Read(char* out, size_t n) override {
    // buf_ is cleared only once everything in it has been handed out, so memory holds about what
    // one step delivers. Read returns 0 at a clean end, and a curl error only after all buffered
    // bytes are read.
    while (off_ == buf_.size() && !done_) {
      buf_.clear();
      off_ = 0;
      Step();
    }
    if (off_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - off_);
      std::memcpy(out, buf_.data() + off_, k);
      off_ += k;
      return k;
    }
    if (result_ != CURLE_OK)
      return base::Fail("{}", h_->errbuf[0] ? h_->errbuf : curl_easy_strerror(result_));
    return size_t{0};
  }

 private:
  void Step() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    // Waiting up to 1000 ms for socket activity, and only when no new bytes arrived, keeps the
    // loop from spinning.
    if (!done_ && buf_.size() == off_) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  std::unique_ptr<Handle> h_;
  CURLM* multi_;
  std::string buf_;
  size_t off_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

// Only the start of the transfer is retried: each attempt builds a new reader, and a rejected one
// is dropped at the end of its iteration. Errors raised later by Read are returned to the caller
// and not retried.
base::Result<std::unique_ptr<Reader>> S3Transport::Open(const S3Call& call) {
  Prepared p = Prepare(call);
  for (int n = 1;; ++n) {
    Pace();
    auto reader = std::make_unique<S3BodyReader>(NewHandle(ep_, call, p.url, p.payload_sha256, p.sigv4));
    Exchange ex = reader->Start();
    Verdict v = Judge(ex);
    if (v.ok) {
      Succeeded();
      return std::unique_ptr<Reader>(std::move(reader));
    }
    if (v.throttle) Throttled();
    if (!v.retry || n >= retry_.attempts) return base::Fail(v.err);
    retry_.sleep(Backoff(retry_, n - 1));
  }
}

}  // namespace backup
