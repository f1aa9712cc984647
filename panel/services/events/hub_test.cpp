// The hub on its own: filter rule, encoding, per-stream drops, the stream
// limit and closing, with streams that record what they are given.
#include "panel/services/events/hub.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <thread>

namespace events {
namespace {

using namespace std::chrono_literals;

// A stream whose client reads only when told to.
class FakeStream : public net::EventStream {
 public:
  explicit FakeStream(size_t capacity) : capacity_(capacity) {}
  bool Write(std::string frame) override {
    std::lock_guard l(mu_);
    if (closed_ || queued_.size() >= capacity_) return false;
    queued_.push_back(std::move(frame));
    return true;
  }
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  bool Closed() const override {
    std::lock_guard l(mu_);
    return closed_;
  }
  void OnClose(std::function<void()>) override {}
  // The client reads everything queued.
  std::vector<std::string> Drain() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    out.swap(queued_);
    return out;
  }

 private:
  mutable std::mutex mu_;
  size_t capacity_;
  std::vector<std::string> queued_;
  bool closed_ = false;
};

struct Open {
  std::shared_ptr<SSEClient> client;
  std::shared_ptr<FakeStream> stream;
};

Open Add(SSEHub& hub, const std::string& id, const std::string& filter, size_t capacity = 64,
         Hears hears = Hears::kHub) {
  Open o{std::make_shared<SSEClient>(id, filter, capacity, hears), std::make_shared<FakeStream>(capacity + 1)};
  EXPECT_TRUE(hub.Register(o.client));
  o.client->Attach(o.stream, "opening");
  EXPECT_EQ(o.stream->Drain(), std::vector<std::string>{"opening"});
  return o;
}

// A message published after every earlier one has been delivered: the hub
// serves one broadcast at a time, so a marker that arrived means the
// messages before it were visited.
void Settle(SSEHub& hub, std::vector<Open*> all) {
  hub.Broadcast({"marker", nullptr, ""});
  for (auto* o : all) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (o->client->BufferClosed()) break;
      bool seen = false;
      // Peek without losing frames: put them back in order.
      auto frames = o->stream->Drain();
      for (auto& f : frames) seen |= f.find("\"marker\"") != std::string::npos;
      std::vector<std::string> keep;
      for (auto& f : frames)
        if (f.find("\"marker\"") == std::string::npos) keep.push_back(f);
      for (auto& f : keep) o->stream->Write(f);
      if (seen) break;
      std::this_thread::sleep_for(2ms);
    }
  }
}

TEST(Hub, FrameIsEncodedInMemberOrder) {
  boost::json::object d;
  d.emplace("id", 7);
  d.emplace("desc", "a<b");
  auto f = EncodeFrame({"task_update", d, "tasks"});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f,
            "data: {\"event\":\"task_update\",\"data\":{\"id\":7,\"desc\":\"a\\u003cb\"},\"Filter\":\"tasks\"}\n\n");
  EXPECT_FALSE(EncodeFrame({"x", std::nan(""), ""}));
}

TEST(Hub, FilterRule) {
  SSEHub hub;
  struct Stream {
    std::string label, filter;
    Hears hears;
  };
  // The hub's own filters; an account's own stream ("res", and an account
  // called "tasks"); an administrator's stream that names "res" and one that
  // names "tasks".
  const std::vector<Stream> specs = {{"all", "", Hears::kHub},
                                     {"tasks", "tasks", Hears::kHub},
                                     {"tasks:res", "tasks:res", Hears::kHub},
                                     {"syslog", "syslog", Hears::kHub},
                                     {"syslog:n1", "syslog:n1", Hears::kHub},
                                     {"task_7_s1", "task_7_s1", Hears::kHub},
                                     {"own res", "res", Hears::kAccount},
                                     {"own tasks", "tasks", Hears::kAccount},
                                     {"admin res", "res", Hears::kBoth},
                                     {"admin tasks", "tasks", Hears::kBoth}};
  std::vector<Open> streams;
  for (size_t i = 0; i < specs.size(); i++)
    streams.push_back(Add(hub, "s" + std::to_string(i), specs[i].filter, 64, specs[i].hears));

  struct Case {
    std::string filter;
    Space to;
    std::set<std::string> reach;  // labels of the streams that receive it
  } cases[] = {
      {"",
       Space::kHub,
       {"all", "tasks", "tasks:res", "syslog", "syslog:n1", "task_7_s1", "own res", "own tasks", "admin res",
        "admin tasks"}},
      {"",
       Space::kAccount,
       {"all", "tasks", "tasks:res", "syslog", "syslog:n1", "task_7_s1", "own res", "own tasks", "admin res",
        "admin tasks"}},
      {"tasks", Space::kHub, {"tasks", "admin tasks"}},
      {"tasks", Space::kAccount, {"own tasks", "admin tasks"}},
      {"tasks:res", Space::kHub, {"tasks:res"}},
      {"syslog:n1", Space::kHub, {"syslog:n1"}},
      {"syslog:n2", Space::kHub, {}},
      {"TASKS", Space::kHub, {}},
      {"task", Space::kHub, {}},
      {"task_7_s1", Space::kHub, {"task_7_s1"}},
      {"res", Space::kAccount, {"own res", "admin res"}},
      {"res", Space::kHub, {"admin res"}},
  };
  std::vector<Open*> all;
  for (auto& s : streams) all.push_back(&s);
  for (const auto& c : cases) {
    hub.Broadcast({"ev", boost::json::object{{"f", c.filter}}, c.filter, c.to});
    Settle(hub, all);
    for (size_t i = 0; i < specs.size(); i++) {
      auto got = streams[i].stream->Drain();
      EXPECT_EQ(got.size(), c.reach.contains(specs[i].label) ? 1u : 0u)
          << "message filter '" << c.filter << "' space " << int(c.to) << ", stream " << specs[i].label;
      // The wire carries the bare name, whichever space it was heard in.
      for (const auto& f : got) EXPECT_NE(f.find("\"Filter\":\"" + c.filter + "\""), std::string::npos) << f;
    }
  }
}

TEST(Hub, SameBytesForEveryStreamAndBadMessageDropped) {
  SSEHub hub;
  auto a = Add(hub, "a", ""), b = Add(hub, "b", "x");
  hub.Broadcast({"bad", std::nan(""), ""});
  hub.Broadcast({"good", boost::json::array{1, 2}, ""});
  Settle(hub, {&a, &b});
  auto fa = a.stream->Drain(), fb = b.stream->Drain();
  ASSERT_EQ(fa.size(), 1u);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fa[0], fb[0]);
  EXPECT_EQ(fa[0], "data: {\"event\":\"good\",\"data\":[1,2],\"Filter\":\"\"}\n\n");
}

TEST(Hub, FullBufferDropsForThatStreamOnly) {
  SSEHub hub;
  auto slow = Add(hub, "slow", "", 4);
  auto fast = Add(hub, "fast", "", 64);
  for (int i = 0; i < 10; i++) hub.Broadcast({"n", i, ""});
  // The slow one is full and misses the marker: a second marker seen by the
  // fast one means the hub is done offering the first pass to both.
  Settle(hub, {&fast});
  Settle(hub, {&fast});
  EXPECT_EQ(fast.stream->Drain().size(), 10u);
  // The slow one kept the first ones that fit (its buffer plus the opening
  // frame's place) and missed the rest.
  auto got = slow.stream->Drain();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_NE(got[0].find("\"data\":0"), std::string::npos);
  // Drained, it receives again.
  hub.Broadcast({"n", 99, ""});
  Settle(hub, {&slow, &fast});
  auto again = slow.stream->Drain();
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again[0].find("\"data\":99"), std::string::npos);
}

TEST(Hub, EventsBeforeTheOpeningFrameFollowIt) {
  SSEHub hub;
  auto c = std::make_shared<SSEClient>("c", "w", 2);
  ASSERT_TRUE(hub.Register(c));
  auto other = Add(hub, "o", "w");
  for (int i = 0; i < 3; i++) hub.Broadcast({"n", i, "w"});
  Settle(hub, {&other});
  auto s = std::make_shared<FakeStream>(10);
  c->Attach(s, "opening");
  auto got = s->Drain();
  ASSERT_EQ(got.size(), 3u);  // opening, then the two that fitted
  EXPECT_EQ(got[0], "opening");
  EXPECT_NE(got[1].find("\"data\":0"), std::string::npos);
  EXPECT_NE(got[2].find("\"data\":1"), std::string::npos);
}

TEST(Hub, LimitThenRoomAgain) {
  SSEHub hub({.max_clients = 2});
  auto a = std::make_shared<SSEClient>("a", "", 4), b = std::make_shared<SSEClient>("b", "", 4),
       c = std::make_shared<SSEClient>("c", "", 4);
  EXPECT_TRUE(hub.Register(a));
  EXPECT_TRUE(hub.Register(b));
  EXPECT_FALSE(hub.Register(c));
  EXPECT_FALSE(c->BufferClosed());
  hub.Unregister(a);
  for (auto until = std::chrono::steady_clock::now() + 30s;
       hub.ClientCount() != 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(a->BufferClosed());
  EXPECT_TRUE(hub.Register(c));
  EXPECT_EQ(hub.ClientCount(), 2u);
  // A second removal of the same stream changes nothing.
  hub.Unregister(a);
  auto d = std::make_shared<SSEClient>("d", "", 4);
  EXPECT_FALSE(hub.Register(d));
}

TEST(Hub, CloseAllEndsEveryStreamAndLaterOnesOpen) {
  SSEHub hub;
  auto a = Add(hub, "a", ""), b = Add(hub, "b", "tasks");
  hub.CloseAll();
  EXPECT_TRUE(a.stream->Closed());
  EXPECT_TRUE(b.stream->Closed());
  EXPECT_EQ(hub.ClientCount(), 0u);
  // The handlers' own unregistrations then find nothing.
  hub.Unregister(a.client);
  hub.Unregister(b.client);
  auto c = Add(hub, "c", "");
  hub.Broadcast({"after", 1, ""});
  Settle(hub, {&c});
  EXPECT_EQ(c.stream->Drain().size(), 1u);
  EXPECT_EQ(hub.ClientCount(), 1u);
}

TEST(Hub, PublisherWaitsWhileTheQueueIsFull) {
  SSEHub hub({.broadcast_capacity = 2});
  // A stream whose writes stall holds the hub thread in one delivery.
  class Stalling : public FakeStream {
   public:
    Stalling() : FakeStream(100) {}
    bool Write(std::string f) override {
      std::unique_lock l(m);
      cv.wait(l, [&] { return go; });
      return FakeStream::Write(std::move(f));
    }
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
  };
  auto c = std::make_shared<SSEClient>("s", "", 100);
  ASSERT_TRUE(hub.Register(c));
  auto s = std::make_shared<Stalling>();
  {
    std::lock_guard l(s->m);
    s->go = true;
  }
  c->Attach(s, "opening");
  {
    std::lock_guard l(s->m);
    s->go = false;
  }
  std::atomic<int> sent{0};
  std::thread pub([&] {
    for (int i = 0; i < 10; i++) {
      hub.Broadcast({"n", i, ""});
      sent++;
    }
  });
  // The hub holds at most two waiting messages besides those it is
  // delivering (at most two were waiting when it took them): the publisher
  // stops after four at the most. On a loaded machine the publisher may not
  // run for a long while; once it has, it gets room to run past its limit.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       sent.load() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(sent.load(), 2);
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(sent.load(), 4);
  {
    std::lock_guard l(s->m);
    s->go = true;
  }
  s->cv.notify_all();
  pub.join();
  EXPECT_EQ(sent.load(), 10);
}

}  // namespace
}  // namespace events
