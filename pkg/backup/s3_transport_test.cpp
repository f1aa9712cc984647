/*
 * Tests the S3 transport against a loopback server that records raw requests: the canonical query
 * and key-path encoders, signatures compared with an external reference signer script, the retry
 * rules for server and client errors, and a streamed body cut short. Recorder serves one request
 * per connection on its own thread, answers from a list whose last entry repeats, and hands out
 * copies of what it saw. Reference turns one recorded request into JSON, runs the signer script on
 * it and returns the script's output, which is then compared with the Authorization header.
 */
#include "pkg/backup/s3_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

namespace backup {
namespace {

// Each case pins one rule: an empty value is written as "k=", pairs are sorted by key, space, "+",
// "/" and "=" in values are percent-encoded, and "~", "_", "." and "-" stay as they are while a
// multi-byte character is encoded byte by byte.
TEST(CanonicalQuery, SortsEncodesAndWritesEmptyValues) {
  struct Case {
    QueryParams in;
    std::string want;
  } cases[] = {
      {{{"uploads", ""}}, "uploads="},
      {{{"uploadId", "a b+c/="}, {"partNumber", "2"}}, "partNumber=2&uploadId=a%20b%2Bc%2F%3D"},
      {{{"prefix", "/vm1/"}, {"list-type", "2"}, {"max-keys", "1000"}}, "list-type=2&max-keys=1000&prefix=%2Fvm1%2F"},
      {{{"continuation-token", "1~x_y.z-é"}}, "continuation-token=1~x_y.z-%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalQuery(c.in), c.want);
  // The key path keeps its "/" separators but encodes the space and the "+".
  EXPECT_EQ(EncodeKeyPath("/vm1/17 00+_full.zst"), "/vm1/17%2000%2B_full.zst");
}

// A loopback HTTP server that records each request and answers from a table
// keyed by method: enough to see exactly what the client put on the wire.
class Recorder {
 public:
  struct Request {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  // The address is zero-initialised, so the port is 0 and the kernel picks a free one, which
  // getsockname reads back; the serving thread starts last, once fd_ and port_ are set.
  explicit Recorder(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the listening socket down makes the blocked accept fail, which ends Serve so the join
  // can return.
  ~Recorder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A copy taken under the lock, so a test may read it while the server thread still appends.
  std::vector<Request> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void Serve() {
    // i counts connections; each answer says Connection: close, so every request comes on a new
    // connection and i is also its index into answers_.
    for (size_t i = 0;; ++i) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[65536];
      size_t head_end;
      // Reads until the blank line that ends the head; body bytes that arrived with it stay in in
      // after head_end.
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, size_t(n));
      }
      Request r;
      auto lines = base::Split(in.substr(0, head_end), "\r\n");
      auto first = base::Split(lines[0], " ");
      r.method = first[0];
      r.target = first[1];
      for (size_t k = 1; k < lines.size(); ++k) {
        auto colon = lines[k].find(':');
        // Names are lower-cased so lookups do not depend on the client's spelling; a repeated
        // header keeps its last value.
        r.headers[base::ToLower(lines[k].substr(0, colon))] = base::Trim(lines[k].substr(colon + 1));
      }
      // Only a body announced by Content-Length is read to its full size; without the header, the
      // body is whatever arrived together with the head.
      size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      r.body = in.substr(head_end + 4);
      while (r.body.size() < want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        r.body.append(buf, size_t(n));
      }
      {
        std::lock_guard l(mu_);
        seen_.push_back(r);
      }
      // Past the end of the list the last answer repeats, so a one-entry Recorder gives every
      // request the same answer.
      std::string answer = answers_[std::min(i, answers_.size() - 1)];
      ssize_t ignored = ::write(c, answer.data(), answer.size());
      (void)ignored;
      ::close(c);
    }
  }

  std::vector<std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> seen_;
};

// A minimal response with the given status and a placeholder reason; extra must be whole header
// lines, each ending in CRLF.
std::string Answer(int status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra, body);
}

// The Authorization header the reference signer computes for a recorded request.
std::string Reference(const Recorder::Request& r, const std::string& base, const S3Endpoint& ep) {
  // Only x-amz-content-sha256 and content-type, when present, go to the signer, together with the
  // x-amz-date the client sent, so both sides sign at the same time.
  boost::json::object in;
  in["method"] = r.method;
  in["url"] = base + r.target;
  boost::json::object h;
  for (const auto& name : {"x-amz-content-sha256", "content-type"})
    if (auto it = r.headers.find(name); it != r.headers.end()) h[name] = it->second;
  in["headers"] = h;
  in["body_hex"] = base::HexEncode(r.body);
  in["region"] = ep.region;
  in["access_key"] = ep.access_key;
  in["secret_key"] = ep.secret_key;
  in["amz_date"] = r.headers.at("x-amz-date");
  support::TempDir dir;
  auto file = dir.Write("req.json", boost::json::serialize(in));
  // The JSON reaches the script on its standard input through a file; a nonzero exit fails the
  // test, and the trimmed output is the expected header.
  auto [out, status] = support::RunCommand("python3 " + base::ShellQuote(support::SourcePath("pkg/backup/testdata/sign.py")) +
                                           " <" + base::ShellQuote(file));
  EXPECT_EQ(status, 0);
  return base::Trim(out);
}

TEST(S3Transport, SignaturesEqualTheReferenceSigner) {
  Recorder rec({Answer(200, "ok", "ETag: \"abc\"\r\n")});
  S3Endpoint ep{rec.Url(), "node-backups", "garage", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  S3Transport s3(ep);
  std::string part(1'500'000, 'x');  // past the size where a client asks to continue
  // The calls cover a listing with a prefix, a continuation token holding "/", "+" and "=", a
  // multipart start whose query key has no value, a part with a large body, a delete and a key
  // with a space; each must succeed against the single 200 answer.
  std::vector<S3Call> calls(6);
  calls[0].query = {{"list-type", "2"}, {"max-keys", "1000"}, {"prefix", "/vm1/"}};
  calls[1].query = {{"list-type", "2"}, {"continuation-token", "1/ab+cd=="}, {"max-keys", "1000"}};
  calls[2].method = "POST", calls[2].key = "/vm123_os/1700000000_full.zst", calls[2].query = {{"uploads", ""}};
  calls[3].method = "PUT", calls[3].key = "/vm123_os/1700000000_full.zst",
  calls[3].query = {{"partNumber", "1"}, {"uploadId", "Zm9v+YmFy/"}}, calls[3].body = part;
  calls[4].method = "DELETE", calls[4].key = "/vm123_os/1700000000_snap2.zst";
  calls[5].key = "/odd key/1700000000_full.zst";
  for (const auto& c : calls) ASSERT_TRUE(s3.Do(c)) << c.method << " " << c.key;

  auto seen = rec.Requests();
  ASSERT_EQ(seen.size(), calls.size());
  // Path-style: the bucket comes first, then the key as stored, whose leading "/" gives "//", and
  // the valueless query key appears as "uploads=".
  EXPECT_EQ(seen[2].target, "/node-backups//vm123_os/1700000000_full.zst?uploads=");
  EXPECT_EQ(seen[3].body, part);
  for (const auto& r : seen) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.headers.at("authorization"), Reference(r, rec.Url(), ep));
  }
}

TEST(S3Transport, RetriesServerErrorsAtMostFiveTimesAndNotClientErrors) {
  // Filled by the fake sleep, so retries cost no real time; the three blocks share it, but only
  // the first checks it.
  std::vector<std::chrono::milliseconds> pauses;
  RetryPolicy retry;
  retry.sleep = [&](auto d) { pauses.push_back(d); };
  const std::string busy = Answer(503, "<Error><Code>SlowDown</Code><Message>Please reduce</Message></Error>");
  {
    Recorder rec({busy, busy, Answer(200, "done")});
    S3Transport s3({rec.Url(), "b", "garage", "k", "s"}, retry);
    auto r = s3.Do(S3Call{});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "done");
    EXPECT_EQ(rec.Requests().size(), 3u);
    ASSERT_EQ(pauses.size(), 2u);
    // Jitter can make a later pause shorter than the one before, so the check only bounds the
    // first pause at twice the second.
    EXPECT_LE(pauses[0], pauses[1] * 2) << "back-off grows";
  }
  {
    Recorder rec({busy});
    S3Transport s3({rec.Url(), "b", "garage", "k", "s"}, retry);
    auto r = s3.Do(S3Call{});
    ASSERT_FALSE(r);
    // Every attempt gets 503, so the five-attempt default is used up and the last answer's code
    // and message form the error.
    EXPECT_EQ(r.error().message(), "SlowDown: Please reduce (status 503)");
    EXPECT_EQ(rec.Requests().size(), 5u);
  }
  {
    Recorder rec({Answer(404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>")});
    S3Transport s3({rec.Url(), "b", "garage", "k", "s"}, retry);
    // A 404 is a client error: one request only, and Open fails before any reader is handed out.
    auto r = s3.Open(S3Call{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "NoSuchKey: gone (status 404)");
    EXPECT_EQ(rec.Requests().size(), 1u);
  }
}

TEST(S3Transport, StreamedBodyThatBreaksOffIsAnError) {
  // The length promises more than the connection carries.
  Recorder rec({"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + std::string(5000, 'a')});
  RetryPolicy retry;
  retry.sleep = [](auto) {};
  S3Transport s3({rec.Url(), "b", "garage", "k", "s"}, retry);
  // Whether the break shows before the first byte is handed out (then the
  // request is tried again and fails) or while reading, it never reads as a
  // complete body.
  auto r = s3.Open(S3Call{});
  if (!r) {
    // 100000 promised minus 5000 sent gives the 95000 in the message.
    EXPECT_EQ(r.error().message(), "transfer closed with 95000 bytes remaining to read");
    return;
  }
  // The buffer is larger than the promised length, so ReadFull stops only at the end of the stream
  // or on an error; the test requires the error.
  std::string got(200000, '\0');
  auto n = ReadFull(**r, got.data(), got.size());
  EXPECT_FALSE(n) << "a short body read as complete";
}

}  // namespace
}  // namespace backup
