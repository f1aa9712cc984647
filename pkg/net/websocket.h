// WebSocket sessions, server side (ResponseWriter::UpgradeWebSocket) and
// client side (DialWebSocket). A session runs on I/O threads and holds no
// thread of its own. Use it either blocking (Read on one thread, Write from
// any) or with callbacks (Start): not both.
//
// Write, Ping and Close may be called from any thread; one data write and
// one control frame may be in flight at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/net/http.h"
#include "pkg/net/tls.h"

namespace net {

enum class MessageType { kText = 1, kBinary = 2 };

struct WsMessage {
  MessageType type = MessageType::kText;
  std::string data;
};

// Close codes of RFC 6455.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseNoStatus = 1005;
inline constexpr uint16_t kCloseAbnormal = 1006;
inline constexpr uint16_t kClosePolicyViolation = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;
inline constexpr uint16_t kCloseInternalError = 1011;

// Read fails with an error carrying this sentinel once the peer has closed.
inline const base::Sentinel ErrWebSocketClosed{"websocket closed"};
// Read fails with this when the read deadline passed.
inline const base::Sentinel ErrWebSocketTimeout{"websocket read deadline passed"};

struct CloseInfo {
  uint16_t code = kCloseAbnormal;  // kCloseAbnormal: no close frame came
  std::string reason;
};

struct UpgradeOptions {
  // Protocols this endpoint speaks, in preference order; the first one the
  // client offers is selected.
  std::vector<std::string> subprotocols;
  // Extra headers of the 101 answer.
  Headers headers;
  // Decides whether the handshake's Origin is acceptable; unset: any.
  std::function<bool(const Request&)> check_origin;
  size_t max_message_bytes = 16 << 20;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Blocking mode. Waits for the next data message; ping and pong frames are
  // answered and reported to the control handler meanwhile.
  virtual base::Result<WsMessage> Read() = 0;
  // Deadline for reads in progress and to come; a passed deadline ends the
  // session. time_point{} clears it.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point t) = 0;

  // Callback mode: on_message for each data message, then on_close once.
  // Both run on an I/O thread and must not block.
  virtual void Start(std::function<void(WsMessage)> on_message, std::function<void(CloseInfo)> on_close) = 0;

  // Called on an I/O thread for each ping (kind "ping") and pong ("pong")
  // received, with its payload. Pings are answered by the session itself.
  virtual void SetControlHandler(std::function<void(const std::string& kind, const std::string& payload)> fn) = 0;

  // Sends one message and waits until it is written (or timeout passes,
  // which ends the session; 0: no limit).
  virtual base::Status Write(std::string_view data, MessageType type = MessageType::kText,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) = 0;
  // A ping not written within timeout ends the session (0: no limit).
  virtual base::Status Ping(std::string_view payload = {},
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) = 0;
  // Sends a close frame and ends the session once the peer answers it (or
  // after a second).
  virtual base::Status Close(uint16_t code = kCloseNormal, std::string_view reason = {}) = 0;
  // Drops the connection without a close frame.
  virtual void Abort() = 0;

  virtual std::string Subprotocol() const = 0;
  // The close frame the peer sent, once the session ended.
  virtual std::optional<CloseInfo> PeerClose() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Makes a connected stream socket and returns its file descriptor; owned by
// the caller of the dialer from then on. Lets clients speak over a unix
// socket or any byte stream bridged to a socket pair.
using Dialer = std::function<base::Result<int>()>;
base::Result<int> DialTCP(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
base::Result<int> DialUnix(const std::string& path);

struct WsDialOptions {
  Headers headers;
  std::vector<std::string> subprotocols;
  TlsClientConfig tls;  // used for wss:// URLs
  Dialer dialer;        // unset: TCP to the URL's host and port
  std::chrono::milliseconds timeout{std::chrono::seconds(45)};  // connect, TLS and handshake
  size_t max_message_bytes = 16 << 20;
};

// url: ws:// or wss://. A handshake refused with another status fails with an
// error naming the status ("websocket: bad handshake (status 401)").
base::Result<std::shared_ptr<WebSocket>> DialWebSocket(const std::string& url, const WsDialOptions& opts = {});

}  // namespace net
