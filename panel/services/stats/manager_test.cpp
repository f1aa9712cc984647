/*
 * Runs the stats Manager against real loopback WebSockets: a net::Server upgrades each request and
 * hands the socket to the manager as the session of the hostname in its header, while each Agent
 * dials in and plays a node agent. The fixture seeds users, nodes, VMs and a container, records
 * every Samples hook event as "event filter json" under its own mutex, and captures the log. Tests
 * push encoded frames or control calls through, then check hook events, log lines, the control
 * texts agents receive, the checkpoint file and the store's slots. SetUp must build the samples
 * and server before StartManager creates the manager the handler calls. A few cases call the store
 * helpers and node lookups directly, with no session.
 */
#include "panel/services/stats/manager.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/fake_nodes_test.h"
#include "panel/services/stats/agents.h"
#include "panel/services/stats/bandwidth.h"
#include "panel/services/stats/jobs.h"
#include "panel/services/stats/store_fixture_test.h"
#include "pkg/agentwire/encode_test.h"
#include "pkg/base/log.h"
#include "pkg/net/server.h"
#include "tests/support/support.h"

namespace stats {
namespace {

using namespace std::chrono_literals;

// A node agent's end of the connection.
struct Agent {
  // The agent's socket; it stays null when dialing failed, and then Connect returns the agent with
  // no reader.
  std::shared_ptr<net::WebSocket> ws;
  std::mutex mu;
  std::condition_variable cv;
  // Text messages received and not yet taken by TextsThrough, in arrival order; guarded by mu, and
  // cv is signalled on each change.
  std::vector<std::string> texts;
  bool closed = false;
  // Started only by StartReading; the destructor joins it only when it is joinable.
  std::thread reader;

  // Reading also answers the panel's pings; an agent that never reads
  // answers none.
  void StartReading() {
    // The thread captures this, so the Agent must outlive it; the destructor aborts ws first so
    // the blocking Read returns and the join ends.
    reader = std::thread([this] {
      for (;;) {
        auto m = ws->Read();
        std::lock_guard l(mu);
        // An empty read means the connection ended, whether closed by the panel or aborted here;
        // it marks closed for WaitClosed and ends the thread.
        if (!m) {
          closed = true;
          cv.notify_all();
          return;
        }
        texts.push_back(m->data);
        cv.notify_all();
      }
    });
  }
  // Every text up to and including the one holding marker.
  std::vector<std::string> TextsThrough(const std::string& marker) {
    std::unique_lock l(mu);
    // On a timeout the failure is recorded with the marker, but the method goes on: out then holds
    // every text so far, or nothing, which callers check as empty.
    EXPECT_TRUE(cv.wait_for(l, 60s, [&] {
      for (auto& t : texts)
        if (t.find(marker) != std::string::npos) return true;
      return false;
    })) << marker;
    std::vector<std::string> out;
    for (auto& t : texts) {
      out.push_back(t);
      if (t.find(marker) != std::string::npos) break;
    }
    // Drops the returned prefix so the next call starts after the marker; e.g. texts {a, b, m1, c}
    // with marker m1 returns {a, b, m1} and leaves {c}.
    texts.erase(texts.begin(), texts.begin() + std::ptrdiff_t(std::min(out.size(), texts.size())));
    return out;
  }
  bool WaitClosed() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return closed; });
  }
  ~Agent() {
    if (ws) ws->Abort();
    if (reader.joinable()) reader.join();
  }
};

class ManagerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The rows below are inserted only after the install has started.
    ASSERT_NO_FATAL_FAILURE(install_.Start());
    // User 3, nodes 5 and 6, both VMs on n1 and container 9 on n1 are the fixture every case
    // builds on; frames name the container by its incus name, events by its plain name.
    ASSERT_TRUE(db::Exec("INSERT INTO users (id, username) VALUES (3, 'alice')"));
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (5, 'n1'), (6, 'n2')"));
    ASSERT_TRUE(
        db::Exec("INSERT INTO vm (username, node, owner) VALUES ('web01', 'n1', 'alice'), ('web02', 'n1', 'alice')"));
    ASSERT_TRUE(
        db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, incus_name) "
                 "VALUES (9, 5, 3, 'shop', 'u3-shop')"));
    // Turns capture on and drains whatever was already captured, so this test's checks see only
    // its own lines.
    base::CaptureLog(true);
    (void)base::CapturedLog();

    SamplesOptions so;
    so.Store = [this] { return store_; };
    // Kept inside the test directory; StopClosesSessionsAndSavesTheCheckpoint and
    // PeriodicJobsAndCheckpointsRunOnTheirTicks look for this file.
    so.CheckpointPath = dir_ + "/etc/stats_checkpoint.json";
    // A successful result holding no plan rows.
    so.PlanRows = [] { return base::Result<std::vector<std::pair<std::string, std::string>>>(); };
    samples_ = std::make_unique<Samples>(so);
    // The hook blocks inside its own call while hold_hook_ is set, waiting on events_cv_ (which
    // releases the lock); FullControlQueueDropsWithAWarning uses that to park a session's loop
    // mid-sample.
    samples_->SetHook([this](const std::string& event, const boost::json::value& data, const std::string& filter,
                             const acl::EventSubject&) {
      std::unique_lock l(events_mu_);
      events_.push_back(event + " " + filter + " " + boost::json::serialize(data));
      events_cv_.notify_all();
      events_cv_.wait(l, [&] { return !hold_hook_; });
    });

    // The handler reads manager_ when a request arrives, so StartManager must run before any
    // Connect; every session registers with address 127.0.0.1.
    server_ = std::make_unique<net::Server>([this](net::Request& r, net::ResponseWriter& w) {
      net::UpgradeOptions up;
      up.subprotocols = {"vm-stats"};
      auto ws = w.UpgradeWebSocket(r, up);
      if (ws) manager_->RegisterServerSession(r.Header("X-Tavrinx-Hostname"), "127.0.0.1", std::move(*ws));
    });
    // Port 0 lets the system pick a free port, read back later through Port().
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    ASSERT_TRUE(server_->Start());
  }

  void TearDown() override {
    {
      std::lock_guard l(events_mu_);
      hold_hook_ = false;
      events_cv_.notify_all();
    }
    // Aborts and joins every agent before the manager stops.
    agents_.clear();
    if (manager_) manager_->Stop();
    // The server closes before the manager is freed, so no later upgrade reaches a manager_ that
    // is gone.
    server_->Close();
    manager_.reset();
    base::CaptureLog(false);
    StoreTest::TearDown();
  }

  // Stops the manager and waits for its loop: jobs that use a test's locals
  // must be over before the test returns and the locals are gone.
  void EndManager() {
    manager_->Stop();
    manager_.reset();
  }

  void StartManager(ManagerOptions o = {}) {
    // Every manager shares the fixture's samples; without a given store getter it gets one that
    // returns a null FileStore, which PanelJobsThrottleAndRollUpOnTheTick notes leaves out the
    // compactor.
    o.samples = samples_.get();
    if (!o.store) o.store = [] { return std::shared_ptr<FileStore>(); };
    manager_ = std::make_unique<Manager>(o);
    ASSERT_TRUE(manager_->Start());
  }

  // Connects as host and waits until the manager holds the new session.
  Agent& Connect(const std::string& host, bool reading = true) {
    // The session held before dialing, so a reconnect counts only once the manager holds a
    // different session object for host.
    auto before = manager_->Session(host);
    net::WsDialOptions d;
    d.headers.Set("X-Tavrinx-Hostname", host);
    d.subprotocols = {"vm-stats"};
    auto ws = net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/stats", server_->Port()), d);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    auto& a = *agents_.emplace_back(std::make_unique<Agent>());
    if (!ws) return a;
    a.ws = *ws;
    // With reading false the agent never reads, so it answers no pings.
    if (reading) a.StartReading();
    EXPECT_TRUE(support::WaitUntil([&] {
      auto s = manager_->Session(host);
      return s && s != before;
    }));
    return a;
  }

  bool WaitLog(const std::string& text) {
    return support::WaitUntil([&] {
      // Each CapturedLog call is used here as a drain, so its lines are kept in seen_; a line
      // found once stays findable until a test clears seen_.
      for (auto& l : base::CapturedLog()) seen_.push_back(l);
      for (auto& l : seen_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // Like WaitLog, but checks once with no wait.
  bool Logged(const std::string& text) {
    for (auto& l : base::CapturedLog()) seen_.push_back(l);
    for (auto& l : seen_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  bool WaitEvent(const std::string& prefix) {
    std::unique_lock l(events_mu_);
    return events_cv_.wait_for(l, 60s, [&] {
      // Events are stored as "event filter json", so a prefix such as "vm_stats web01 " matches
      // one event name and filter.
      for (auto& e : events_)
        if (e.starts_with(prefix)) return true;
      return false;
    });
  }

  dbupdate::testing::Install install_;
  std::unique_ptr<Samples> samples_;
  std::unique_ptr<net::Server> server_;
  std::unique_ptr<Manager> manager_;
  std::vector<std::unique_ptr<Agent>> agents_;
  std::vector<std::string> seen_;

  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::vector<std::string> events_;
  // While true, every hook call blocks until it is cleared and events_cv_ notified.
  bool hold_hook_ = false;
};

std::string Frame(int64_t unix, agentwire::testing::FrameValues v) {
  // Seconds to nanoseconds: unix 1700000040 becomes 1700000040000000000.
  return agentwire::testing::EncodeFrame(unix * 1000000000, v);
}

TEST_F(ManagerTest, FramesBecomeVMAndContainerSamples) {
  StartManager();
  auto& a = Connect("n1");
  // Rounds down to a whole minute: a clock of 125 gives 120, and the two frames land at 120 and
  // 180.
  int64_t t = now_.load() / 60 * 60;
  // The first frame only sets the counters' base; the second makes rates.
  for (int i = 0; i < 2; i++)
    ASSERT_TRUE(a.ws->Write(Frame(t + 60 * i, {{"CPU", {{"web01", 10 + 30 * i}, {"u3-shop", 5 + 60 * i}}},
                                               {"BWrxB", {{"web01", 1000 + 6000 * i}}},
                                               {"RAM", {{"u3-shop", 4096}}}}),
                            net::MessageType::kBinary));
  ASSERT_TRUE(WaitEvent("vm_stats web01 "));
  ASSERT_TRUE(WaitEvent("container_stats shop "));
  std::lock_guard l(events_mu_);
  // Events name the container by its plain name "shop", never by its incus name.
  for (auto& e : events_) EXPECT_EQ(e.find("u3-shop"), std::string::npos) << e;
}

// A frame naming another node's VM or made-up names changes no figures and
// allocates nothing: one admitted agent speaks for its own node only.
TEST_F(ManagerTest, FramesNameOnlyTheSendingNodesVMsAndContainers) {
  ASSERT_TRUE(db::Exec("INSERT INTO users (id, username) VALUES (4, 'bob')"));
  // far01 and container far belong to n2 (node 6), so an agent on n1 has no say over them.
  ASSERT_TRUE(db::Exec("INSERT INTO vm (username, node, owner) VALUES ('far01', 'n2', 'bob')"));
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, incus_name) "
               "VALUES (10, 6, 4, 'far', 'u4-far')"));
  StartManager();
  auto& a = Connect("n1");
  int64_t t = now_.load() / 60 * 60;
  for (int i = 0; i < 2; i++) {
    agentwire::testing::FrameValues v{
        {"CPU", {{"web01", 10 + 30 * i}, {"far01", 9999999900000 * (i + 1)}, {"u4-far", 5 + i}}},
        {"RAM", {{"far01", 4096}}}};
    // Names per frame: 1500 made-up, plus far01 and u4-far, gives the 1502 dropped names logged;
    // far01 counts once though it appears under CPU and RAM.
    for (int n = 0; n < 1500; n++) v["CPU"][fmt::format("made-up{}", n)] = 1 + i;
    ASSERT_TRUE(a.ws->Write(Frame(t + 60 * i, v), net::MessageType::kBinary));
  }
  // Two frames of 1502 dropped names each give at least 3004.
  ASSERT_TRUE(support::WaitUntil([&] { return manager_->DroppedEntries() >= 2 * 1502; }));
  ASSERT_TRUE(WaitEvent("vm_stats web01 "));
  EXPECT_TRUE(Logged("Stats: [n1] Dropped 1502 names that are not this node's VMs or containers"));
  EXPECT_FALSE(samples_->GetCachedStats("far01"));
  EXPECT_FALSE(samples_->GetCachedStats("far"));
  EXPECT_FALSE(samples_->GetCachedStats("made-up0"));
  {
    std::lock_guard l(events_mu_);
    for (auto& e : events_) EXPECT_TRUE(e.starts_with("vm_stats web01 ")) << e;
  }
  // Scope directories may not exist yet; where one does, web01 is its only entry.
  for (const char* scope : {"/vms", "/containers"}) {
    if (!std::filesystem::exists(dir_ + scope)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + scope)) {
      EXPECT_EQ(e.path().filename(), "web01") << e.path();
    }
  }
}

TEST_F(ManagerTest, TextFrameIsSkippedAndTheSessionGoesOn) {
  StartManager();
  auto& a = Connect("n1");
  // A text message first, then binary bytes the frame decoder rejects; both are logged and
  // skipped, and the valid frames after them still make samples.
  ASSERT_TRUE(a.ws->Write("hello", net::MessageType::kText));
  ASSERT_TRUE(
      a.ws->Write("\x81\xa3"
                  "bad",
                  net::MessageType::kBinary));
  int64_t t = now_.load() / 60 * 60;
  for (int i = 0; i < 2; i++)
    ASSERT_TRUE(a.ws->Write(Frame(t + 60 * i, {{"CPU", {{"web01", 10 + 30 * i}}}}), net::MessageType::kBinary));
  ASSERT_TRUE(WaitEvent("vm_stats web01 "));
  EXPECT_TRUE(Logged("Stats: [n1] Invalid message type: 1"));
  EXPECT_TRUE(Logged("Stats: [n1] Failed to unmarshal data: "));
  // Neither bad message ended the session.
  EXPECT_TRUE(manager_->Session("n1"));
}

TEST_F(ManagerTest, SilentAgentsAreDisconnected) {
  struct Case {
    const char* name;
    bool answersPings;
    const char* line;  // logged when the session ends; empty: none
  } cases[] = {
      {"no pongs", false, "Stats: [n1] Pong timeout, disconnecting"},
      {"pongs but no frames", true, ""},
  };
  ManagerOptions o;
  // A non-reading agent misses pongs past 700 ms and is dropped for that; one that pongs but sends
  // no frames lasts until the 2 s read limit, which logs no pong timeout.
  o.timings.ping = 200ms;
  o.timings.pongLimit = 700ms;
  o.timings.readLimit = 2s;
  StartManager(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so the first case's pong line cannot satisfy or spoil the second case's checks.
    seen_.clear();
    auto& a = Connect("n1", c.answersPings);
    ASSERT_TRUE(support::WaitUntil([&] { return !manager_->Session("n1"); }, 60s));
    if (*c.line) {
      EXPECT_TRUE(WaitLog(c.line));
    } else {
      EXPECT_FALSE(Logged("Pong timeout"));
    }
    // Only a reading agent has a thread that sees the close.
    if (c.answersPings) {
      EXPECT_TRUE(a.WaitClosed());
    }
  }
}

TEST_F(ManagerTest, ReconnectionReplacesTheSessionEvenWhileJobsRun) {
  std::mutex job_mu;
  std::condition_variable job_cv;
  bool in_job = false, release = false;
  ManagerOptions o;
  o.jobPeriod = 50ms;
  StartManager(o);
  PeriodicJobs jobs;
  // The throttle job parks inside its run until release, so the connections below happen while a
  // job is in progress.
  jobs.throttle = [&]() -> base::Result<ThrottleRun> {
    std::unique_lock l(job_mu);
    in_job = true;
    job_cv.notify_all();
    job_cv.wait(l, [&] { return release; });
    return ThrottleRun{.checked = 1};
  };
  manager_->SetJobs(jobs);
  {
    std::unique_lock l(job_mu);
    ASSERT_TRUE(job_cv.wait_for(l, 60s, [&] { return in_job; }));
  }
  // Order matters: old n1, then n2, then a fresh n1 that must replace old even while the job holds
  // on.
  auto& old = Connect("n1");
  auto& other = Connect("n2");
  auto& fresh = Connect("n1");
  EXPECT_TRUE(old.WaitClosed());
  EXPECT_TRUE(WaitLog("Stats Manager: Server n1 reconnecting, closing old session"));
  // n2 leaves after the old n1 session: once n2 is gone, the loop has dealt
  // with the old n1 as well.
  other.ws->Abort();
  {
    std::lock_guard l(job_mu);
    release = true;
    job_cv.notify_all();
  }
  // Since n2's leaving is handled after the old n1 session, its absence shows the loop has gone
  // past both.
  ASSERT_TRUE(support::WaitUntil([&] { return !manager_->Session("n2"); }));
  ASSERT_TRUE(manager_->Session("n1"));
  manager_->SendControlMessage("n1", {"fast_poll", "web01", 5});
  // The control text reaches only the fresh session, and nothing else queued ahead of it.
  EXPECT_EQ(fresh.TextsThrough("web01"), std::vector<std::string>{R"({"type":"fast_poll","vm":"web01","interval":5})"});
  // The throttle job captures this test's locals, so the manager's loop must be over before they
  // go.
  EndManager();
}

TEST_F(ManagerTest, FastPollCountsSendOnFirstAndLastViewer) {
  struct Step {
    enum { kVM, kStopVM, kLeaveVM, kCt, kStopCt } op;
    std::string host, name;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> n1, n2;  // what each node receives
    const char* warning;
  } cases[] = {
      {"two viewers of a VM",
       {{Step::kVM, "", "web01"}, {Step::kVM, "", "web01"}, {Step::kStopVM, "", "web01"}, {Step::kStopVM, "", "web01"}},
       {R"({"type":"fast_poll","vm":"web01","interval":5})", R"({"type":"stop_poll","vm":"web01","interval":0})"},
       {},
       nullptr},
      {"stop without a request",
       {{Step::kStopVM, "", "web01"}},
       {R"({"type":"stop_poll","vm":"web01","interval":0})"},
       {},
       nullptr},
      {"VM without a row", {{Step::kVM, "", "gone"}}, {}, {}, "Stats Manager: [WARN] Cannot find server for VM gone"},
      {"two viewers leaving",
       {{Step::kVM, "", "web02"},
        {Step::kVM, "", "web02"},
        {Step::kLeaveVM, "", "web02"},
        {Step::kLeaveVM, "", "web02"}},
       {R"({"type":"fast_poll","vm":"web02","interval":5})", R"({"type":"stop_poll","vm":"web02","interval":0})"},
       {},
       nullptr},
      {"leaving without a request", {{Step::kLeaveVM, "", "web01"}}, {}, {}, nullptr},
      {"one count per instance name across nodes",
       {{Step::kCt, "n1", "c1"}, {Step::kCt, "n2", "c1"}, {Step::kStopCt, "n2", "c1"}, {Step::kStopCt, "n2", "c1"}},
       {R"({"type":"fast_poll","vm":"c1","interval":5})"},
       {R"({"type":"stop_poll","vm":"c1","interval":0})"},
       nullptr},
      {"empty names count nothing", {{Step::kCt, "", "c1"}, {Step::kCt, "n1", ""}}, {}, {}, nullptr},
  };
  StartManager();
  auto& n1 = Connect("n1");
  auto& n2 = Connect("n2");
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : c.steps) switch (s.op) {
        case Step::kVM:
          manager_->RequestFastPoll(s.name, 5);
          break;
        case Step::kStopVM:
          manager_->StopFastPoll(s.name);
          break;
        case Step::kLeaveVM:
          manager_->LeaveFastPoll(s.name);
          break;
        case Step::kCt:
          manager_->RequestFastPollContainer(s.host, s.name, 5);
          break;
        case Step::kStopCt:
          manager_->StopFastPollContainer(s.host, s.name);
          break;
      }
    // A marker behind the case's messages shows that nothing else came.
    std::string m = fmt::format("marker{}", ++marker);
    // Control texts to a host keep their order, so everything before the marker is what the case's
    // steps sent.
    for (auto* host : {"n1", "n2"}) manager_->SendControlMessage(host, {"stop_poll", m, 0});
    for (auto [agent, want] : {std::pair{&n1, &c.n1}, std::pair{&n2, &c.n2}}) {
      auto got = agent->TextsThrough(m);
      // Removes the marker itself, leaving only the case's texts to compare.
      got.pop_back();
      EXPECT_EQ(got, *want);
    }
    if (c.warning) {
      EXPECT_TRUE(Logged(c.warning));
    }
  }
}

TEST_F(ManagerTest, ViewersWaitingForANodeAreServedWhenItConnects) {
  ManagerOptions o;
  // A one-hour refresh keeps repeats out, so the texts seen are only those queued for viewers that
  // came before the node.
  o.pollRefresh = 1h;
  StartManager(o);
  manager_->RequestFastPoll("web01", 5);
  manager_->RequestFastPollContainer("n1", "u3-shop", 5);
  auto& a = Connect("n1");
  EXPECT_EQ(a.TextsThrough("u3-shop"),
            (std::vector<std::string>{R"({"type":"fast_poll","vm":"web01","interval":5})",
                                      R"({"type":"fast_poll","vm":"u3-shop","interval":5})"}));
  // n2 gets only the marker: viewers waiting for n1 stay with n1.
  auto& b = Connect("n2");  // nothing of n1's goes to n2
  manager_->SendControlMessage("n2", {"stop_poll", "marker", 0});
  EXPECT_EQ(b.TextsThrough("marker").size(), 1u);
}

TEST_F(ManagerTest, WatchedVMsAreAskedForAgainUntilTheLastViewerLeaves) {
  ManagerOptions o;
  // Watched VMs are asked for again every 300 ms, so each fast_poll may come more than once.
  o.pollRefresh = 300ms;
  StartManager(o);
  auto& a = Connect("n1");
  manager_->RequestFastPoll("web01", 5);
  manager_->RequestFastPoll("web02", 5);
  // Returns the next text holding "web0", skipping others; an empty string means the wait timed
  // out.
  auto next = [&] {
    auto got = a.TextsThrough("web0");
    return got.empty() ? std::string() : got.back();
  };
  const std::string fast01 = R"({"type":"fast_poll","vm":"web01","interval":5})";
  const std::string fast02 = R"({"type":"fast_poll","vm":"web02","interval":5})";
  // Seeing web01's fast_poll twice proves at least one refresh round happened.
  for (int seen01 = 0; seen01 < 2;) {
    auto m = next();
    ASSERT_FALSE(m.empty());
    if (m == fast01) ++seen01;
  }
  manager_->StopFastPoll("web01");
  std::string m;
  while ((m = next()) != R"({"type":"stop_poll","vm":"web01","interval":0})") ASSERT_FALSE(m.empty());
  // Two more rounds for web02, none for web01 any more.
  for (int seen02 = 0; seen02 < 2;) {
    m = next();
    ASSERT_FALSE(m.empty());
    EXPECT_NE(m, fast01);
    if (m == fast02) ++seen02;
  }
}

TEST_F(ManagerTest, FullControlQueueDropsWithAWarning) {
  StartManager();
  auto& a = Connect("n1");
  {
    std::lock_guard l(events_mu_);
    // Parks the session's loop on its next hook event, so control messages pile up unsent.
    hold_hook_ = true;
  }
  int64_t t = now_.load() / 60 * 60;
  // The session's loop stops inside sample processing, on the second frame.
  for (int i = 0; i < 2; i++)
    ASSERT_TRUE(a.ws->Write(Frame(t + 60 * i, {{"CPU", {{"web01", 10 + 30 * i}}}}), net::MessageType::kBinary));
  ASSERT_TRUE(WaitEvent("vm_stats web01 "));
  // 65 messages: the queue accepts 64 and the 65th is dropped with the warning, as the 64 texts
  // through "v63" show.
  for (int i = 0; i < 65; i++) manager_->SendControlMessage("n1", {"fast_poll", fmt::format("v{}", i), 5});
  EXPECT_TRUE(Logged("Stats Manager: [WARN] Control channel full for n1"));
  {
    std::lock_guard l(events_mu_);
    hold_hook_ = false;
    events_cv_.notify_all();
  }
  auto got = a.TextsThrough(R"("v63")");
  EXPECT_EQ(got.size(), 64u);
  manager_->SendControlMessage("n1", {"stop_poll", "end", 0});
  // Once drained, the queue takes and delivers messages again.
  EXPECT_EQ(a.TextsThrough("end"), std::vector<std::string>{R"({"type":"stop_poll","vm":"end","interval":0})"});
}

TEST_F(ManagerTest, SessionLimitRejectsNewAndReconnectingNodes) {
  ManagerOptions o;
  o.maxSessions = 1;
  StartManager(o);
  auto& first = Connect("n1");
  // Both a new node and a reconnect of the held node are refused at the limit; the read returns
  // nothing because the socket is closed at once.
  for (auto* host : {"n2", "n1"}) {
    net::WsDialOptions d;
    d.headers.Set("X-Tavrinx-Hostname", host);
    auto ws = net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/stats", server_->Port()), d);
    ASSERT_TRUE(ws);
    EXPECT_FALSE((*ws)->Read());
    EXPECT_TRUE(WaitLog(fmt::format("Stats Manager: Connection limit reached (1), rejecting {}", host)));
  }
  manager_->SendControlMessage("n1", {"stop_poll", "still", 0});
  // The first session is still served after both refusals.
  EXPECT_EQ(first.TextsThrough("still").size(), 1u);
}

TEST_F(ManagerTest, StopClosesSessionsAndSavesTheCheckpoint) {
  StartManager();
  EXPECT_TRUE(manager_->Start());  // a second start changes nothing
  auto& a = Connect("n1");
  auto& b = Connect("n2");
  manager_->Stop();
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/etc/stats_checkpoint.json"));
  EXPECT_TRUE(Logged("Stats Manager: Checkpoint saved"));
  EXPECT_TRUE(Logged("Stats Manager: Stopped"));
  (void)base::CapturedLog();
  seen_.clear();
  manager_->Stop();  // not running: nothing
  EXPECT_FALSE(Logged("Stats Manager: Stopped"));
  // A connection that arrives after the stop is closed at once.
  net::WsDialOptions d;
  d.headers.Set("X-Tavrinx-Hostname", "n1");
  auto ws = net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/stats", server_->Port()), d);
  ASSERT_TRUE(ws);
  EXPECT_FALSE((*ws)->Read());
}

TEST_F(ManagerTest, PeriodicJobsAndCheckpointsRunOnTheirTicks) {
  // Each job stores the value of a shared counter when it runs, so 1, 2, 3 shows throttle, daily
  // roll-up, then p95 roll-up within one tick.
  std::atomic<int> order{0}, throttle_at{0}, daily_at{0}, p95_at{0};
  ManagerOptions o;
  o.jobPeriod = 300ms;
  o.checkpointPeriod = 100ms;
  StartManager(o);
  PeriodicJobs jobs;
  jobs.throttle = [&]() -> base::Result<ThrottleRun> {
    throttle_at = ++order;
    // durationNanos 1200000000 is logged as 1.2s; the fields left unset are logged as 0.
    return ThrottleRun{.checked = 4, .throttled = 1, .durationNanos = 1200000000};
  };
  jobs.dailyBwRollup = [&]() -> base::Status {
    daily_at = ++order;
    // A failing job is logged with its message and does not stop the next job.
    return base::Fail("store is closed");
  };
  jobs.monthlyP95Rollup = [&]() -> base::Status {
    p95_at = ++order;
    return {};
  };
  manager_->SetJobs(jobs);
  ASSERT_TRUE(support::WaitUntil([&] { return std::filesystem::exists(dir_ + "/etc/stats_checkpoint.json"); }));
  ASSERT_TRUE(support::WaitUntil([&] { return p95_at.load() > 0; }));
  EXPECT_EQ(throttle_at.load(), 1);
  EXPECT_EQ(daily_at.load(), 2);
  EXPECT_EQ(p95_at.load(), 3);
  EXPECT_TRUE(WaitLog(
      "Stats Manager: throttle job: checked=4 throttled=1 restored=0 skipped_no_target=0 errors=0 duration=1.2s"));
  EXPECT_TRUE(WaitLog("Stats Manager: daily bw.day rollup failed: store is closed"));
  EndManager();
}

// The panel's own jobs on the tick: the throttle caps a VM over its plan's
// monthly bytes, and the roll-ups find nodes and owners through the manager's
// resolvers, containers included.
TEST_F(ManagerTest, PanelJobsThrottleAndRollUpOnTheTick) {
  constexpr int64_t kPeriod = 1702944000;  // a 30-day period's start, 2023-12-19
  constexpr uint64_t kOneMbit = 37500;     // KiB in 300 s at 1.024 Mbps
  // The clock is one day and 180 s past the period start, so the day rolled up is the one starting
  // at kPeriod.
  now_ = kPeriod + 86400 + 180;
  ASSERT_TRUE(db::Exec(
      "INSERT INTO plans (name, bandwidth, bw_throttle_enabled, bw_throttle_speed_mbps, bw_limit_mbps, bw_limit_bytes) "
      "VALUES ('capped', '1000GB', 1, 20, 10, 1000000000)"));
  ASSERT_TRUE(
      db::Exec("UPDATE vm SET plan = 'capped', vnc_display = 7, plan_port_speed = '250' WHERE username = 'web01'"));
  ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, "web01"));
  ASSERT_TRUE(store_->AllocateEntity(Scope::kContainers, "shop@n1"));
  ASSERT_TRUE(store_->AllocateEntity(Scope::kCluster, ""));  // as the panel's start does
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kBWRx, Tier::kCold, kPeriod, 90 * kOneMbit));
  // A bucket of the previous 30-day period, older than the minutes kept.
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kBWRx, Tier::kCold, kPeriod - 3 * 86400, kOneMbit));
  // The container's tx of 5 in the same day reaches node, owner and cluster totals through the
  // container's node and user rows.
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kContainers, "shop@n1", Metric::kBWTx, Tier::kCold, kPeriod + 600, 5));
  // Two GB this month before yesterday: over the plan's 1 GB.
  ASSERT_TRUE(store_->WritePairedSlotToTier(Scope::kVMs, "web01", Metric::kBWDay, Tier::kCold, kPeriod - 86400, 1000000,
                                            1000000));
  SetGlobalStore(store_);
  struct Uninstall {
    ~Uninstall() { SetGlobalStore(nullptr); }
  } uninstall;

  services::testing::FakeNodes nodes;
  nodes.On("", 0, "applied");
  ManagerOptions o;
  o.jobPeriod = 100ms;
  // No compactor: it would fold the empty minutes over the buckets above.
  o.store = [] { return std::shared_ptr<FileStore>(); };
  StartManager(o);
  manager_->SetJobs(DefaultPeriodicJobs(*manager_, {.clock = [this] { return now_.load(); }}));
  // Waits for the previous period's p95 slot, fed by the bucket written three days before kPeriod;
  // the manager stops before the checks so no job still writes.
  bool rolled_up =
      support::WaitUntil([&] { return store_->ReadP95Month(Scope::kVMs, "web01", kPeriod - kP95Period).samples > 0; });
  manager_->Stop();
  ASSERT_TRUE(rolled_up);

  auto commands = nodes.Sent();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0],
            "n1: tc class change dev 'eth0' parent 1: classid 1:7 htb rate 20mbit burst 25kb cburst 25kb && echo "
            "applied");
  // Exactly one sample: the single bucket of the previous period.
  EXPECT_EQ(store_->ReadP95Month(Scope::kVMs, "web01", kPeriod - kP95Period).samples, 1u);
  auto day = [&](Scope scope, const std::string& e) {
    return store_->ReadPairedSlotFromTier(Metric::kBWDay, scope, e, 0, 0, Tier::kCold, kPeriod);
  };
  using P = std::pair<uint64_t, uint64_t>;
  // The VM's own day has only its rx; node n1, owner alice and the cluster add the container's tx
  // of 5.
  EXPECT_EQ(day(Scope::kVMs, "web01"), P(90 * kOneMbit, 0));
  EXPECT_EQ(day(Scope::kNodes, "n1"), P(90 * kOneMbit, 5));
  EXPECT_EQ(day(Scope::kOwners, "alice"), P(90 * kOneMbit, 5));
  EXPECT_EQ(day(Scope::kCluster, ""), P(90 * kOneMbit, 5));
}

// A series kept under a container's bare name moves to its entity only
// when one container has the name; a shared one, or one no container has,
// stays as it is.
TEST_F(ManagerTest, BareContainerSeriesMoveUnderTheirNodeWhenTheNameIsOne) {
  ASSERT_TRUE(
      db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, incus_name) "
               "VALUES (10, 5, 3, 'twin', 'u3-twin'), (11, 6, 3, 'twin', 'u3-twin')"));
  for (const char* e : {"shop", "twin", "orphan"}) {
    ASSERT_TRUE(store_->AllocateEntity(Scope::kContainers, e));
    ASSERT_TRUE(store_->WriteSlotToTier(Scope::kContainers, e, Metric::kCPU, Tier::kCold, 1800000000, 7));
  }
  // Only shop moves, to shop@n1: twin is shared and orphan has no container.
  EXPECT_EQ(RekeyContainerSeries(*store_), 1u);
  auto names = ListContainerEntities(*store_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"orphan", "shop@n1", "twin"}));
  auto r = store_->OpenReader(Scope::kContainers, "shop@n1", Metric::kCPU, Tier::kCold);
  ASSERT_TRUE(r) << r.error().message();
  // The moved series keeps its value 7 at the same slot, read as present.
  EXPECT_EQ(FileStore::ReadSlotForReader(&*r, format::PayloadWidth(Metric::kCPU), 1800000000),
            (std::pair<uint64_t, bool>{7, true}));
  // Once moved, nothing moves again.
  EXPECT_EQ(RekeyContainerSeries(*store_), 0u);
}

TEST_F(ManagerTest, AgentNodeLookups) {
  ASSERT_TRUE(
      db::Exec("INSERT INTO nodes (id, hostname, stats_token, ip_address, ip_address_public, ipv6_address) "
               "VALUES (7, 'n7', 'tok', '', '198.51.100.7', '2001:db8::7'), (8, 'n8', 'tok8', '', '', '')"));
  struct Case {
    std::string host, addr;
    bool found;
  } cases[] = {
      {"n7", "198.51.100.7", true},  {"n7", "2001:db8::7", true},
      {"n7", "198.51.100.8", false}, {"n8", "", false},  // no address never matches a node without one
      {"n8", "198.51.100.7", false},
  };
  for (const auto& c : cases) {
    auto r = AgentNodeByAddress(c.host, c.addr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.found) << c.host << " " << c.addr;
  }
  auto by_name = AgentNodeByHostname("n7");
  ASSERT_TRUE(by_name && *by_name);
  // The lookup by hostname returns the node with its stats token.
  EXPECT_EQ((*by_name)->statsToken, "tok");
}

}  // namespace
}  // namespace stats
