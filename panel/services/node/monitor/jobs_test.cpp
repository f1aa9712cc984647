// The node jobs against a fake node: guests started and killed through the
// QEMU stand-in, an SSH outage in the middle, and the statistics sample read
// from node files the test chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <thread>

#include "panel/services/events/hub.h"
#include "panel/services/node/monitor/fleet_test.h"
#include "panel/services/node/monitor/server.h"
#include "panel/services/node/stats/serverstats.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace servermon {
namespace {

using namespace std::chrono_literals;
using testing::Fleet;
using testing::Job;
using testing::Log;

// A stream of the process's hub that keeps the "vm_update" envelopes meant
// for every stream. It lives as long as the hub holds it: unregistering is
// only queued.
class Frames : public net::EventStream {
 public:
  // Keeps only "data: " frames whose event is vm_update with an empty Filter, recorded as
  // "username status status_arp". The lock is there because the hub writes while the test reads
  // through Got.
  bool Write(std::string frame) override {
    if (!frame.starts_with("data: ")) return true;
    auto v = boost::json::parse(std::string_view(frame).substr(6)).as_object();
    if (v.at("event") != "vm_update" || v.at("Filter") != "") return true;
    const auto& d = v.at("data").as_object();
    std::lock_guard l(mu_);
    got_.push_back(fmt::format("{} {} {}", d.at("username").as_string().c_str(), d.at("status").as_string().c_str(),
                               d.at("status_arp").as_int64()));
    return true;
  }
  void Close() override {}
  bool Closed() const override { return false; }
  void OnClose(std::function<void()>) override {}
  std::vector<std::string> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

class Events {
 public:
  // Registers a hub client and attaches the frames stream to it. The destructor unregisters the
  // client.
  Events() {
    EXPECT_TRUE(events::GetHub().Register(client_));
    client_->Attach(frames_, ": opening\n\n");
  }
  ~Events() { events::GetHub().Unregister(client_); }
  // "name status arp" of each vm_update so far.
  std::vector<std::string> Updates() { return frames_->Got(); }
  // Polls every 20 ms, for up to 60 seconds, until at least n updates have arrived.
  bool WaitUpdates(size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (Updates().size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  // An administrator's: it may see every VM.
  static models::User Admin() {
    models::User u;
    u.Username = "root";
    u.Level = "admin";
    return u;
  }
  std::shared_ptr<events::SSEClient> client_ =
      std::make_shared<events::SSEClient>("jobs-test", "", 256, events::Hears::kHub, Admin());
  std::shared_ptr<Frames> frames_ = std::make_shared<Frames>();
};

// Runs command on host through the fleet's pool and joins its output lines. A failure fails the
// expectation and returns empty text.
std::string RunOn(Fleet& fleet, const std::string& host, const std::string& command) {
  auto r = fleet.Pool().Execute(host, command);
  EXPECT_TRUE(r) << command << ": " << r.error().message();
  return r ? base::Join(r->StdOut, "\n") : "";
}

TEST(VMstatus, AKilledGuestIsStoppedOnceAndAnOutageStopsNothing) {
  harness::TestNode node({.own_network = true});
  ASSERT_TRUE(node.Start()) << node.LogText();
  Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(fleet.Start());
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("a", node, "installed = 100, node_type = 'qemu'"));
  for (const char* vm : {"vm1", "vm10", "vm2"})
    ASSERT_TRUE(
        db::Exec("INSERT INTO vm (username, node, status, login_status) VALUES (?, 'a', 'stopped', 'active')", vm));
  // vm2 was shut down by its user: stopped, never restarted.
  ASSERT_TRUE(db::Exec("UPDATE vm SET shutdown_by_user = 'vm2' WHERE username = 'vm2'"));
  for (const char* vm : {"vm1", "vm10", "vm2"})
    RunOn(fleet, "a", fmt::format("qemu-system-x86_64 -name {} -m 512 -daemonize", vm));

  std::vector<std::string> restarted;
  std::mutex mu;
  // The hook records the call without starting a process, so vm1 stays stopped. It captures locals
  // by reference, which is why it is cleared below before they go out of scope.
  VMStartHook = [&](const std::string& host, const std::string& vm) -> base::Status {
    std::lock_guard l(mu);
    restarted.push_back(host + " " + vm);
    return base::Ok();
  };
  Events seen;
  Log log;
  Server s("a");
  s.NodeType = "qemu";
  s.timing.vm_status = 300ms;
  s.SetAutoStart({1, 1});
  auto status = [](const char* vm) {
    return db::Get<std::string>("SELECT status FROM vm WHERE username = ?", vm).value_or("?");
  };
  {
    Job job(s, "VMstatus");
    ASSERT_TRUE(seen.WaitUpdates(3)) << log.All();
    auto first = seen.Updates();
    std::sort(first.begin(), first.end());
    // The order follows ps output, so the updates are sorted before comparing.
    EXPECT_EQ(first, (std::vector<std::string>{"vm1 running 0", "vm10 running 0", "vm2 running 0"}));

    // The node drops off the network: its listings fail, its guests stay.
    ASSERT_TRUE(node.DropLink());
    // A logged ARP failure shows that a pass ran during the outage. Its failed ps listing meant no
    // guest was taken for stopped.
    EXPECT_TRUE(log.WaitFor("[a] [FAIL] arp > ")) << log.All();
    ASSERT_TRUE(node.RestoreLink());
    EXPECT_EQ(seen.Updates().size(), 3u) << "an outage is no crash";
    for (const char* vm : {"vm1", "vm10", "vm2"}) EXPECT_EQ(status(vm), "running") << vm;

    // vm1 dies; vm10, whose name begins the same, runs on.
    RunOn(fleet, "a", "pkill -f '^qemu-system-x86_64 -name vm1 '; pkill -f '^qemu-system-x86_64 -name vm2 '; true");
    // The pkill patterns end "-name vm1 " with a trailing blank, so vm10 survives. The two updates
    // beyond the first three are the stops of vm1 and vm2.
    ASSERT_TRUE(seen.WaitUpdates(5)) << log.All();
    ASSERT_TRUE(log.WaitFor("[a] Auto-restart")) << log.All();
    // A few more passes (300 ms apart): nothing more may come.
    std::this_thread::sleep_for(2s);
  }
  auto all = seen.Updates();
  // The first three updates are the initial running marks; only the later ones matter here.
  auto later = std::vector<std::string>(all.begin() + 3, all.end());
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (std::vector<std::string>{"vm1 stopped 0", "vm2 stopped 0"}));
  EXPECT_EQ(status("vm1"), "stopped");
  EXPECT_EQ(status("vm2"), "stopped");
  EXPECT_EQ(status("vm10"), "running");
  VMStartHook = nullptr;
  EXPECT_EQ(restarted, std::vector<std::string>{"a vm1"}) << "vm2 was shut down by its user";
  EXPECT_EQ(log.Count("[a] Auto-restarting crashed VM vm1"), 1u) << log.All();
  EXPECT_TRUE(log.WaitFor("[a] VMstatus exiting"));
}

TEST(ServerStats, SharesOfTheIntervalMemoryAndThinPools) {
  harness::TestNode node({.own_network = true});
  // The node's counters and pools are what the test says they are.
  const std::string head =
      "n=$(cat \"$STANDIN_STATE/stat.n\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$STANDIN_STATE/stat.n\"\n"
      "if [ \"$n\" = 0 ]; then echo 'cpu  100 0 50 800 50 0 0 0 0 0'; else echo 'cpu  130 0 60 850 60 0 0 0 0 0'; fi\n";
  const std::string cat =
      "if [ \"$1\" = /proc/meminfo ]; then printf 'MemTotal:       1000 kB\\nMemFree:         200 kB\\n"
      "Buffers:          50 kB\\nCached:          250 kB\\nSReclaimable:    100 kB\\n'; "
      "else exec /bin/cat \"$@\"; fi\n";
  ASSERT_TRUE(node.AddStandIn("head", head));
  ASSERT_TRUE(node.AddStandIn("cat", cat));
  ASSERT_TRUE(node.Start()) << node.LogText();
  ASSERT_TRUE(base::MakeDirs(node.StateDir() + "/answers"));
  ASSERT_TRUE(base::WriteFileAtomic(node.StateDir() + "/answers/lvs",
                                    "  thin_vg0 20.00 5.00\n  thin_vg1 75.00 3.00\n  vm1_disk 99.00 99.00\n", 0644));
  Fleet fleet;
  ASSERT_NO_FATAL_FAILURE(fleet.Start());
  ASSERT_NO_FATAL_FAILURE(fleet.AddNode("a", node, "installed = 100"));

  Server s("a");
  s.NodeType = "qemu";
  s.timing.server_stats = 200ms;
  EXPECT_EQ(serverstats::Get("a"), nullptr);
  Job job(s, "ServerStats");
  std::shared_ptr<const serverstats::Stats> st;
  // CPUUser rises above 0 only once a second sample has produced shares.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    st = serverstats::Get("a");
    if (st && st->CPUUser > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(st);
  EXPECT_DOUBLE_EQ(st->CPUUser, 30);
  EXPECT_DOUBLE_EQ(st->CPUSys, 10);
  EXPECT_DOUBLE_EQ(st->CPUSteal, 0);
  EXPECT_DOUBLE_EQ(st->RAMUsed, 40);
  EXPECT_DOUBLE_EQ(st->RAMBuffers, 40);
  EXPECT_DOUBLE_EQ(st->LVMData, 75);
  EXPECT_DOUBLE_EQ(st->LVMMeta, 5);
}

}  // namespace
}  // namespace servermon
