// The event hub: one process-wide registry of open event streams and the one
// thread that fans every published event out to them. Publishers hand an
// event to the hub (BroadcastSSE) and never wait for a browser: each stream
// has a bounded buffer, and a full buffer makes that stream alone miss the
// event. Each event is encoded once; the same bytes go to every receiver.
//
// Filter rule: an event with the empty filter reaches every stream; any other
// only the streams opened with exactly that filter (whole texts, byte for
// byte) and listening in the event's space (below). An event about a VM, a
// container or the nodes reaches, of those, only the streams whose caller may
// see its subject (acl::MaySeeEvent): the caller is taken once when the
// stream opens, the subject once when the event is published, so delivery
// never waits for the database.
//
// Threads: the hub thread alone adds and removes streams (register and
// unregister hand-offs) and delivers; CloseAllSSEClients may run on any
// thread. Every method is safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/models/models.h"
#include "panel/services/access/access.h"
#include "pkg/base/error.h"
#include "pkg/net/event_stream.h"

namespace events {

// Whose name a filter is. The hub's own filters ("tasks", "tasks:res",
// "syslog", a node's or a VM's name...) are chosen by the panel; the events
// addressed to an account carry the account's name, which people choose. The
// two are kept apart so that an account called "tasks" never hears the hub's
// "tasks". Frames carry the bare name either way.
enum class Space : uint8_t { kHub = 1, kAccount = 2 };

// The spaces a stream's filter is heard in.
enum class Hears : uint8_t { kHub = 1, kAccount = 2, kBoth = 3 };

// One published event.
struct SSEMessage {
  std::string Event;
  boost::json::value Data;
  std::string Filter;  // empty: every stream
  Space To = Space::kHub;
  acl::EventSubject About = {};
};

// The frame a stream receives: "data: " {"event","data","Filter"} and an
// empty line. Fails when the data has no JSON form.
base::Result<std::string> EncodeFrame(const SSEMessage& m);

// One open stream's registry entry and buffer. The buffer is the stream's own
// bounded frame queue once the handler has attached it; until then frames are
// kept (up to the capacity) and go out after the opening frame.
class SSEClient {
 public:
  SSEClient(std::string id, std::string filter, size_t capacity, Hears hears = Hears::kHub,
            std::optional<models::User> viewer = std::nullopt);

  const std::string ID;
  const std::string Filter;
  const size_t Capacity;
  const Hears Listens;
  // The caller who opened the stream; without one, no event about anybody.
  const std::optional<models::User> Viewer;

  // Whether the filter rule delivers m to this stream.
  bool Receives(const SSEMessage& m) const;

  // Never blocks; false when the buffer is full or closed.
  bool Offer(const net::SharedFrame& frame);
  // Closes the buffer once: the stream ends after the frames it holds.
  void CloseBuffer();
  bool BufferClosed();
  // Hands the started stream over: opening frame first, then what waited.
  void Attach(std::shared_ptr<net::EventStream> stream, std::string opening);

 private:
  std::mutex mu_;
  std::shared_ptr<net::EventStream> stream_;
  std::deque<std::string> early_;
  bool closed_ = false;
};

struct HubOptions {
  size_t max_clients = 10000;       // registered streams
  size_t broadcast_capacity = 256;  // events waiting for the hub thread
};

class SSEHub {
 public:
  explicit SSEHub(HubOptions o = {});
  // Tests make their own hubs; the process hub is never destroyed.
  ~SSEHub();
  SSEHub(const SSEHub&) = delete;
  SSEHub& operator=(const SSEHub&) = delete;

  // Hand-off to the hub thread; false when the hub is full (the stream is not
  // registered).
  bool Register(std::shared_ptr<SSEClient> c);
  // Queued for the hub thread without waiting: the stream's close callback
  // runs on an I/O thread, which must not block. Removing a stream that is
  // no longer registered changes nothing.
  void Unregister(std::shared_ptr<SSEClient> c);
  // Blocks while broadcast_capacity events wait.
  void Broadcast(SSEMessage m);
  // Never blocks: false (the event is dropped) while broadcast_capacity wait.
  bool TryBroadcast(SSEMessage m);
  // Closes every registered stream's buffer and empties the registry; waits
  // for a delivery in progress, so no frame reaches a closed buffer.
  void CloseAll();
  size_t ClientCount();

 private:
  void Run(std::stop_token stop);
  // The messages that waited, in their order, to every stream they address.
  void Deliver(const std::deque<SSEMessage>& msgs);

  const HubOptions opts_;

  // The three hand-offs to the hub thread, under one lock.
  std::mutex in_mu_;
  std::condition_variable_any in_cv_, room_cv_;
  std::deque<std::pair<std::shared_ptr<SSEClient>, std::promise<bool>>> register_;
  std::deque<std::shared_ptr<SSEClient>> unregister_;
  std::deque<SSEMessage> broadcast_;

  std::shared_mutex mu_;  // clients_ and client_count_
  std::map<std::string, std::shared_ptr<SSEClient>, std::less<>> clients_;
  size_t client_count_ = 0;

  std::jthread thread_;
};

// The process's hub, made with its thread on first use, never stopped.
SSEHub& GetHub();
// Publishes one event on the process's hub; blocks while 256 wait.
void BroadcastSSE(const std::string& event, const boost::json::value& data, const std::string& filter);
// The same, but drops the event while 256 wait: for publishers that must not
// be held up by the hub, such as the node agents' sessions, whose next sample
// follows within seconds anyway.
void TryBroadcastSSE(const std::string& event, const boost::json::value& data, const std::string& filter,
                     const acl::EventSubject& about = {});
// Ends every open stream (shutdown on SIGINT/SIGTERM).
void CloseAllSSEClients();

}  // namespace events
