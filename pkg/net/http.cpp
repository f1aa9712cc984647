/*
 * Holds the server's request and response helpers. Header fields sit in insertion order with
 * case-insensitive lookup. A request's body is read from its prefetched bytes first, then from the
 * connection, and Body, Form and Multipart build on that. Query text is parsed once, cached, and
 * merged after the body's form values. The module also covers cookies, status text, error and
 * redirect answers, and HTTP dates. RecordingWriter captures status and body for tests and refuses
 * streams and WebSockets.
 */
#include "pkg/net/http.h"

#include <strings.h>

#include <ctime>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "pkg/base/strings.h"
#include "pkg/net/event_stream.h"
#include "pkg/net/websocket.h"

namespace net {

namespace {
// Sizes are compared first, so strncasecmp never reads past the shorter view; folding is ASCII
// only.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// Returns the first match in insertion order; a missing field and an empty value both give "", so
// Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (IEquals(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : fields_)
    if (IEquals(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (auto& f : fields_)
    if (IEquals(f.first, name)) return true;
  return false;
}

// Every field of that name in any letter case is removed first, so the new one moves to the end of
// the order.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

// Keeps earlier fields of the same name; Values then returns all of them in order.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](auto& f) { return IEquals(f.first, name); });
}

// Both a missing key and a key with an empty list give "".
std::string FirstValue(const Values& v, std::string_view name) {
  auto it = v.find(std::string(name));
  if (it == v.end() || it->second.empty()) return {};
  return it->second.front();
}

// Splits on '&' and each pair on its first '='. Empty pairs are skipped, and a key without '='
// gets an empty value. For example "a=1&&a=2&b" gives a:[1,2] and b:[""].
base::Result<Values> ParseQuery(std::string_view raw) {
  Values out;
  auto decode = [](std::string_view s) -> std::optional<std::string> {
    std::string o;
    o.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
      char c = s[i];
      if (c == '+') {
        o.push_back(' ');
      } else if (c == '%') {
        // A '%' needs two more characters, so "%4" at the end fails the whole query.
        if (i + 2 >= s.size()) return std::nullopt;
        auto hex = [](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        int a = hex(s[i + 1]), b = hex(s[i + 2]);
        if (a < 0 || b < 0) return std::nullopt;
        // For example "%2F" gives 2*16+15 = 47, which is '/'.
        o.push_back(char(a * 16 + b));
        i += 2;
      } else {
        o.push_back(c);
      }
    }
    return o;
  };
  size_t pos = 0;
  // The explicit breaks when amp reaches the end stop the loop; an empty raw yields one empty pair
  // and breaks at once.
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) {
      if (amp == raw.size()) break;
      continue;
    }
    size_t eq = pair.find('=');
    auto k = decode(pair.substr(0, eq));
    auto v = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // One bad escape anywhere rejects the whole query, and no partial result is kept.
    if (!k || !v) return base::Fail("invalid escape in query {:?}", std::string(pair));
    out[*k].push_back(*v);
    if (amp == raw.size()) break;
  }
  return out;
}

// A negative max_age is written as Max-Age=0, asking the client to drop the cookie, while zero
// leaves the attribute out. expires is Unix seconds formatted by HttpDate.
std::string Cookie::String() const {
  std::string s = name + "=" + value;
  if (!path.empty()) s += "; Path=" + path;
  if (!domain.empty()) s += "; Domain=" + domain;
  if (expires > 0) s += "; Expires=" + HttpDate(expires);
  if (max_age > 0) s += fmt::format("; Max-Age={}", max_age);
  if (max_age < 0) s += "; Max-Age=0";
  if (http_only) s += "; HttpOnly";
  if (secure) s += "; Secure";
  switch (same_site) {
    case SameSite::kLax: s += "; SameSite=Lax"; break;
    case SameSite::kStrict: s += "; SameSite=Strict"; break;
    case SameSite::kNone: s += "; SameSite=None"; break;
    case SameSite::kUnset: break;
  }
  return s;
}

// Parsed on first call into the cached query_. A malformed query reads as empty rather than
// failing, and later changes to raw_query are not seen.
const Values& Request::Query() const {
  if (!query_) {
    auto q = ParseQuery(raw_query);
    query_ = q ? std::move(*q) : Values{};
  }
  return *query_;
}

// Each Cookie line is split on ';'. Parts with no '=' or an empty name are skipped, and one pair
// of surrounding quotes is stripped. For example `a="x y"; =b; c` gives only (a, x y).
std::vector<std::pair<std::string, std::string>> Request::Cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& line : headers.Values("Cookie")) {
    for (auto& part : base::Split(line, ";")) {
      std::string_view p = base::TrimView(part);
      if (p.empty()) continue;
      size_t eq = p.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view v = p.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.emplace_back(std::string(base::TrimView(p.substr(0, eq))), std::string(v));
    }
  }
  return out;
}

// Names match case-sensitively, and the first pair wins when a name repeats.
std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (auto& [k, v] : Cookies())
    if (k == name) return v;
  return std::nullopt;
}

// Defined in conn.cpp: reads through the connection.
base::Result<size_t> ConnReadBody(ConnState& c, char* buf, size_t n);

// A call that drains the last prefetched bytes returns fewer than n even when the connection holds
// more. Without a connection, zero means the body ended.
base::Result<size_t> Request::ReadBody(char* buf, size_t n) {
  if (prefetched_pos_ < prefetched_body.size()) {
    size_t k = std::min(n, prefetched_body.size() - prefetched_pos_);
    std::copy_n(prefetched_body.data() + prefetched_pos_, k, buf);
    prefetched_pos_ += k;
    return k;
  }
  if (!conn) return size_t(0);
  return ConnReadBody(*conn, buf, n);
}

// Reads 16 KiB at a time until a zero-length read. A body of exactly max_bytes is accepted; one
// byte more fails, and the bytes read so far stay consumed.
base::Result<std::string> Request::Body(size_t max_bytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ReadBody(buf, sizeof buf);
    if (!n) return base::Fail(n.error().Wrap("read body"));
    if (*n == 0) return out;
    if (out.size() + *n > max_bytes) return base::Fail("request body too large");
    out.append(buf, *n);
  }
}

// The body is parsed only for POST, PUT or PATCH with that exact media type; parameters after ';'
// are ignored. Query values are then appended after body values of the same key.
base::Result<Values> Request::Form(size_t max_bytes) {
  Values out;
  std::string ct = Header("Content-Type");
  if ((method == "POST" || method == "PUT" || method == "PATCH") &&
      base::TrimView(ct.substr(0, ct.find(';'))) == "application/x-www-form-urlencoded") {
    auto body = Body(max_bytes);
    if (!body) return base::Fail(body.error());
    auto v = ParseQuery(*body);
    if (!v) return base::Fail(v.error());
    out = std::move(*v);
  }
  for (auto& [k, vs] : Query())
    for (auto& v : vs) out[k].push_back(v);
  return out;
}

namespace {

// Value of a parameter such as boundary="x" in a header value.
std::string HeaderParam(std::string_view value, std::string_view key) {
  // The key must match whole, so asking for "name" never picks up "filename=". The media type
  // before the first ';' has no '=' and is skipped.
  for (auto& part : base::Split(value, ";")) {
    std::string_view p = base::TrimView(part);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (!IEquals(base::TrimView(p.substr(0, eq)), key)) continue;
    std::string_view v = base::TrimView(p.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

}  // namespace

// Unlike Form, the media type here is compared case-insensitively. The whole body, at most
// max_bytes, is held in memory, and each part's data is copied out of it.
base::Result<MultipartForm> Request::Multipart(size_t max_bytes) {
  std::string ct = Header("Content-Type");
  if (!IEquals(base::TrimView(ct.substr(0, ct.find(';'))), "multipart/form-data"))
    return base::Fail("request is not multipart/form-data");
  std::string boundary = HeaderParam(ct, "boundary");
  if (boundary.empty() || boundary.size() > 200) return base::Fail("multipart: missing boundary");
  auto body = Body(max_bytes);
  if (!body) return base::Fail(body.error());
  std::string_view b = *body;
  const std::string delim = "--" + boundary;
  MultipartForm form;
  size_t pos = b.find(delim);
  if (pos == std::string_view::npos) return base::Fail("multipart: no boundary in body");
  for (;;) {
    pos += delim.size();
    // A "--" right after the delimiter closes the form, so anything after it, like any preamble
    // before the first delimiter, is ignored.
    if (b.substr(pos, 2) == "--") return form;  // closing delimiter
    if (b.substr(pos, 2) != "\r\n") return base::Fail("multipart: malformed delimiter line");
    pos += 2;
    size_t head_end = b.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return base::Fail("multipart: part without header end");
    Headers ph;
    for (auto& line : base::Split(b.substr(pos, head_end - pos), "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      ph.Add(base::TrimView(std::string_view(line).substr(0, colon)), base::TrimView(std::string_view(line).substr(colon + 1)));
    }
    size_t data_start = head_end + 4;
    // The CRLF before the next delimiter belongs to that delimiter, so it is not part of the data.
    size_t next = b.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return base::Fail("multipart: unterminated part");
    std::string_view data = b.substr(data_start, next - data_start);
    std::string disp = ph.Get("Content-Disposition");
    std::string name = HeaderParam(disp, "name");
    // Any disposition containing "filename=", even with an empty name, makes the part a file;
    // otherwise it is a value under its name.
    if (disp.find("filename=") != std::string::npos) {
      form.files.push_back({name, HeaderParam(disp, "filename"), ph.Get("Content-Type"), std::string(data)});
    } else {
      form.values[name].emplace_back(data);
    }
    // Skipping only the CRLF leaves pos on the delimiter, which the loop head steps over.
    pos = next + 2;
  }
}

// Codes not listed get the generic text "Status".
std::string_view StatusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

// Any Content-Length set earlier is dropped because the body is replaced. The text goes out with a
// trailing newline, and a failed write is ignored.
void Error(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

namespace {
// Covers both quote kinds, so the result can sit inside a double-quoted attribute as well as in
// text.
std::string HtmlEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&#34;"; break;
      case '\'': o += "&#39;"; break;
      default: o.push_back(c);
    }
  }
  return o;
}
}  // namespace

// Location holds url as given, and only the HTML link escapes it. HEAD gets the content type but
// no body, so its headers match GET.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  w.Header().Set("Location", url);
  if (r.method == "GET" || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (r.method == "GET")
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(url), StatusText(status)));
}

void SetCookie(ResponseWriter& w, const Cookie& c) { w.Header().Add("Set-Cookie", c.String()); }

// Always UTC; for example 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(int64_t t) {
  time_t tt = time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A form matches only when strptime consumes the trimmed text to its end. timegm reads the fields
// as UTC.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  std::string s(base::TrimView(text));
  // IMF-fixdate, RFC 850, asctime; the first that reads the whole text wins.
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kForms) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), f, &tm);
    if (end && *end == '\0') return int64_t(timegm(&tm));
  }
  return std::nullopt;
}

std::string HostOfAddr(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) return std::string(addr.substr(0, colon));
  return std::string(addr);
}

// The first status wins, and only until Flush marks the answer sent.
void RecordingWriter::WriteHeader(int status) {
  if (!sent_ && !status_) status_ = status;
}

// A write before any WriteHeader implies 200, as a real connection would.
base::Status RecordingWriter::Write(std::string_view data) {
  if (!status_) status_ = 200;
  body_.append(data);
  return base::Ok();
}

// Counts flushes so tests can check how often a handler pushed output.
base::Status RecordingWriter::Flush() {
  if (!status_) status_ = 200;
  sent_ = true;
  flushes_++;
  return base::Ok();
}

// A handler under test sees the same failure path as on a writer that cannot stream.
base::Result<std::shared_ptr<EventStream>> RecordingWriter::StartEventStream(const EventStreamOptions&) {
  return base::Fail("streaming unsupported");
}

base::Result<std::shared_ptr<WebSocket>> RecordingWriter::UpgradeWebSocket(const Request&, const UpgradeOptions&) {
  return base::Fail("websocket unsupported");
}

// The target is split at its first '?'. The body goes into prefetched_body, so ReadBody serves it
// with no connection and then reports the end.
Request NewTestRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  // The parsed view points into its text: the text must outlive it.
  std::string text(p);
  auto pv = boost::urls::parse_origin_form(text);
  // When the path is not in origin form, the raw text before '?' is kept as the path.
  r.path = pv ? std::string(pv->path()) : text;
  r.host = "localhost";
  r.remote_addr = "127.0.0.1:40000";
  r.content_length = body.size();
  r.prefetched_body = std::move(body);
  return r;
}

}  // namespace net
