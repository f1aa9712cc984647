// The skeleton every browser console shares: the checks before the upgrade,
// the open socket in the table, the relay threads and the close. A console
// kind brings only its node end (how it is opened and fed, what it answers)
// and the words of its log lines; the messages are those of console.h.
//
// An open console holds no request worker: the browser side is read on the
// server's I/O thread and only queued there; the console's control thread
// feeds the node end and pings the browser, its output thread is the node
// end's only reader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "panel/services/console/console.h"
#include "pkg/net/http.h"

namespace handlers {

void RetireConsoleThread(std::thread t);
void JoinRetiredConsoleThreads();

// Far more than anyone types or pastes; a browser that sends faster than
// the console's peer takes it is cut off instead of growing the queue
// without end.
inline constexpr size_t kMaxQueuedInput = 16 << 20;

// The registry a console's options name, or the process's own.
inline console::Registry& RegistryOf(console::Registry* r) { return r ? *r : console::GetRegistry(); }

// How a console kind names itself in the log.
struct ConsoleWords {
  std::string_view tag;          // "[PTY]": every line begins with it and the browser's address
  std::string_view peer;         // "shell": "Input arrives faster than the shell takes it"
  std::string_view close_event;  // "WebSocket closed": a browser gone with an unusual close code
};

// The node end of an open console. Read is called on the output thread
// only; the rest on the control thread, one call at a time.
class ConsoleEnd {
 public:
  virtual ~ConsoleEnd() = default;
  // The next piece of output (empty: nothing this time); none once the
  // output ended, the end already logged. cancel: the console is closing.
  virtual std::optional<std::string> Read(const std::atomic<bool>& cancel) = 0;
  // False when the end no longer takes keystrokes.
  virtual bool Write(std::string_view bytes) = 0;
  virtual void Resize(int64_t cols, int64_t rows) = 0;
  // The browser left, or a keystroke could not be delivered: ends the
  // input. Answers how long the output may still drain before Cut.
  virtual std::chrono::milliseconds Hangup(bool write_failed) = 0;
  // Wakes a read that still waits.
  virtual void Cut() {}
  // After the output thread ended, before the end is let go.
  virtual void Finish() {}
};

// One request's way to its node end. Admit runs before the upgrade and may
// answer the request itself (returning false); Open runs after it, and
// on failure answers the text the browser is told.
class ConsoleOpener {
 public:
  virtual ~ConsoleOpener() = default;
  virtual bool Admit(console::Session& grant, const std::string& addr, net::ResponseWriter& w) = 0;
  struct Opened {
    std::unique_ptr<ConsoleEnd> end;
    std::string error;  // without an end
  };
  virtual Opened Open(const std::string& addr) = 0;
  // After the browser was told why Open failed.
  virtual void Failed() {}
};

// Serves one console request on "/pty" or "/pty-container" (the token in the
// query value "auth") through the opener.
void ServeConsole(const ConsoleWords& words, console::Registry& registry, std::chrono::milliseconds ping_interval,
                  ConsoleOpener& opener, net::Request& r, net::ResponseWriter& w);

}  // namespace handlers
