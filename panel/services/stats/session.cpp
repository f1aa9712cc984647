/*
 * Runs one agent's statistics connection on the calling thread. A reader thread takes each
 * WebSocket message and hands it over through frame_, one at a time. The loop waits on cv_ for one
 * of five things: a hand-off, a queued control message, a cancel, the reader's end or the next
 * ping tick. Queue, Cancel and the reader change the shared flags and queues only under mu_, and
 * they wake the loop through cv_. last_pong_ is atomic because the connection's control handler
 * writes it outside mu_. When the loop ends it marks the session ended, empties the send queue,
 * closes the connection and joins the reader.
 */
#include "panel/services/stats/session.h"

#include <thread>

#include "pkg/base/log.h"

namespace stats {
namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ServerSession::ServerSession(std::string hostname, std::string addr, std::shared_ptr<net::WebSocket> conn)
    : Hostname(std::move(hostname)), IPAddr(std::move(addr)), Conn(std::move(conn)), last_pong_(SteadyNanos()) {}

ServerSession::Queued ServerSession::Queue(agentwire::ControlMessage m) {
  std::lock_guard l(mu_);
  // Cancel is refused here at once, before the loop has noticed it, so nothing is queued for a
  // loop that is leaving.
  if (ended_ || cancelled_) return Queued::kEnded;
  // At kControlQueue (64) waiting messages the caller gets kFull at once instead of blocking.
  if (send_.size() >= kControlQueue) return Queued::kFull;
  send_.push_back(std::move(m));
  cv_.notify_all();
  return Queued::kOk;
}

void ServerSession::Cancel() {
  std::lock_guard l(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

bool ServerSession::Ended() {
  std::lock_guard l(mu_);
  return ended_ || cancelled_;
}

void ProcessServerSession(const std::shared_ptr<ServerSession>& s,
                          const std::function<void(const agentwire::StatsRecord&)>& on_frame, const SessionTimings& t) {
  const std::string& host = s->Hostname;
  // Reset here as well as at construction, so time between admission and this call does not count
  // against the pong limit.
  s->last_pong_ = SteadyNanos();
  // Conn is a member of the session, so a handler stored in Conn that held a shared_ptr would keep
  // the session alive through its own connection; the weak pointer avoids that.
  std::weak_ptr<ServerSession> weak = s;
  // Any payload counts: the agent only has to show it is alive.
  s->Conn->SetControlHandler([weak](const std::string& kind, const std::string&) {
    if (kind != "pong") return;
    if (auto self = weak.lock()) self->last_pong_ = SteadyNanos();
  });
  s->Conn->SetReadDeadline(std::chrono::steady_clock::now() + t.readLimit);

  std::thread reader([s] {
    for (;;) {
      auto m = s->Conn->Read();
      std::unique_lock l(s->mu_);
      if (!m) {
        s->reader_done_ = true;
        s->cv_.notify_all();
        return;
      }
      // Waits for the loop to take the previous one, or gives the message
      // up once the session has ended.
      s->cv_.wait(l, [&] { return !s->frame_ || s->ended_; });
      if (s->ended_) return;
      s->frame_ = std::move(*m);
      s->cv_.notify_all();
    }
  });

  auto next_tick = std::chrono::steady_clock::now() + t.ping;
  for (;;) {
    std::unique_lock l(s->mu_);
    bool ready = s->cv_.wait_until(l, next_tick,
                                   [&] { return s->cancelled_ || s->reader_done_ || !s->send_.empty() || s->frame_; });
    // Checked before the tick and the queues. A frame still in frame_ when the reader ends or
    // Cancel arrives is therefore never processed.
    if (s->cancelled_ || s->reader_done_) break;
    if (!ready) {
      l.unlock();
      next_tick += t.ping;
      // A tick missed while a frame was processed is not made up.
      if (auto now = std::chrono::steady_clock::now(); next_tick <= now) next_tick = now + t.ping;
      // With the default timings a tick ends the session once the last pong is over 90 s old,
      // which is about three 30 s pings without an answer.
      if (SteadyNanos() - s->last_pong_.load() > std::chrono::nanoseconds(t.pongLimit).count()) {
        base::Logf("Stats: [{}] Pong timeout, disconnecting", host);
        break;
      }
      if (auto st = s->Conn->Ping("ping", t.writeLimit); !st) {
        base::Logf("Stats: [{}] Failed to send ping: {}", host, st.error().message());
        break;
      }
      continue;
    }
    // Queued control messages go before a waiting frame. The write happens after unlocking, so
    // Queue and the reader are not held up by a slow socket.
    if (!s->send_.empty()) {
      agentwire::ControlMessage m = std::move(s->send_.front());
      s->send_.pop_front();
      l.unlock();
      // A failed write ends the connection, and with it the reader.
      (void)s->Conn->Write(agentwire::EncodeControlMessage(m), net::MessageType::kText, t.writeLimit);
      continue;
    }
    net::WsMessage m = std::move(*s->frame_);
    s->frame_.reset();
    // Wakes the reader, which waits for frame_ to be empty before storing its next message.
    s->cv_.notify_all();
    l.unlock();
    // Each frame taken moves the read deadline readLimit (120 s by default) ahead. An agent silent
    // for longer makes Read fail, which ends the reader and then the loop.
    s->Conn->SetReadDeadline(std::chrono::steady_clock::now() + t.readLimit);
    if (m.type != net::MessageType::kBinary) {
      base::Logf("Stats: [{}] Invalid message type: {}", host, static_cast<int>(m.type));
      continue;
    }
    auto data = agentwire::DecodeStatsRecord(m.data);
    if (!data) {
      base::Logf("Stats: [{}] Failed to unmarshal data: {}", host, data.error().message());
      continue;
    }
    if (on_frame) on_frame(*data);
  }

  {
    std::lock_guard l(s->mu_);
    // ended_ makes Queue answer kEnded and releases a reader waiting to hand off; messages never
    // written are dropped.
    s->ended_ = true;
    s->send_.clear();
    s->cv_.notify_all();
  }
  // The reader may be blocked inside Read, so the connection is closed before the join.
  s->Conn->Abort();
  reader.join();
}

}  // namespace stats
