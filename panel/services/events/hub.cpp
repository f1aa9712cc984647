/*
 * Implements the event hub in three layers: frame encoding, each stream's buffer (SSEClient) and
 * the hub thread (SSEHub). Publishers append to broadcast_, and Register queues a promise, both
 * under in_mu_. Run takes all three queues at once and handles unregistrations, then
 * registrations, then delivery. Deliver encodes each message once and offers the shared frame to
 * every receiving client under a shared lock of mu_. A client keeps frames in early_ until Attach
 * hands it a stream, then writes straight to it.
 */
#include "panel/services/events/hub.h"

#include <boost/json.hpp>

#include "pkg/net/json.h"

namespace events {

base::Result<std::string> EncodeFrame(const SSEMessage& m) {
  boost::json::object o;
  o.emplace("event", m.Event);
  o.emplace("data", m.Data);
  o.emplace("Filter", m.Filter);
  auto text = net::MarshalJSON(o);
  if (!text) return std::unexpected(text.error());
  std::string frame;
  // Eight extra bytes cover the six of "data: " and the two of the closing "\n\n".
  frame.reserve(text->size() + 8);
  frame += "data: ";
  frame += *text;
  frame += "\n\n";
  return frame;
}

SSEClient::SSEClient(std::string id, std::string filter, size_t capacity, Hears hears,
                     std::optional<models::User> viewer)
    : ID(std::move(id)), Filter(std::move(filter)), Capacity(capacity), Listens(hears), Viewer(std::move(viewer)) {}

bool SSEClient::Receives(const SSEMessage& m) const {
  // Listens and To are bit sets: Hears::kBoth (3) & Space::kAccount (2) is 2, so it passes, while
  // Hears::kHub (1) & Space::kAccount (2) is 0, so it is refused.
  if (!m.Filter.empty() && (m.Filter != Filter || (static_cast<uint8_t>(Listens) & static_cast<uint8_t>(m.To)) == 0))
    return false;
  if (m.About.kind == acl::EventSubject::Kind::kAnyone) return true;
  return Viewer && acl::MaySeeEvent(*Viewer, m.About);
}

bool SSEClient::Offer(const net::SharedFrame& frame) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Once attached, the stream's own Write and its own bound decide; before that, Capacity limits
  // early_, which keeps its own copy of the text.
  if (stream_) return stream_->Write(frame);
  if (early_.size() >= Capacity) return false;
  early_.push_back(*frame);
  return true;
}

void SSEClient::CloseBuffer() {
  std::shared_ptr<net::EventStream> s;
  {
    std::lock_guard lock(mu_);
    // Closing is done once; the stream pointer is read under mu_, but Close runs after the lock is
    // released.
    if (closed_) return;
    closed_ = true;
    early_.clear();
    s = stream_;
  }
  if (s) s->Close();
}

bool SSEClient::BufferClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void SSEClient::Attach(std::shared_ptr<net::EventStream> stream, std::string opening) {
  // Holding mu_ across the writes keeps Offer from slipping a frame in, so the order is always the
  // opening frame, then the early frames in arrival order, then live frames.
  std::lock_guard lock(mu_);
  if (closed_) {
    stream->Close();
    return;
  }
  stream->Write(std::move(opening));
  for (auto& f : early_) stream->Write(std::move(f));
  early_.clear();
  stream_ = std::move(stream);
}

SSEHub::SSEHub(HubOptions o) : opts_(o) {
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

SSEHub::~SSEHub() {
  thread_.request_stop();
  // The stop request wakes the waits, and assigning an empty jthread joins the thread, so no hub
  // thread touches register_ when the leftover promises are answered below.
  thread_ = {};
  // Registrations that never got an answer are refused.
  for (auto& [c, answer] : register_) answer.set_value(false);
}

bool SSEHub::Register(std::shared_ptr<SSEClient> c) {
  std::future<bool> answer;
  {
    std::lock_guard lock(in_mu_);
    // Checked under in_mu_, so nothing is queued after the destructor has begun, and answer.get()
    // below cannot wait forever.
    if (thread_.get_stop_token().stop_requested()) return false;
    std::promise<bool> p;
    answer = p.get_future();
    register_.emplace_back(std::move(c), std::move(p));
  }
  in_cv_.notify_one();
  return answer.get();
}

void SSEHub::Unregister(std::shared_ptr<SSEClient> c) {
  {
    std::lock_guard lock(in_mu_);
    unregister_.push_back(std::move(c));
  }
  in_cv_.notify_one();
}

void SSEHub::Broadcast(SSEMessage m) {
  {
    std::unique_lock lock(in_mu_);
    auto stop = thread_.get_stop_token();
    room_cv_.wait(lock, stop, [&] { return broadcast_.size() < opts_.broadcast_capacity; });
    // Once stop is requested, the wait ends and the message is discarded.
    if (stop.stop_requested()) return;
    broadcast_.push_back(std::move(m));
  }
  in_cv_.notify_one();
}

bool SSEHub::TryBroadcast(SSEMessage m) {
  {
    std::lock_guard lock(in_mu_);
    if (broadcast_.size() >= opts_.broadcast_capacity) return false;
    broadcast_.push_back(std::move(m));
  }
  in_cv_.notify_one();
  return true;
}

void SSEHub::CloseAll() {
  std::unique_lock lock(mu_);
  for (auto& [id, c] : clients_) c->CloseBuffer();
  clients_.clear();
  client_count_ = 0;
}

size_t SSEHub::ClientCount() {
  std::shared_lock lock(mu_);
  return client_count_;
}

void SSEHub::Run(std::stop_token stop) {
  for (;;) {
    std::deque<std::pair<std::shared_ptr<SSEClient>, std::promise<bool>>> reg;
    std::deque<std::shared_ptr<SSEClient>> unreg;
    std::deque<SSEMessage> msgs;
    {
      std::unique_lock lock(in_mu_);
      in_cv_.wait(lock, stop, [&] { return !register_.empty() || !unregister_.empty() || !broadcast_.empty(); });
      if (stop.stop_requested()) return;
      // Swapping empties the shared queues at once, so publishers can queue again while this batch
      // is handled without in_mu_.
      reg.swap(register_);
      unreg.swap(unregister_);
      msgs.swap(broadcast_);
    }
    if (!msgs.empty()) room_cv_.notify_all();

    // Removals come first, so a place freed in this batch can go to a registration in the same
    // batch. The pointer comparison keeps a stale removal from erasing a newer stream that has the
    // same ID.
    for (auto& c : unreg) {
      std::unique_lock lock(mu_);
      auto it = clients_.find(c->ID);
      if (it == clients_.end() || it->second != c) continue;
      clients_.erase(it);
      --client_count_;
      lock.unlock();
      c->CloseBuffer();
    }
    for (auto& [c, answer] : reg) {
      bool ok = false;
      {
        std::unique_lock lock(mu_);
        // Identifiers are made unique by the stream routes; a clash is
        // refused rather than overwriting (and leaking) the other stream.
        if (client_count_ < opts_.max_clients && !clients_.contains(c->ID)) {
          clients_.emplace(c->ID, c);
          ++client_count_;
          ok = true;
        }
      }
      answer.set_value(ok);
    }
    // Delivery comes last, so streams registered in this batch already receive the messages taken
    // with it.
    if (!msgs.empty()) Deliver(msgs);
  }
}

void SSEHub::Deliver(const std::deque<SSEMessage>& msgs) {
  // Each message encoded once; one with no JSON form is dropped for
  // everybody, silently.
  // One shared text per message: every stream keeps a reference to it
  // rather than a copy of its own.
  std::vector<std::pair<const SSEMessage*, net::SharedFrame>> frames;
  frames.reserve(msgs.size());
  for (const auto& m : msgs)
    if (auto f = EncodeFrame(m)) frames.emplace_back(&m, std::make_shared<const std::string>(std::move(*f)));
  if (frames.empty()) return;
  // Stream by stream, the waiting messages in their order: a stream's sender
  // is woken once for all of them, and they go out in one write.
  std::shared_lock lock(mu_);
  for (auto& [id, c] : clients_)
    for (const auto& [m, frame] : frames)
      if (c->Receives(*m)) c->Offer(frame);
}

SSEHub& GetHub() {
  // Never deleted, so its thread is never stopped or joined.
  static SSEHub* hub = new SSEHub();  // lives, with its thread, as long as the process
  return *hub;
}

void BroadcastSSE(const std::string& event, const boost::json::value& data, const std::string& filter) {
  GetHub().Broadcast(SSEMessage{event, data, filter});
}

void TryBroadcastSSE(const std::string& event, const boost::json::value& data, const std::string& filter,
                     const acl::EventSubject& about) {
  (void)GetHub().TryBroadcast(SSEMessage{event, data, filter, Space::kHub, about});
}

void CloseAllSSEClients() { GetHub().CloseAll(); }

}  // namespace events
