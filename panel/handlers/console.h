// Browser consoles: the VM console WebSocket on "/pty" (an SSH shell with a
// pseudo-terminal on the node, relayed as JSON messages), the loopback
// hand-over of a console token, the table of open consoles and the shutdown
// that closes them.
//
// Messages, one JSON object per text frame.
//   browser -> server: {"t":"d","d":<standard Base64 of input bytes>}
//                      {"t":"resize","cols":N,"rows":N}   {"t":"pong"}
//   server -> browser: {"t":"connected"}  {"t":"d","d":<output text>}
//                      {"t":"ping"}  {"t":"disconnected","error":...}
//                      {"t":"error","error":...}          ("d"/"error" omitted when empty)
//
// Everything here is safe from any thread. An open VM console holds no
// request worker: its browser side is read on the server's I/O thread, and
// it has two threads of its own, one that feeds the shell and pings the
// browser, and one that reads the shell's output.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "panel/handlers/console_message.h"
#include "pkg/base/error.h"
#include "pkg/net/http.h"
#include "pkg/net/websocket.h"
#include "pkg/ssh/client.h"

namespace console {
class Registry;
}

namespace handlers {

struct ConsoleOptions {
  console::Registry* registry = nullptr;  // null: console::GetRegistry()
  ssh::HostKeyCallback host_key_callback;  // unset: the table-backed trust-on-first-use check
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  // Once the browser side has ended, how long the shell's output may stay
  // open before the session is closed regardless (a remote program can keep
  // its output open after its input ended).
  std::chrono::milliseconds drain_timeout{std::chrono::seconds(5)};
};

// "/pty" with the token in the query value "auth".
net::Handler NewPTYWebSocket(ConsoleOptions options = {});
void PTYWebSocket(net::Request& r, net::ResponseWriter& w);

// "/internal/console/consume" with the token in the query value "token";
// the router has already admitted loopback peers only.
net::Handler NewInternalConsoleConsume(console::Registry* registry = nullptr);
void InternalConsoleConsume(net::Request& r, net::ResponseWriter& w);

// Writes one server message; the caller holds the socket's write lock
// whenever another thread may write too.
void SendPTYMessage(net::WebSocket& ws, std::string_view t, std::string_view d = {}, std::string_view error = {});

// Records an open console with the function that closes it; the returned
// function removes the entry (calling it twice is harmless). A console
// registered after Shutdown began is closed at once.
using CloseFunc = std::function<base::Status(std::chrono::steady_clock::time_point deadline)>;
std::function<void()> RegisterWebSocket(const void* conn, CloseFunc close);

// Refuses new consoles (and statistics sockets) from now on and closes the
// open ones; does not wait for their threads to end. Only the first call acts.
void Shutdown();
bool ShuttingDown();
// Consoles whose threads have not finished closing them yet.
size_t OpenConsoles();

}  // namespace handlers
