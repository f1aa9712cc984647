// The request and response types every HTTP handler of the programs sees.
// Handlers are plain functions (Request&, ResponseWriter&) run on a server's
// worker pool, so they may block on the database or SSH. Neither type is safe
// for concurrent use: one handler thread owns both for the request's life.
// No Beast, Asio or OpenSSL type appears here, so including this header is
// cheap for the panel's handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace net {

class EventStream;
class WebSocket;
struct EventStreamOptions;
struct UpgradeOptions;

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of the field, empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every value
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Decoded query or form values: name to values in order of appearance.
using Values = std::map<std::string, std::vector<std::string>>;
// The first value of name, empty when absent.
std::string FirstValue(const Values& v, std::string_view name);
// Parses "a=1&b=2" with percent- and plus-decoding. Malformed pairs are kept
// as far as they decode; an invalid escape fails the whole text.
base::Result<Values> ParseQuery(std::string_view raw);

struct Cookie {
  std::string name{}, value{};
  std::string path{}, domain{};
  int64_t expires = 0;   // Unix seconds; 0 = no Expires attribute
  int max_age = 0;       // > 0 Max-Age=n; < 0 Max-Age=0 (delete); 0 none
  bool secure = false, http_only = false;
  enum class SameSite { kUnset, kLax, kStrict, kNone } same_site = SameSite::kUnset;
  // The Set-Cookie value.
  std::string String() const;
};

struct FilePart {
  std::string field, filename, content_type;
  std::string data;
};
struct MultipartForm {
  Values values;
  std::vector<FilePart> files;
};

// Opaque per-connection state; belongs to pkg/net.
struct ConnState;

class Request {
 public:
  std::string method;       // "GET"
  std::string target;       // request target as sent: "/a%20b?x=1"
  std::string path;         // decoded path: "/a b"
  std::string raw_query;    // "x=1"
  std::string host;         // Host header
  int version = 11;         // 10, 11, or 20 for HTTP/2
  Headers headers;
  // The socket's own peer, "ip:port" (IPv6 in brackets), never a forwarded
  // header. Loopback-only endpoints test this.
  std::string remote_addr;
  bool tls = false;
  std::string server_name;  // SNI of the TLS handshake
  std::optional<uint64_t> content_length;  // none when chunked or absent

  std::string Header(std::string_view name) const { return headers.Get(name); }
  const Values& Query() const;
  std::string QueryValue(std::string_view name) const { return FirstValue(Query(), name); }
  std::optional<std::string> CookieValue(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> Cookies() const;

  // Reads up to n bytes of the body; 0 at its end. Blocks the handler thread
  // while the server's read limit allows.
  base::Result<size_t> ReadBody(char* buf, size_t n);
  // The whole (rest of the) body; fails when it exceeds max_bytes.
  base::Result<std::string> Body(size_t max_bytes = 10 << 20);
  // Query values merged with an application/x-www-form-urlencoded body (body
  // values first, as they take precedence).
  base::Result<Values> Form(size_t max_bytes = 10 << 20);
  base::Result<MultipartForm> Multipart(size_t max_bytes = 32 << 20);

  // Built by the server (or by tests through NewTestRequest).
  std::shared_ptr<ConnState> conn;
  std::string prefetched_body;  // body bytes given up front (tests, proxies)

 private:
  mutable std::optional<Values> query_;
  size_t prefetched_pos_ = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends nothing yet; the status goes out with the first flush.
  virtual void WriteHeader(int status) = 0;
  // Buffers body bytes; a full buffer is flushed. Without a Content-Length
  // header set by the handler, a flushed answer is chunked.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends the status, headers and every buffered byte now.
  virtual base::Status Flush() = 0;
  virtual bool HeaderSent() const = 0;
  virtual int Status() const = 0;

  // Hands the connection to an event stream: sends the status (200 unless
  // set) and headers, then returns a stream that lives on after the handler
  // returns and holds no thread.
  virtual base::Result<std::shared_ptr<EventStream>> StartEventStream(const EventStreamOptions& opts) = 0;
  // Answers a WebSocket handshake and returns the session; a refused
  // handshake has been answered with an HTTP error. The server's time
  // limits no longer apply to the connection.
  virtual base::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const Request& r, const UpgradeOptions& opts) = 0;

  // For pkg/net: the connection behind this writer (none in test writers).
  virtual std::shared_ptr<ConnState> Conn() { return nullptr; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// A plain-text error answer: status, "text/plain; charset=utf-8", text and a
// newline.
void Error(ResponseWriter& w, int status, std::string_view text);
// Redirects to url with status (301, 302, 303, 307, 308).
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);
void SetCookie(ResponseWriter& w, const Cookie& c);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(int64_t unix_seconds);
// Reads the IMF-fixdate, RFC 850 and asctime forms.
std::optional<int64_t> ParseHttpDate(std::string_view text);
std::string_view StatusText(int status);
// Host part of "ip:port", "[v6]:port" or a bare address.
std::string HostOfAddr(std::string_view addr);

// A writer that records the answer in memory, for handler tests.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  bool HeaderSent() const override { return sent_; }
  int Status() const override { return status_ ? status_ : 200; }
  base::Result<std::shared_ptr<EventStream>> StartEventStream(const EventStreamOptions&) override;
  base::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const Request&, const UpgradeOptions&) override;

  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }

 private:
  Headers headers_;
  int status_ = 0;
  bool sent_ = false;
  int flushes_ = 0;
  std::string body_;
};

// A request for handler tests: target split into path and query, body given.
Request NewTestRequest(std::string_view method, std::string_view target, std::string body = {});

}  // namespace net
