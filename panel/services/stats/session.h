// One node agent's statistics connection, after admission: the session loop
// that owns the socket's writes (control messages and pings) and processes
// each frame, and a reader thread that owns its reads and hands every
// message to the loop one at a time, with no buffer in between, so a node
// that sends faster than its frames are processed waits in its own socket.
//
// Threads: the loop and its reader are the session's own. Queue and Cancel
// are safe from any thread; the loop ends once on the first of a read error,
// Cancel, a pong older than the limit or a ping that cannot be written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/agentwire/agentwire.h"
#include "pkg/net/websocket.h"

namespace stats {

struct SessionTimings {
  std::chrono::milliseconds ping{std::chrono::seconds(30)};        // ping period
  std::chrono::milliseconds pongLimit{std::chrono::seconds(90)};   // ended when the last pong is older at a tick
  std::chrono::milliseconds readLimit{std::chrono::seconds(120)};  // renewed by every frame
  std::chrono::milliseconds writeLimit{std::chrono::seconds(10)};  // per ping or control message
};

inline constexpr size_t kControlQueue = 64;

class ServerSession {
 public:
  ServerSession(std::string hostname, std::string addr, std::shared_ptr<net::WebSocket> conn);

  const std::string Hostname;
  const std::string IPAddr;
  const std::shared_ptr<net::WebSocket> Conn;

  enum class Queued { kOk, kFull, kEnded };
  // Never waits; an ended session takes nothing.
  Queued Queue(agentwire::ControlMessage m);
  // Ends the session; the loop closes the connection on its way out.
  void Cancel();
  bool Ended();

 private:
  friend void ProcessServerSession(const std::shared_ptr<ServerSession>& s,
                                   const std::function<void(const agentwire::StatsRecord&)>& on_frame,
                                   const SessionTimings& t);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<agentwire::ControlMessage> send_;
  std::optional<net::WsMessage> frame_;  // the reader's hand-off, taken by the loop
  bool reader_done_ = false, cancelled_ = false, ended_ = false;
  std::atomic<int64_t> last_pong_;  // steady clock, nanoseconds
};

// Runs the session on the calling thread until it ends, then closes the
// connection and returns; on_frame sees every frame that decodes.
void ProcessServerSession(const std::shared_ptr<ServerSession>& s,
                          const std::function<void(const agentwire::StatsRecord&)>& on_frame,
                          const SessionTimings& t = {});

}  // namespace stats
