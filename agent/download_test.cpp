/*
 * Runs the download command in a child process against a local HTTP server and checks its exit
 * status, its output and the file it leaves behind. Answer turns a Serve description into the
 * reply to each request, and every file body comes from Body. The table test writes an optional
 * partial file, runs the child, then checks the output, the file left behind and the Range header
 * the server received. Two more tests check that the percentage lines rise to 100 and that a
 * SIGTERM during a transfer deletes the file.
 */
#include "agent/download.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "agent/peer_testing.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::RawHttpServer;
using testing::SendAll;

// Byte i depends only on i, so Body(n) is a prefix of Body(m) for n < m. A 400-byte partial file
// plus the served bytes 400..999 therefore equals Body(1000), which is what the whole checks rely
// on.
std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('0' + i % 43);
  return s;
}

// How the test server answers one download.
struct Serve {
  size_t size = 1000;    // the whole file
  bool ranges = true;    // honours "Range: bytes=N-" with a 206
  bool length = true;    // states Content-Length
  size_t cut = 0;        // > 0: closes after this many body bytes
  int status = 0;        // > 0: answers with this status and no body
  int range_skew = 0;    // added to the start the 206's Content-Range names
  std::string location;  // set: a 302 to it
};

void Answer(int fd, const std::string& head, const Serve& s) {
  if (!s.location.empty()) {
    SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + s.location + "\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (s.status > 0) {
    // Whatever the status number is, the reason text stays fixed.
    SendAll(fd, fmt::format("HTTP/1.1 {} Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", s.status));
    return;
  }
  std::string body = Body(s.size);
  int64_t from = 0;
  std::string resp;
  // The match is case-insensitive and needs the header on a line of its own, for example
  // "\r\nRange: bytes=400-\r\n", which gives from = 400.
  if (s.ranges && RE2::PartialMatch(head, R"((?i)\r\nrange: bytes=(\d+)-\r\n)", &from)) {
    body = body.substr(size_t(from));
    // With range_skew -400 and from 400, the reply names "bytes 0-999/1000" while sending bytes
    // 400 onward, which the downloader must refuse.
    resp = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n", from + s.range_skew,
                       s.size - 1, s.size);
  } else {
    resp = "HTTP/1.1 200 OK\r\n";
  }
  if (s.length) resp += fmt::format("Content-Length: {}\r\n", body.size());
  resp += "Connection: close\r\n\r\n";
  // Content-Length was already set from the untruncated body, so the client is promised more bytes
  // than arrive and sees the transfer end early.
  if (s.cut > 0) body.resize(s.cut);
  SendAll(fd, resp + body);
}

// The stage marker that must end a successful run's output.
const std::string kComplete = "\n\x1b[94mTavrinx\x1b[0m> Complete\n";

TEST(Download, QuotaResumeAndServerAnswers) {
  struct Case {
    std::string name;
    Serve serve;
    int64_t existing = -1;  // bytes of the file already there; -1 none
    std::string max = "1000";
    int status = 0;
    std::string out;     // must appear in the output
    int64_t left = -1;   // the file's size afterwards; -1 gone
    bool whole = false;  // the file is the server's whole body
  };
  std::vector<Case> cases = {
      {"fresh, quota exactly met", {}, -1, "1000", 0, "Total file size: 1000 bytes\n", 1000, true},
      {"fresh, over quota before any byte",
       {},
       -1,
       "999",
       1,
       "Error: File size (1000 bytes) exceeds quota (999 bytes)\n",
       -1},
      {"no length, over quota while copying",
       {.size = 5000, .length = false},
       -1,
       "4096",
       1,
       "Error: Download exceeded quota (4096 bytes)\n",
       -1},
      {"no length, within quota",
       {.size = 5000, .length = false},
       -1,
       "5000",
       0,
       "Downloaded: 5000 bytes\n5000\n",
       5000,
       true},
      {"resumed with a range", {}, 400, "1000", 0, "Resuming from byte 400\nTotal file size: 1000 bytes\n", 1000, true},
      {"resume, server ignores the range",
       {.ranges = false},
       400,
       "1000",
       0,
       "Total file size: 1000 bytes\n",
       1000,
       true},
      {"resume would pass the quota",
       {},
       400,
       "900",
       1,
       "Error: File size (1000 bytes) exceeds quota (900 bytes)\n",
       400},
      {"already complete, 416",
       {.status = 416},
       1000,
       "1000",
       1,
       "Error: HTTP error: 416 416 Range Not Satisfiable\n",
       1000},
      {"connection closes early", {.cut = 500}, -1, "1000", 1, "Error: Download error: ", 500},
      {"206 from elsewhere in the file", {.range_skew = -400}, 400, "1000", 1, "Content-Range", 400},
      {"redirect off the web", {.location = "file:///etc/hostname"}, -1, "1000", 1, "Error: Failed to connect: ", -1},
      {"max_bytes not a number", {}, -1, "12a", 1, "Error: Invalid max_bytes: ", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/vm-download-XXXXXX";
    // mkdtemp fills in the template, so each case gets its own folder and file.
    std::string dir = ::mkdtemp(tmpl);
    std::string path = dir + "/image.iso";
    if (c.existing >= 0) {
      ASSERT_TRUE(testing::WriteFile(path, Body(size_t(c.existing))));
    }
    RawHttpServer srv([&](int fd, const std::string& head) { Answer(fd, head, c.serve); });
    Child vm(dir, {"download", srv.Url("/image.iso"), path, c.max});
    EXPECT_EQ(vm.Wait(), c.status) << vm.Out();
    std::string out = vm.Out();
    // The arguments are judged before the stage begins.
    EXPECT_EQ(out.starts_with("\n\x1b[94mTavrinx\x1b[0m> Downloading\n"), c.max != "12a") << out;
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    auto kept = base::ReadFile(path);
    if (c.left < 0) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->size(), size_t(c.left));
      if (c.whole) {
        EXPECT_EQ(*kept, Body(size_t(c.left)));
      }
    }
    // On success the tail is the byte count, then the same count as a bare number, then the
    // Complete marker.
    if (c.status == 0) {
      EXPECT_TRUE(out.ends_with(fmt::format("Downloaded: {0} bytes\n{0}\n{1}", c.left, kComplete))) << out;
    }
    auto heads = srv.Heads();
    // The heads list is empty when no request reached the server.
    if (c.existing > 0 && !heads.empty()) {
      EXPECT_NE(heads[0].find(fmt::format("Range: bytes={}-\r\n", c.existing)), std::string::npos) << heads[0];
    }
    std::filesystem::remove_all(dir);
  }
}

TEST(Download, PercentLinesEndAtHundred) {
  char tmpl[] = "/tmp/vm-download-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // This is 3 MiB against a 100 MB quota, enough for many chunks and a progress line at each
  // percent.
  RawHttpServer srv([](int fd, const std::string& head) { Answer(fd, head, {.size = 3 << 20}); });
  Child vm(dir, {"download", srv.Url("/big"), dir + "/big", "100000000"});
  ASSERT_EQ(vm.Wait(), 0) << vm.Out();
  std::string out = vm.Out();
  // Bare numbers only ever grow, each on a line of its own, and stop at 100.
  std::vector<int> pcts;
  for (auto& line : base::Split(out, "\n"))
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) pcts.push_back(std::stoi(line));
  ASSERT_GE(pcts.size(), 3u) << out;
  // The last bare number is the final size, so the line before it must be the 100 percent line.
  EXPECT_EQ(pcts[pcts.size() - 2], 100);
  EXPECT_EQ(pcts.back(), 3 << 20);  // the size line the completion hook reads
  for (size_t i = 1; i + 1 < pcts.size(); ++i) EXPECT_LE(pcts[i - 1], pcts[i]);
  // There are 101 possible percentages plus the size line. The slack allows for lines repeated
  // after each second without progress.
  EXPECT_LE(pcts.size(), 110u);
  std::filesystem::remove_all(dir);
}

TEST(Download, SignalCancelsAndRemovesTheFile) {
  char tmpl[] = "/tmp/vm-download-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/slow";
  ASSERT_TRUE(testing::WriteFile(path, Body(100)));
  std::atomic<bool> release{false};
  RawHttpServer srv([&](int fd, const std::string&) {
    // The server says 9900 bytes follow the existing 100, sends only 50, then holds the connection
    // open for up to 120 seconds.
    SendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-9999/10000\r\nContent-Length: 9900\r\n\r\n" +
                    Body(50));
    for (int i = 0; i < 6000 && !release.load(); ++i) std::this_thread::sleep_for(20ms);
  });
  Child vm(dir, {"download", srv.Url("/slow"), path, "100000"});
  ASSERT_TRUE(
      testing::WaitFor([&] { return vm.Out().find("Total file size: 10000 bytes\n1\n") != std::string::npos; }));
  ::kill(vm.Pid(), SIGTERM);
  EXPECT_EQ(vm.Wait(), 1);
  // Lets the server's handler return so the server can shut down.
  release = true;
  EXPECT_NE(vm.Out().find("\nReceived signal: terminated, cancelling download...\n"), std::string::npos) << vm.Out();
  EXPECT_NE(vm.Out().find("Download cancelled\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vm
