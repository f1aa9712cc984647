// The WebSocket session shared by the server's upgrade and the client's
// dial; pkg/net's .cpp files only. All socket work runs on the stream's
// executor; public methods post to it and, when blocking, wait for a future.
#pragma once

#include <optional>

#include "pkg/net/internal.h"
#include "pkg/net/stream.h"
#include "pkg/net/websocket.h"

namespace net::internal {

// How long Close waits for the peer's answer before it drops the connection.
inline constexpr std::chrono::seconds kCloseLimit{1};

class WsSession final : public WebSocket, public Tracked, public std::enable_shared_from_this<WsSession> {
 public:
  using Ws = bws::stream<AnyStream>;

  WsSession(Ws ws, std::string remote, std::string subprotocol, Registry* reg);
  ~WsSession() override;
  void Untrack();
  // Called once after construction, on the stream's executor.
  void Init(size_t max_message);

  base::Result<WsMessage> Read() override;
  void SetReadDeadline(Clock::time_point t) override;
  void Start(std::function<void(WsMessage)> on_message, std::function<void(CloseInfo)> on_close) override;
  void SetControlHandler(std::function<void(const std::string&, const std::string&)> fn) override;
  base::Status Write(std::string_view data, MessageType type, std::chrono::milliseconds timeout) override;
  base::Status Ping(std::string_view payload, std::chrono::milliseconds timeout) override;
  base::Status Close(uint16_t code, std::string_view reason) override;
  void Abort() override;
  std::string Subprotocol() const override { return subprotocol_; }
  std::optional<CloseInfo> PeerClose() const override;
  std::string RemoteAddr() const override { return remote_; }

  void BeginShutdown() override;
  void ForceClose() override;

 private:
  void ArmReadTimer();
  base::Error ReadError(beast::error_code ec);
  asio::awaitable<base::Result<WsMessage>> ReadOne();
  asio::awaitable<void> ReadLoop(std::shared_ptr<WsSession> self, std::function<void(WsMessage)> on_message,
                                 std::function<void(CloseInfo)> on_close);
  asio::awaitable<base::Status> WriteOne(std::string data, MessageType type, std::chrono::milliseconds timeout);
  asio::awaitable<base::Status> DoClose(uint16_t code, std::string reason);

  Ws ws_;
  const std::string remote_, subprotocol_;
  Registry* reg_;
  std::atomic<bool> untracked_{false};
  asio::steady_timer read_timer_, write_timer_;
  Clock::time_point deadline_{};
  bool reading_ = false, timed_out_ = false, closing_ = false;  // stream's executor only
  mutable std::mutex mu_;
  std::function<void(const std::string&, const std::string&)> control_;
  std::optional<CloseInfo> peer_close_;
  std::mutex write_mu_, ping_mu_;
};

}  // namespace net::internal
