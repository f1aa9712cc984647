// The statistics sender's readers: fixture text for the process listing, io
// files and the device table; stub QMP and container-manager peers on unix
// sockets.
#include "agent/stats.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "agent/testing.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// Accepts connections at path and hands each to serve on its own thread.
class UnixPeer {
 public:
  // Each connection runs serve on a thread of its own and is closed once serve returns. Only the
  // accept thread touches conns_ until the destructor has joined it.
  UnixPeer(const std::string& path, std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = testing::ListenUnix(path);
    loop_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        conns_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  // shutdown makes the blocked accept4 fail, which ends the loop. loop_ must be joined before
  // conns_ is walked, because the loop appends to it. Each serve must end by itself, for example
  // when the client closes, or the join hangs.
  ~UnixPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    loop_.join();
    for (auto& t : conns_) t.join();
  }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::thread loop_;
  std::vector<std::thread> conns_;
};

// Reads one byte at a time until '\n' (dropped), EOF or an error. A '\r' before the '\n' stays in
// the result.
std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

// A single write whose result is ignored; a short write is not retried.
void Send(int fd, const std::string& s) { (void)!::write(fd, s.data(), s.size()); }

TEST(StatsReaders, ProcessListingGivesCPUSecondsAndPids) {
  const std::string listing =
      "  101 1-02:03:04 qemu-system-x86_64 -name web01 -m 512\n"
      "  202 00:00:07 qemu-system-x86_64 -machine pc -name db_2 -smp 2\n"
      "  303 00:00:01 grep -name\n"                             // no blank after the name
      "  404 00:01:00 qemu-system-x86_64 -name web01 -m 512\n"  // a later line of the same name wins
      "  505 00:00:09 qemu-system-x86_64 -name cut -m 1";       // no line feed: not a whole line
  StatsRecord d;
  auto pids = ParseProcessListing(listing, d);
  EXPECT_EQ(d.CPU, (StatsRecord::Values{{"web01", 60}, {"db_2", 7}}));
  EXPECT_EQ(pids, (std::map<std::string, std::string>{{"web01", "404"}, {"db_2", "202"}}));

  StatsRecord one;
  // With a filter map, only the VMs named in it are read, so one pid comes back.
  std::map<std::string, int64_t> only{{"db_2", 5}};
  EXPECT_EQ(ParseProcessListing(listing, one, &only).size(), 1u);
  EXPECT_EQ(one.CPU, (StatsRecord::Values{{"db_2", 7}}));

  StatsRecord days;
  ParseProcessListing(" 7 1-02:03:04 qemu -name a x\n", days);
  // 1-02:03:04 is 1*86400 + 2*3600 + 3*60 + 4 = 93784 seconds.
  EXPECT_EQ(days.CPU["a"], 93784);
}

TEST(StatsReaders, IOFileAndDeviceTable) {
  IOCounters c = ParseIO("rchar: 123456789\nwchar: 42\nsyscr: 7\nsyscw: 8\nread_bytes: 4096\n");
  EXPECT_EQ(c.rchar, 123456789);
  EXPECT_EQ(c.wchar, 42);
  EXPECT_EQ(c.syscr, 7);
  EXPECT_EQ(c.syscw, 8);
  // A counter absent from the io text stays 0.
  EXPECT_EQ(ParseIO("wchar: 5\n").rchar, 0);  // missing: 0

  // The two header lines and lo give nothing. Each "tap." prefix is stripped to the VM name.
  // Received bytes and packets are columns one and two; sent bytes and packets are columns nine
  // and ten, e.g. web01's 5000, 50, 7000, 70.
  const std::string dev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0 "
      " "
      "        0\n"
      "tap.web01: 5000 50 1 2 3 4 5 6 7000 70 0 0 0 0 0 0\n"
      "tap.gone:  1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n";
  StatsRecord d;
  ParseNetDev(dev, d);
  EXPECT_EQ(d.BWrxB, (StatsRecord::Values{{"web01", 5000}, {"gone", 1}}));
  EXPECT_EQ(d.BWrxP, (StatsRecord::Values{{"web01", 50}, {"gone", 2}}));
  EXPECT_EQ(d.BWtxB, (StatsRecord::Values{{"web01", 7000}, {"gone", 3}}));
  EXPECT_EQ(d.BWtxP, (StatsRecord::Values{{"web01", 70}, {"gone", 4}}));
  StatsRecord only;
  std::map<std::string, int64_t> asked{{"web01", 5}};
  // With a filter, tap.gone is dropped and only web01 is kept.
  ParseNetDev(dev, only, &asked);
  EXPECT_EQ(only.BWrxB, (StatsRecord::Values{{"web01", 5000}}));
}

// qmp_dir makes each VM's socket dir/<vm>.sock, and qmp_limit bounds each attempt.
class GuestMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    o_.qmp_dir = dir_.Path();
    o_.qmp_limit = 2s;
    // The CapturedLog call below discards lines from before the test.
    base::CaptureLog(true);
    (void)base::CapturedLog();
  }
  void TearDown() override { base::CaptureLog(false); }

  // Keeps every line fetched so far in seen_, so a search also covers lines returned by earlier
  // calls.
  bool Logged(const std::string& text) {
    for (auto& l : base::CapturedLog()) seen_.push_back(l);
    for (auto& l : seen_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // A QEMU that answers the balloon at `path` with stats, an error for the
  // other path.
  std::unique_ptr<UnixPeer> Balloon(const std::string& vm, const std::string& path, const std::string& stats) {
    // Acts out the QMP exchange: a greeting, then an empty line and qmp_capabilities from the
    // agent, then the query, recorded in asked_. A query that does not name path gets an error,
    // which makes the agent try its next path.
    return std::make_unique<UnixPeer>(dir_.Path() + "/" + vm + ".sock", [=, this](int fd) {
      Send(fd, "{\"QMP\": {\"version\": {}, \"capabilities\": []}}\r\n");
      EXPECT_EQ(ReadLine(fd), "");
      EXPECT_EQ(ReadLine(fd), R"({"execute":"qmp_capabilities"})");
      std::string q = ReadLine(fd);
      asked_ += q + "\n";
      Send(fd, "{\"return\": {}}\r\n");
      Send(fd, "{\"event\": \"X\"}\r\n");  // an event before the answer is not an error
      if (q.find(path) == std::string::npos) {
        Send(fd, "{\"error\": {\"class\": \"GenericError\", \"desc\": \"no such path\"}}\r\n");
        return;
      }
      Send(fd, "{\"return\": " + stats + "}\r\n");
    });
  }

  support::TempDir dir_;
  StatsOptions o_;
  std::vector<std::string> seen_;
  std::string asked_;
};

// The values are raw JSON text, so the all-ones figure can be passed exactly.
std::string Stats(int64_t last_update, const std::string& total, const std::string& free, const std::string& avail,
                  const std::string& caches) {
  return fmt::format(
      R"({{"stats": {{"stat-total-memory": {}, "stat-free-memory": {}, "stat-available-memory": {}, "stat-disk-caches": {}}}, "last-update": {}}})",
      total, free, avail, caches, last_update);
}

// ram -1 means the collection returns false and leaves no RAM entry. plain gives 2147483648 -
// 536870912 = 1610612736. avail_ones falls back to free: 2147483648 - 536870912. avail_zero gives
// 1000 - 400 = 600, and its all-ones caches leave no buffer.
TEST_F(GuestMemory, FiguresAndTheirRefusals) {
  const int64_t now = base::UnixNow();
  // 2^64 - 1, the balloon's "not reported" value.
  const std::string ones = "18446744073709551615";
  struct Case {
    const char* name;
    std::string stats;
    int64_t ram;  // -1: none
    int64_t buffer;
    const char* log;
  } cases[] = {
      {"plain", Stats(now, "2147483648", "100", "536870912", "4096"), 2147483648 - 536870912, 4096, nullptr},
      // Free memory when the available figure is missing (all ones) or 0.
      {"avail_ones", Stats(now, "2147483648", "536870912", ones, "0"), 1610612736, -1, nullptr},
      {"avail_zero", Stats(now, "1000", "400", "0", ones), 600, -1, nullptr},
      {"stale", Stats(now - 301, "2147483648", "1", "1", "1"), -1, -1,
       "[WARN] VM stale not reporting guest stats since "},
      {"no_total", Stats(now, ones, "1", "1", "1"), -1, -1,
       "[WARN] VM no_total has invalid TotalRAM: 18446744073709551615"},
      {"no_spare", Stats(now, "1000", ones, ones, "1"), -1, -1,
       "[WARN] VM no_spare has no valid free/available RAM stats"},
      {"more_spare", Stats(now, "1000", "1", "2000", "1"), -1, -1,
       "[WARN] VM more_spare reporting freeOrAvail (2000) > totalRAM (1000)"},
      {"not_json", "{\"stats\": 7}", -1, -1, "[WARN] Failed to unmarshal QMP output for VM not_json: "},
  };
  // Each case gets its own socket name and a fresh peer, so no case sees another's connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vm = c.name;
    auto peer = Balloon(vm, "/machine/peripheral/balloon0", c.stats);
    StatsRecord d;
    EXPECT_EQ(CollectGuestMemory(vm, o_, d), c.ram >= 0);
    if (c.ram >= 0) {
      EXPECT_EQ(d.RAM[vm], c.ram);
    } else {
      EXPECT_FALSE(d.RAM.contains(vm));
    }
    if (c.buffer >= 0) {
      EXPECT_EQ(d.RAMBuffer[vm], c.buffer);
    } else {
      EXPECT_FALSE(d.RAMBuffer.contains(vm));
    }
    if (c.log) {
      EXPECT_TRUE(Logged(c.log));
    }
  }
}

// The first path is answered with an error and the second succeeds. 1000 - 250 gives 750, and
// asked_ holds both queries.
TEST_F(GuestMemory, SecondPathWhenTheFirstAnswersAnError) {
  auto peer = Balloon("anon", "/machine/peripheral-anon/device[0]", Stats(base::UnixNow(), "1000", "1", "250", "0"));
  StatsRecord d;
  EXPECT_TRUE(CollectGuestMemory("anon", o_, d));
  EXPECT_EQ(d.RAM["anon"], 750);
  EXPECT_NE(asked_.find(R"("path":"/machine/peripheral/balloon0")"), std::string::npos);
  EXPECT_NE(asked_.find(R"("path":"/machine/peripheral-anon/device[0]")"), std::string::npos);
}

// 300 ms per attempt. Two connections show that each path was tried and cut off by the limit.
TEST_F(GuestMemory, SilentSocketEndsEachPathAtTheLimitAndNoSocketLogs) {
  o_.qmp_limit = 300ms;
  std::atomic<int> conns{0};
  UnixPeer silent(dir_.Path() + "/mute.sock", [&](int fd) {
    ++conns;
    char b[256];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
  StatsRecord d;
  EXPECT_FALSE(CollectGuestMemory("mute", o_, d));
  EXPECT_EQ(conns.load(), 2);  // both paths tried, each ended by the limit
  EXPECT_TRUE(d.RAM.empty());

  // No socket file exists for "absent", so connect fails and a warning is logged.
  EXPECT_FALSE(CollectGuestMemory("absent", o_, d));
  EXPECT_TRUE(Logged("[WARN] Failed to connect to QMP socket " + dir_.Path() + "/absent.sock: "));
}

// The counters are summed over eth0 and lo: bytes_received 10 + 5 = 15, packets_sent 2 + 1 = 3.
TEST(StatsContainers, ResponsesOfTheInstanceListing) {
  const std::string inst =
      R"({"name":"c1","status":"Running","state":{"cpu":{"usage":2500000000},"memory":{"usage":1048576,"total":0},)"
      R"("network":{"eth0":{"counters":{"bytes_received":10,"bytes_sent":20,"packets_received":1,"packets_sent":2}},)"
      R"("lo":{"counters":{"bytes_received":5,"bytes_sent":5,"packets_received":1,"packets_sent":1}}},"processes":12}})";
  struct Case {
    std::string body;
    size_t count;
    const char* error;
  } cases[] = {
      {" \r\n\t[" + inst + "]", 1, nullptr},
      {R"({"type":"sync","metadata":[)" + inst + "]}", 1, nullptr},
      {R"({"type":"sync","metadata":[]})", 0, nullptr},
      {R"({"type":"sync"})", 0, "incus collector: response has no metadata field"},
      {R"({"metadata":null})", 0, "incus collector: response has no metadata field"},
      {"[{\"name\": 5}]", 0, "incus collector: decode bare array: "},
      {"{\"metadata\": [", 0, "incus collector: decode envelope: "},
      {"  ", 0, "incus collector: read first byte: "},
      {"<html>", 0, "incus collector: response is neither envelope nor array (first byte 0x3c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ParseInstancesResponse(c.body);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), c.count);
    if (c.count) {
      const auto& s = r->front();
      EXPECT_EQ(s.name, "c1");
      EXPECT_EQ(s.cpu_usage, 2500000000);
      EXPECT_EQ(s.bytes_received, 15);
      EXPECT_EQ(s.packets_sent, 3);
      EXPECT_EQ(s.processes, 12);
    }
  }
}

// The container stub answers with an HTTP head and a JSON envelope. The expectations require the
// Stopped instance to be left out and the one without a status to appear with CPU 0. 1999999999 of
// CPU usage becomes 1 in the record.
TEST(StatsContainers, RunningContainersReplaceAVMOfTheSameName) {
  support::TempDir dir;
  StatsOptions o;
  o.incus_socket = dir.Path() + "/unix.socket";
  std::string asked;
  UnixPeer incus(o.incus_socket, [&](int fd) {
    std::string head;
    char b;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &b, 1) == 1) head += b;
    asked = head;
    std::string body =
        R"({"metadata":[{"name":"web01","status":"Running","state":{"cpu":{"usage":1999999999},"memory":{"usage":77},)"
        R"("network":{"eth0":{"counters":{"bytes_received":1,"bytes_sent":2,"packets_received":3,"packets_sent":4}}},"processes":9}},)"
        R"({"name":"off","status":"Stopped","state":{"cpu":{"usage":5}}},{"name":"nostatus","state":{}}]})";
    Send(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                         body.size(), body));
  });
  // Figures the VM already had: the expectations require CPU to be replaced and DiskRb and
  // RAMBuffer to stay.
  StatsRecord d;
  d.CPU["web01"] = 100;
  d.DiskRb["web01"] = 5;
  d.RAMBuffer["web01"] = 6;
  CollectIncusContainerStats(o, d);
  EXPECT_TRUE(asked.starts_with("GET /1.0/instances?recursion=2 HTTP/1.1\r\n")) << asked;
  EXPECT_EQ(d.CPU, (StatsRecord::Values{{"web01", 1}, {"nostatus", 0}}));
  EXPECT_EQ(d.RAM["web01"], 77);
  EXPECT_EQ(d.BWtxP["web01"], 4);
  EXPECT_EQ(d.Procs["web01"], 9);
  EXPECT_EQ(d.DiskRb["web01"], 5);  // the VM's own figures stay
  EXPECT_EQ(d.RAMBuffer["web01"], 6);

  // When the socket is missing, the collector adds nothing.
  StatsRecord none;
  o.incus_socket = dir.Path() + "/missing.socket";
  CollectIncusContainerStats(o, none);
  EXPECT_TRUE(none.CPU.empty());
}

class ControlMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    base::CaptureLog(true);
    (void)base::CapturedLog();
  }
  void TearDown() override { base::CaptureLog(false); }
  Agent agent_;
};

// All cases run on one channel, so each `after` builds on the cases before it. An interval of 0,
// an empty VM name and an unknown type change nothing and log nothing. A stop_poll for a VM never
// asked still logs.
TEST_F(ControlMessages, FastAndStopPollChangeTheRegistry) {
  StatsChannel ch(agent_);
  struct Case {
    const char* payload;
    std::map<std::string, int64_t> after;
    std::vector<std::string> log;
  } cases[] = {
      {R"({"type":"fast_poll","vm":"web01","interval":5})",
       {{"web01", 5}},
       {"Fast poll enabled for VM web01 (every 5s)"}},
      {R"({"type":"fast_poll","vm":"web01","interval":0})", {{"web01", 5}}, {}},
      {R"({"type":"fast_poll","vm":"","interval":5})", {{"web01", 5}}, {}},
      {R"({"type":"fast_poll","vm":"c1","interval":9,"extra":[1]})",
       {{"web01", 5}, {"c1", 9}},
       {"Fast poll enabled for VM c1 (every 9s)"}},
      {R"({"type":"fast_poll","vm":"web01","interval":2})",
       {{"web01", 2}, {"c1", 9}},
       {"Fast poll enabled for VM web01 (every 2s)"}},
      {R"({"type":"stop_poll","vm":"ghost"})", {{"web01", 2}, {"c1", 9}}, {"Fast poll disabled for VM ghost"}},
      {R"({"type":"stop_poll","vm":"c1","interval":0})", {{"web01", 2}}, {"Fast poll disabled for VM c1"}},
      {R"({"type":"reboot","vm":"web01"})", {{"web01", 2}}, {}},
      {R"({"type":"fast_poll","vm":"web01","interval":"5"})",
       {{"web01", 2}},
       {"[WARN] Failed to parse control message: "}},
      {"not json", {{"web01", 2}}, {"[WARN] Failed to parse control message: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ch.HandleControlMessage(c.payload);
    EXPECT_EQ(ch.GetFastPollVMs(), c.after);
    auto lines = base::CapturedLog();
    // The lines of each CapturedLog call are checked against that case's expected lines alone, so
    // any extra log line fails the case.
    ASSERT_EQ(lines.size(), c.log.size());
    for (size_t i = 0; i < lines.size(); i++) EXPECT_NE(lines[i].find(c.log[i]), std::string::npos) << lines[i];
  }
}

// With a one-second life and no renewal, the entry must disappear by itself and an expiry line
// must be logged.
TEST_F(ControlMessages, RequestsExpireAfterTheirLifeUnlessRenewed) {
  StatsChannelOptions o;
  o.fast_poll_life = std::chrono::seconds(1);
  StatsChannel ch(agent_, o);
  ch.HandleControlMessage(R"({"type":"fast_poll","vm":"old","interval":5})");
  ASSERT_TRUE(support::WaitUntil([&] { return ch.GetFastPollVMs().empty(); }, 30s));
  bool expired = false;
  for (auto& l : base::CapturedLog()) expired |= l.find("Fast poll expired for VM old") != std::string::npos;
  EXPECT_TRUE(expired);
}

}  // namespace
}  // namespace vm
