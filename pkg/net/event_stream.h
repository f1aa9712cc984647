// A response handed over to a stream of frames (server-sent events). The
// handler starts it and returns; any thread then writes whole frames with
// Write, which never blocks: a full buffer drops the frame, and frames are
// sent in order by the connection's I/O thread. The stream ends when the
// client goes away, a write fails or outlasts the server's write limit (a
// limit for each write, not for the stream), the server shuts down, or Close
// is called; the close callback then runs once.
// Every method is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace net {

struct EventStreamOptions {
  // Frames waiting to be sent; Write refuses more.
  size_t buffer_frames = 64;
  // Sent after every keepalive_interval (0: none), e.g. ": ping\n\n".
  std::chrono::milliseconds keepalive_interval{0};
  std::string keepalive_frame{};
};

// A frame shared by many streams: a broadcast hands the same immutable text
// to each of them without a copy per stream.
using SharedFrame = std::shared_ptr<const std::string>;

class EventStream {
 public:
  virtual ~EventStream() = default;
  // Queues one frame; false when the buffer is full or the stream ended.
  virtual bool Write(std::string frame) = 0;
  // The same for a shared frame; the server's streams keep a reference to
  // it until it is sent instead of copying it.
  virtual bool Write(SharedFrame frame) { return frame && Write(std::string(*frame)); }
  // Ends the stream after the frames already queued are sent.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Runs fn once when the stream ends (at once when it already has), on an
  // I/O thread or the caller's; fn must not block.
  virtual void OnClose(std::function<void()> fn) = 0;
};

}  // namespace net
