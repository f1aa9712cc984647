/*
 * Runs an SSH client on libssh in which one background I/O thread makes every libssh call after
 * Dial, and caller threads reach it only through state under Shared::mu. A caller builds a
 * Request, pushes it onto incoming, wakes the thread through an eventfd and waits on the condition
 * variable until the request is done. The thread sends session opens through a slot queue limited
 * by max_sessions and drives active requests with non-blocking calls. It also pumps channel data
 * between libssh and per-channel buffers: output is held up to kReadCap per stream, and input
 * waits there until written. Tunnels bridge a channel to one end of a Unix socket pair. Lose fails
 * every pending request and channel at once; Teardown then frees libssh objects on the I/O thread.
 */
#include "pkg/ssh/client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive lives here but serves clients too
#include <openssl/crypto.h>

#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace ssh {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Unread bytes held per stream before the I/O thread stops reading a
// channel, which closes its SSH window and slows the sender.
constexpr size_t kReadCap = 256 * 1024;
// The most bytes moved between libssh and a buffer or local socket in one call.
constexpr size_t kChunk = 32 * 1024;

// Formats the connected peer as ip:port, with IPv6 in brackets, for example [::1]:22. It returns
// an empty string for a negative fd, a failed getpeername or another address family.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(sa->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(sa->sin6_port));
  }
  return "";
}

// Splits the limit into seconds and microseconds for libssh, raised to at least 1 ms: 2500 ms
// gives 2 s and 500000 us.
void SetTimeout(ssh_session s, std::chrono::milliseconds limit) {
  long ms = std::max<long>(1, limit.count());
  long sec = ms / 1000;
  long usec = (ms % 1000) * 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

}  // namespace

// Initialises OpenSSL and libssh once per process, whichever thread calls first.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(0, nullptr);
    ssh_init();
  });
}

// Gives "SHA256:" followed by the base64 of the SHA-256 digest of the key's wire bytes.
std::string Fingerprint(std::string_view wire) {
  return "SHA256:" + base::Base64Encode(crypto::Sha256(wire));
}

// The parsed key is held by a shared_ptr that frees it with ssh_key_free when the last copy goes.
base::Result<PrivateKey> PrivateKey::Parse(std::string_view text) {
  InitLibrary();
  std::string copy(text);  // libssh wants a terminated string
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(copy.c_str(), nullptr, nullptr, nullptr, &key);
  // Wipes the temporary copy of the key text whether or not the import worked.
  OPENSSL_cleanse(copy.data(), copy.size());
  if (rc != SSH_OK || !key) return base::Fail("ssh: no key found");
  PrivateKey out;
  out.key_ = std::shared_ptr<ssh_key_struct>(key, [](ssh_key k) { ssh_key_free(k); });
  return out;
}

// The kinds of work the I/O thread does for callers; only kOpenSession waits for a session slot.
enum RequestKind { kOpenSession, kPty, kExec, kShell, kSignal, kWindow, kOpenTunnel, kKeepalive };

// Held by shared_ptr from the request, the Session and Shared::channels, so it outlives whichever
// of them goes first.
struct Channel {
  bool tunnel = false;
  // I/O thread only.
  ssh_channel ch = nullptr;
  // Registered with libssh with userdata pointing at this Channel, so the Channel has to stay
  // alive while ch exists.
  ssh_channel_callbacks_struct callbacks{};
  bool close_sent = false;
  // Set when our close is sent; once it passes, the channel is freed even if the server never
  // closes its side.
  SteadyClock::time_point release_deadline{};
  // True while this channel holds one of sessions_open, so freeing the channel gives the slot back
  // only once.
  bool counts_slot = false;

  // Under Shared::mu.
  bool open = false;
  bool remote_closed = false;
  // Set by Session::Close, by a tunnel whose bridge has ended, or by a failed open; Pump then
  // closes and frees the channel.
  bool released = false;
  // Server output not yet taken by a reader, each stream capped at kReadCap by ReadChannel.
  std::string out, err;
  bool out_eof = false, err_eof = false;
  std::string in;
  // Totals of bytes handed to Write and bytes written to the channel. A Write waits until
  // in_written reaches the in_queued value its own bytes produced.
  uint64_t in_queued = 0, in_written = 0;
  // in_eof asks for EOF once the queued input is written; in_eof_sent makes sure it is sent only
  // once.
  bool in_eof = false, in_eof_sent = false;
  // The remote side refused input (its channel is closing); unlike error,
  // it leaves the output and the exit status readable.
  bool in_refused = false;
  // Set by the exit-status or exit-signal callback; exit then holds what Wait returns.
  bool exited = false;
  ExitStatus exit;
  // A failure confined to this channel, or the connection loss copied in by Lose.
  std::optional<base::Error> error;

  // Tunnels: our end of the socket pair and what waits to be written to it.
  int local_fd = -1;
  // Channel data read from the server and not yet sent to local_fd.
  std::string to_local;
  // local_read_eof: the local peer stopped sending. local_shut: we shut our write side to it.
  // local_broken: a local send, a recv or a channel write failed.
  bool local_read_eof = false, local_shut = false, local_broken = false;
};

// One caller's request, shared with the I/O thread. The caller sleeps on Shared::cv until done is
// set, then reads result.
struct Request {
  RequestKind kind;
  std::shared_ptr<Channel> channel;
  std::string text;
  // Integer arguments: pty cols and rows, window rows and cols, or a tunnel's port in and its
  // local fd out.
  int a = 0, b = 0;
  // Set at the first libssh call for the request; Step keeps calling it while libssh returns
  // SSH_AGAIN.
  bool started = false;
  bool requeued = false;  // back in the slot queue, not finished
  int refusals = 0;       // session opens the server refused with no session of ours to wait for
  // The earliest time a refused session open may be tried again.
  SteadyClock::time_point retry_at{};
  bool done = false;
  base::Status result;
  // The reply limit, counted from the first attempt. An active request past it loses the whole
  // connection.
  SteadyClock::time_point deadline{};
};

// State shared by the Client, its Sessions and the I/O thread.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  // eventfd that the I/O thread polls; writing to it cuts its sleep short.
  int wake_fd = -1;
  bool closed = false;
  // The error that closed the connection; Lose always makes it carry ErrConnectionLost.
  std::optional<base::Error> lost;
  std::deque<std::shared_ptr<Request>> incoming;
  // Channels whose libssh channel is live or still being closed.
  std::vector<std::shared_ptr<Channel>> channels;

  // I/O thread only.
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  std::chrono::milliseconds reply_timeout{};
  // Lowered in Step when the server refuses an open while other sessions of ours are open.
  int max_sessions = 10;
  // Slots taken by session opens that have left the queue and by sessions still open.
  int sessions_open = 0;
  std::vector<std::shared_ptr<Request>> active;
  // Session opens waiting for a slot, served strictly from the front.
  std::deque<std::shared_ptr<Request>> waiting_slot;
  // Declared last, so when Shared is destroyed this thread is stopped and joined before the other
  // members go.
  std::jthread io;

  ~Shared() {
    if (wake_fd >= 0) close(wake_fd);
  }

  // The write result is not checked; any non-zero count already makes the poll return.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
  }

  // The stored loss reason, or the plain connection-lost error if none was stored.
  base::Error Closed() const { return lost ? *lost : base::Error(ErrConnectionLost); }

  // Waits for the I/O thread to finish a request. Caller holds the lock.
  base::Status Submit(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Request>& r) {
    // Once the connection is lost nothing drains incoming, so the request fails at once instead of
    // being queued.
    if (closed) return base::Fail(Closed());
    incoming.push_back(r);
    Wake();
    // The wait releases mu, which lets the I/O thread run. It returns only when Finish marks this
    // request done, which Lose also does.
    cv.wait(lock, [&] { return r->done; });
    return r->result;
  }

  void Run(std::stop_token stop);
  void Step(const std::shared_ptr<Request>& rp);
  void Pump();
  void PumpSession(Channel& c);
  void PumpTunnel(Channel& c);
  bool ReadChannel(Channel& c, bool is_stderr, std::string& into, bool& eof);
  void Lose(base::Error why);
  void Teardown();
  // Wakes every waiter; each one checks the done flag of its own request.
  void Finish(Request& r, base::Status st) {
    r.done = true;
    r.result = std::move(st);
    cv.notify_all();
  }
};

// ---- libssh callbacks (I/O thread, lock held) ----

namespace {

void OnClose(ssh_session, ssh_channel, void* userdata) {
  static_cast<Channel*>(userdata)->remote_closed = true;
}

// Records the exit code and sets exited so that Wait can return it.
void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  auto* c = static_cast<Channel*>(userdata);
  c->exited = true;
  c->exit.code = status;
}

// A death by signal is reported as code -1 with the signal name, or an empty name if none came.
void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
  auto* c = static_cast<Channel*>(userdata);
  c->exited = true;
  c->exit.code = -1;
  c->exit.signal = signal ? signal : "";
}

}  // namespace

// ---- the I/O thread ----

void Shared::Lose(base::Error why) {
  // Only the first loss counts; later calls keep the first reason.
  if (closed) return;
  closed = true;
  // Adds ErrConnectionLost unless the reason already is one, so callers can test for it with Is.
  lost = why.Is(ErrConnectionLost) ? why : why.With(ErrConnectionLost);
  for (auto& r : active) Finish(*r, base::Fail(*lost));
  for (auto& r : waiting_slot) Finish(*r, base::Fail(*lost));
  for (auto& r : incoming) Finish(*r, base::Fail(*lost));
  active.clear();
  waiting_slot.clear();
  incoming.clear();
  // Each channel gets the loss as its error, unless it already had one, and is marked closed, so
  // blocked Read, Write and Wait calls return.
  for (auto& c : channels) {
    if (!c->error) c->error = *lost;
    c->remote_closed = true;
  }
  cv.notify_all();
}

// Called by Run after its loop. Frees every channel and closes every local tunnel end before the
// event and the session are freed.
void Shared::Teardown() {
  for (auto& c : channels) {
    if (c->ch) ssh_channel_free(c->ch);
    c->ch = nullptr;
    if (c->local_fd >= 0) close(c->local_fd);
    c->local_fd = -1;
  }
  channels.clear();
  if (event) {
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
    event = nullptr;
  }
  if (session) {
    if (ssh_is_connected(session)) ssh_disconnect(session);
    ssh_free(session);
    session = nullptr;
  }
}

// Drives one request with non-blocking libssh calls. On SSH_AGAIN it returns unfinished and is
// called again on the next pass, so first marks the very first call.
void Shared::Step(const std::shared_ptr<Request>& rp) {
  Request& r = *rp;
  Channel* c = r.channel.get();
  bool first = !r.started;
  if (!r.started) {
    r.started = true;
    // The reply limit starts at the first attempt and is not reset by retries after SSH_AGAIN.
    r.deadline = SteadyClock::now() + reply_timeout;
    if (r.kind == kOpenSession || r.kind == kOpenTunnel) {
      c->ch = ssh_channel_new(session);
      if (!c->ch) return Finish(r, base::Fail("ssh: cannot make a channel: {}", ssh_get_error(session)));
      c->callbacks.userdata = c;
      c->callbacks.channel_close_function = OnClose;
      c->callbacks.channel_exit_status_function = OnExitStatus;
      c->callbacks.channel_exit_signal_function = OnExitSignal;
      ssh_callbacks_init(&c->callbacks);
      ssh_set_channel_callbacks(c->ch, &c->callbacks);
      // Added to channels at once, so that Pump and Teardown see it even if the open fails.
      channels.push_back(r.channel);
    }
  }
  // A channel that Pump has freed, or that was never made, cannot take a request.
  if (!c->ch) return Finish(r, base::Fail("ssh: channel is gone"));
  // A request already sent is answered by libssh even when the server has
  // since run the command to its end and closed the channel.
  if (first && c->remote_closed) return Finish(r, base::Fail("ssh: channel closed by the server"));

  int rc = SSH_ERROR;
  switch (r.kind) {
    case kOpenSession:
      rc = ssh_channel_open_session(c->ch);
      break;
    case kOpenTunnel:
      rc = ssh_channel_open_forward(c->ch, r.text.c_str(), r.a, "127.0.0.1", 0);
      break;
    case kPty:
      rc = ssh_channel_request_pty_size(c->ch, r.text.c_str(), r.a, r.b);
      break;
    case kExec:
      rc = ssh_channel_request_exec(c->ch, r.text.c_str());
      break;
    case kShell:
      rc = ssh_channel_request_shell(c->ch);
      break;
    case kSignal:
      rc = ssh_channel_request_send_signal(c->ch, r.text.c_str());
      break;
    case kWindow:
      // ssh_channel_change_pty_size takes cols then rows; WindowChange stores rows in a and cols
      // in b.
      rc = ssh_channel_change_pty_size(c->ch, r.b, r.a);
      break;
    // Keepalives are handled in Run, which never passes them here.
    case kKeepalive:
      break;
  }
  // Not answered yet: the request stays active and is stepped again on the next pass.
  if (rc == SSH_AGAIN) return;
  if (rc == SSH_OK) {
    if (r.kind == kOpenSession) c->open = true;
    if (r.kind == kOpenTunnel) {
      int pair[2];
      // The caller gets pair[1] through r.a. pair[0] stays with the I/O thread as the bridge end
      // and is made non-blocking for PumpTunnel.
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        // The channel is open but has no bridge; releasing it lets Pump close and free it.
        c->released = true;
        return Finish(r, base::Fail("socketpair: {}", strerror(errno)));
      }
      int flags = fcntl(pair[0], F_GETFL);
      fcntl(pair[0], F_SETFL, flags | O_NONBLOCK);
      c->local_fd = pair[0];
      c->open = true;
      r.a = pair[1];
    }
    return Finish(r, base::Ok());
  }
  std::string why = ssh_get_error(session);
  // If the failure left the connection down, everything fails, not just this request.
  if (!ssh_is_connected(session)) return Lose(base::Error(why));
  // With no other session of ours open, sshd may still be counting one we
  // closed a moment ago: try again shortly, a bounded number of times.
  constexpr int kRefusalRetries = 40;
  constexpr auto kRefusalPause = std::chrono::milliseconds(50);
  // Example: with max_sessions 10 and a server allowing 3, the fourth open fails with
  // sessions_open 4, so max_sessions becomes 3 and the request waits for a slot. As the only
  // session (sessions_open 1), it is retried every 50 ms up to 40 times, about 2 s.
  if (r.kind == kOpenSession && (sessions_open > 1 || r.refusals < kRefusalRetries)) {
    // The server allows fewer sessions than we thought: learn its limit
    // and queue the request behind the sessions still open.
    if (sessions_open <= 1) {
      r.refusals++;
      r.retry_at = SteadyClock::now() + kRefusalPause;
    } else {
      max_sessions = sessions_open - 1;
    }
    // Gives back the slot this open took when it left the queue.
    sessions_open--;
    c->counts_slot = false;
    ssh_channel_free(c->ch);
    c->ch = nullptr;
    std::erase(channels, r.channel);
    r.started = false;
    r.requeued = true;
    // Put at the front so it keeps its turn ahead of later opens.
    waiting_slot.push_front(rp);
    return;
  }
  // A failed open is released, so Pump frees its channel.
  if (r.kind == kOpenSession || r.kind == kOpenTunnel) c->released = true;
  Finish(r, base::Fail("ssh: {}", why));
}

// Moves data from one stream into the buffer until the buffer reaches kReadCap, nothing is
// waiting, or EOF is seen. It returns false only on a libssh error.
bool Shared::ReadChannel(Channel& c, bool is_stderr, std::string& into, bool& eof) {
  char buf[kChunk];
  while (!eof && into.size() < kReadCap) {
    int avail = ssh_channel_poll(c.ch, is_stderr);
    if (avail == SSH_EOF) {
      eof = true;
      cv.notify_all();
      break;
    }
    if (avail == SSH_ERROR) return false;
    if (avail == 0) break;
    // Example: 100000 bytes available and 250000 buffered gives want = min(100000, 32768, 262144 -
    // 250000) = 12144.
    size_t want = std::min({static_cast<size_t>(avail), sizeof buf, kReadCap - into.size()});
    int n = ssh_channel_read_nonblocking(c.ch, buf, want, is_stderr);
    if (n < 0) return false;
    if (n == 0) break;
    into.append(buf, n);
    cv.notify_all();
  }
  return true;
}

void Shared::PumpSession(Channel& c) {
  if (!ReadChannel(c, false, c.out, c.out_eof) || !ReadChannel(c, true, c.err, c.err_eof)) {
    // A read error with the connection still up fails only this channel.
    if (!ssh_is_connected(session)) return Lose(base::Error(fmt::format("ssh: connection lost: {}", ssh_get_error(session))));
    c.error = base::Error(fmt::format("ssh: read: {}", ssh_get_error(session)));
    cv.notify_all();
    return;
  }
  if (c.remote_closed) {
    // Nothing more will arrive; whatever was buffered has been taken above.
    if (ssh_channel_poll(c.ch, 0) <= 0) c.out_eof = true;
    if (ssh_channel_poll(c.ch, 1) <= 0) c.err_eof = true;
    cv.notify_all();
  }
  while (!c.in.empty() && !c.remote_closed && !c.in_refused) {
    // Writes at most one chunk, and never more than the remote window; a zero window waits for a
    // later pass.
    size_t n = std::min({c.in.size(), kChunk, static_cast<size_t>(ssh_channel_window_size(c.ch))});
    if (n == 0) break;
    int w = ssh_channel_write(c.ch, c.in.data(), n);
    if (w < 0) {
      if (!ssh_is_connected(session))
        return Lose(base::Error(fmt::format("ssh: connection lost: {}", ssh_get_error(session))));
      // libssh refuses a write only to a channel the server is closing:
      // the command has ended, and what it said stays readable.
      c.in_refused = true;
      c.in.clear();
      cv.notify_all();
      break;
    }
    if (w == 0) break;
    c.in.erase(0, w);
    c.in_written += w;
    cv.notify_all();
  }
  // EOF goes out only after all queued input is written, and never on a channel the server closed.
  if (c.in.empty() && c.in_eof && !c.in_eof_sent && !c.remote_closed) {
    ssh_channel_send_eof(c.ch);
    c.in_eof_sent = true;
  }
}

// Bridges the channel and the local socket in both directions with non-blocking calls, then
// releases the channel once the bridge has ended.
void Shared::PumpTunnel(Channel& c) {
  if (!c.open || c.released) return;
  // A channel read error is treated as a broken bridge.
  if (!c.out_eof && !ReadChannel(c, false, c.to_local, c.out_eof)) c.local_broken = true;
  while (!c.to_local.empty() && !c.local_broken) {
    // MSG_NOSIGNAL stops a closed local peer from raising SIGPIPE; the failure shows up as an
    // error instead.
    ssize_t n = send(c.local_fd, c.to_local.data(), c.to_local.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.to_local.erase(0, n);
      continue;
    }
    // The local socket is full or the call was interrupted: Run polls for POLLOUT and a later pass
    // tries again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    c.local_broken = true;
  }
  // The remote EOF is passed to the local peer only after every buffered byte has been sent.
  if ((c.out_eof || c.remote_closed) && c.to_local.empty() && !c.local_shut) {
    shutdown(c.local_fd, SHUT_WR);
    c.local_shut = true;
  }
  char buf[kChunk];
  while (!c.local_read_eof && !c.local_broken && !c.remote_closed) {
    // Reads no more than the remote window can take, so each chunk read can be written at once.
    size_t room = std::min(sizeof buf, static_cast<size_t>(ssh_channel_window_size(c.ch)));
    if (room == 0) break;
    ssize_t n = recv(c.local_fd, buf, room, MSG_DONTWAIT);
    if (n > 0) {
      // A short channel write counts as a broken bridge.
      if (ssh_channel_write(c.ch, buf, n) != n) c.local_broken = true;
      continue;
    }
    if (n == 0) {
      c.local_read_eof = true;
      ssh_channel_send_eof(c.ch);
      break;
    }
    if (errno == EAGAIN || errno == EINTR) break;
    c.local_broken = true;
  }
  // Both directions done, or either side gone: the bridge ends.
  if (c.local_broken || (c.remote_closed && c.to_local.empty()) || (c.local_read_eof && c.local_shut)) {
    c.released = true;
  }
}

// Moves data for every open channel first, then closes and frees released ones. Freeing waits for
// the server's close, so a slot is not reused while the server may still count it.
void Shared::Pump() {
  for (auto& c : channels) {
    // Stops as soon as a pump has lost the connection, since Lose has already failed everything.
    if (closed) return;
    if (!c->ch || !c->open) continue;
    if (c->tunnel)
      PumpTunnel(*c);
    else if (!c->released)
      PumpSession(*c);
  }
  auto now = SteadyClock::now();
  for (auto it = channels.begin(); it != channels.end();) {
    Channel& c = **it;
    if (!c.released || !c.ch) {
      ++it;
      continue;
    }
    // Our close is sent only once, and the server gets reply_timeout to answer it.
    if (!c.close_sent && c.open && !c.remote_closed) {
      ssh_channel_close(c.ch);
      c.close_sent = true;
      c.release_deadline = now + reply_timeout;
    }
    // The slot is free only once the server has closed its side too, or it
    // never will (an open that failed, or a server that stays silent).
    if (!c.open || c.remote_closed || now >= c.release_deadline) {
      ssh_channel_free(c.ch);
      c.ch = nullptr;
      if (c.local_fd >= 0) close(c.local_fd);
      c.local_fd = -1;
      // Only a channel that still holds a slot gives one back, so no slot is returned twice.
      if (c.counts_slot) sessions_open--;
      c.counts_slot = false;
      it = channels.erase(it);
      continue;
    }
    ++it;
  }
}

// Holds mu except while polling. Each pass takes in new requests, admits queued opens up to the
// slot limit, steps active requests, pumps channels, checks the connection and then sleeps.
void Shared::Run(std::stop_token stop) {
  std::unique_lock lock(mu);
  while (!closed) {
    // A stop from Client::Close fails every pending request before teardown.
    if (stop.stop_requested()) {
      Lose(base::Error("ssh: connection closed"));
      break;
    }
    while (!incoming.empty()) {
      auto r = incoming.front();
      incoming.pop_front();
      // Session opens wait for a slot; every other kind goes straight to active.
      if (r->kind == kOpenSession)
        waiting_slot.push_back(r);
      else
        active.push_back(r);
    }
    // Only the front is checked, so a request waiting out its retry pause holds back every open
    // behind it.
    while (!waiting_slot.empty() && sessions_open < max_sessions && waiting_slot.front()->retry_at <= SteadyClock::now()) {
      auto r = waiting_slot.front();
      waiting_slot.pop_front();
      sessions_open++;
      r->requeued = false;
      // The slot counts from now on, so a failed open in Step can give it back.
      r->channel->counts_slot = true;
      active.push_back(r);
    }

    for (size_t i = 0; i < active.size() && !closed; ++i) {
      auto r = active[i];
      if (r->kind == kKeepalive) {
        // libssh reports no reply to this request, so it is sent blocking
        // under the reply limit: an answer (OpenSSH refuses the request)
        // comes back well within it, silence takes all of it.
        ssh_set_blocking(session, 1);
        auto t0 = SteadyClock::now();
        ssh_send_keepalive(session);
        auto took = SteadyClock::now() - t0;
        ssh_set_blocking(session, 0);
        if (!ssh_is_connected(session)) {
          Lose(base::Error(fmt::format("ssh: keepalive: {}", ssh_get_error(session))));
        } else if (took >= reply_timeout) {
          Lose(base::Error(fmt::format("ssh: no reply to keepalive within {}ms", reply_timeout.count())));
        } else {
          Finish(*r, base::Ok());
        }
        continue;
      }
      Step(r);
    }
    if (closed) break;
    // Requests that finished or went back to the slot queue leave active.
    std::erase_if(active, [](const std::shared_ptr<Request>& r) { return r->done || r->requeued; });
    Pump();
    // A session that closed by itself ends the client even when no request failed.
    if (!ssh_is_connected(session) || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      Lose(base::Error(fmt::format("ssh: connection lost: {}", ssh_get_error(session))));
      break;
    }

    // Sleep until the socket, a local bridge or a caller has something,
    // or the nearest reply limit.
    auto now = SteadyClock::now();
    // Sleeps at most a second, or less for a retry that is due or for the nearest request
    // deadline.
    auto wait = std::chrono::milliseconds(1000);
    if (!waiting_slot.empty() && waiting_slot.front()->retry_at > now)
      wait = std::chrono::ceil<std::chrono::milliseconds>(waiting_slot.front()->retry_at - now);
    for (auto& r : active) {
      // A request already past its deadline loses the connection.
      if (r->deadline <= now) {
        Lose(base::Error(fmt::format("ssh: no reply from server within {}ms", reply_timeout.count())));
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(r->deadline - now));
    }
    if (closed) break;
    std::vector<pollfd> fds;
    fds.push_back({wake_fd, POLLIN, 0});
    short flags = POLLIN;
    // Asks for POLLOUT only when libssh has output pending; otherwise a writable socket would wake
    // the loop at once.
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) flags |= POLLOUT;
    fds.push_back({ssh_get_fd(session), flags, 0});
    for (auto& c : channels) {
      if (!c->tunnel || c->local_fd < 0 || c->released) continue;
      short ev = 0;
      // Local input is polled only while the remote window has room, so a full window pauses
      // reading instead of spinning.
      if (!c->local_read_eof && c->ch && ssh_channel_window_size(c->ch) > 0) ev |= POLLIN;
      if (!c->to_local.empty()) ev |= POLLOUT;
      fds.push_back({c->local_fd, ev, 0});
    }
    // Data already buffered inside libssh needs no wait.
    for (auto& c : channels) {
      const std::string& into = c->tunnel ? c->to_local : c->out;
      if (c->ch && c->open && !c->released && into.size() < kReadCap && ssh_channel_poll(c->ch, 0) > 0)
        wait = std::chrono::milliseconds(0);
    }
    lock.unlock();
    poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    uint64_t drained;
    // Clears the eventfd counter so the next poll can sleep; a failed read means it was already
    // zero.
    [[maybe_unused]] auto n = read(wake_fd, &drained, sizeof drained);
    lock.lock();
    // Handles what arrived on the socket without waiting, running the channel callbacks under the
    // lock.
    ssh_event_dopoll(event, 0);
  }
  // Runs on the I/O thread, so libssh objects are freed by the thread that used them.
  Teardown();
  cv.notify_all();
}

// ---- Client ----

Client::Client(std::shared_ptr<Shared> shared, std::string dialled)
    : shared_(std::move(shared)), dialled_(std::move(dialled)) {}

// Destruction joins the I/O thread, which fails pending requests and frees the session.
Client::~Client() { Close(); }

// Asks the thread to stop, wakes it from poll and waits for it; once joined, later calls do
// nothing.
void Client::Close() {
  if (shared_->io.joinable()) {
    shared_->io.request_stop();
    shared_->Wake();
    shared_->io.join();
  }
}

bool Client::Closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}

// Connects, checks the host key and authenticates on the calling thread with blocking libssh
// calls, then hands the session to a new I/O thread in non-blocking mode. Every failure before
// that disconnects and frees the session through fail.
base::Result<std::shared_ptr<Client>> Client::Dial(Config config) {
  InitLibrary();
  if (!config.host_key_callback) return base::Fail("ssh: no host key callback");
  if (config.key.Empty()) return base::Fail("ssh: no private key");
  std::string dialled = config.host + ":" + config.port;

  ssh_session s = ssh_new();
  if (!s) return base::Fail("ssh: cannot make a session");
  auto fail = [&](base::Error e) {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
    return base::Fail(std::move(e));
  };
  bool no = false;
  int verbosity = SSH_LOG_NOLOG;
  int nodelay = 1;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // never read ~/.ssh/config
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_HOST, config.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT_STR, config.port.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, config.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
  // With the known-hosts files pointed at /dev/null, host keys are judged only by
  // host_key_callback.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // connect_timeout bounds connecting, key exchange and authentication; reply_timeout replaces it
  // once the client is connected.
  SetTimeout(s, config.connect_timeout);
  if (ssh_connect(s) != SSH_OK) return fail(base::Errorf("dial tcp {}: {}", dialled, ssh_get_error(s)));

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK)
    return fail(base::Errorf("ssh: no host key: {}", ssh_get_error(s)));
  HostKey hk;
  hk.type = ssh_key_type_to_char(ssh_key_type(server_key));
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(server_key, &b64);
  ssh_key_free(server_key);
  if (rc != SSH_OK) return fail(base::Error("ssh: cannot encode the host key"));
  // A key that fails to decode reaches the callback with an empty wire value.
  hk.wire = base::Base64Decode(b64).value_or("");
  ssh_string_free_char(b64);
  // The callback decides whether the host key is accepted; a failed status ends the dial before
  // authentication.
  if (auto st = config.host_key_callback(dialled, PeerAddress(ssh_get_fd(s)), hk); !st)
    return fail(st.error().Wrap("ssh: handshake failed"));

  if (ssh_userauth_publickey(s, nullptr, config.key.Raw()) != SSH_AUTH_SUCCESS)
    return fail(base::Errorf("ssh: unable to authenticate as {}: {}", config.user, ssh_get_error(s)));

  auto shared = std::make_shared<Shared>();
  shared->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (shared->wake_fd < 0) return fail(base::Errorf("eventfd: {}", strerror(errno)));
  shared->reply_timeout = config.reply_timeout;
  // At least one slot, so a setting of zero or less still lets sessions open.
  shared->max_sessions = std::max(1, config.max_sessions);
  SetTimeout(s, config.reply_timeout);
  ssh_set_blocking(s, 0);
  shared->session = s;
  shared->event = ssh_event_new();
  ssh_event_add_session(shared->event, s);
  // The thread gets a raw pointer; Client::Close, run by the destructor, joins it while the Client
  // still holds shared_.
  shared->io = std::jthread([raw = shared.get()](std::stop_token stop) { raw->Run(stop); });
  return std::shared_ptr<Client>(new Client(shared, dialled));
}

// Succeeds only if the server answered within reply_timeout; otherwise the whole connection is
// lost.
base::Status Client::Keepalive() {
  auto r = std::make_shared<Request>();
  r->kind = kKeepalive;
  r->channel = std::make_shared<Channel>();
  std::unique_lock lock(shared_->mu);
  return shared_->Submit(lock, r);
}

// Blocks until the open is answered, including any time spent waiting for a slot, which the reply
// limit does not count.
base::Result<std::unique_ptr<Session>> Client::NewSession() {
  auto r = std::make_shared<Request>();
  r->kind = kOpenSession;
  r->channel = std::make_shared<Channel>();
  std::unique_lock lock(shared_->mu);
  if (auto st = shared_->Submit(lock, r); !st) return base::Fail(st.error());
  return std::unique_ptr<Session>(new Session(shared_, r->channel));
}

// Returns the caller's end of a socket pair bridged through the server to host:port. The I/O
// thread never closes that fd, so the caller owns it.
base::Result<int> Client::DialTCP(const std::string& host, int port) {
  auto r = std::make_shared<Request>();
  r->kind = kOpenTunnel;
  r->channel = std::make_shared<Channel>();
  r->channel->tunnel = true;
  r->text = host;
  r->a = port;
  std::unique_lock lock(shared_->mu);
  if (auto st = shared_->Submit(lock, r); !st) return base::Fail(st.error());
  return r->a;
}

// ---- Session ----

Session::Session(std::shared_ptr<Shared> shared, std::shared_ptr<Channel> channel)
    : shared_(std::move(shared)), channel_(std::move(channel)) {}

Session::~Session() { Close(); }

// Only marks the channel released; the I/O thread closes and frees it later, so Close never waits
// for the server.
void Session::Close() {
  std::lock_guard lock(shared_->mu);
  if (channel_->released) return;
  channel_->released = true;
  // A Read, Write or Wait blocked on another thread sees the release only
  // when woken; the I/O thread stops pumping a released channel and will
  // never wake it.
  shared_->cv.notify_all();
  if (!shared_->closed) shared_->Wake();
}

// Fails at once on a released session; otherwise it blocks until the I/O thread has a reply.
base::Status Session::Request(int kind, std::string text, int a, int b) {
  auto r = std::make_shared<ssh::Request>();
  r->kind = static_cast<RequestKind>(kind);
  r->channel = channel_;
  r->text = std::move(text);
  r->a = a;
  r->b = b;
  std::unique_lock lock(shared_->mu);
  if (channel_->released) return base::Fail("ssh: session is closed");
  return shared_->Submit(lock, r);
}

base::Status Session::RequestPty(const std::string& term, int cols, int rows) {
  return Request(kPty, term, cols, rows);
}
base::Status Session::Start(const std::string& command) { return Request(kExec, command); }
base::Status Session::Shell() { return Request(kShell); }
base::Status Session::Signal(const std::string& name) { return Request(kSignal, name); }
base::Status Session::WindowChange(int rows, int cols) { return Request(kWindow, "", rows, cols); }

// Blocks until the stream has data or EOF, or the channel fails or is released. Buffered data is
// returned before EOF or an error, so output can still be drained after a loss.
base::Result<size_t> Session::Read(Stream stream, char* buf, size_t len) {
  Channel& c = *channel_;
  std::string& data = stream == Stream::kStdout ? c.out : c.err;
  bool& eof = stream == Stream::kStdout ? c.out_eof : c.err_eof;
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return !data.empty() || eof || c.error || c.released; });
  if (!data.empty()) {
    bool was_full = data.size() >= kReadCap;
    size_t n = std::min(len, data.size());
    std::memcpy(buf, data.data(), n);
    data.erase(0, n);
    // At the cap the I/O thread stopped reading this channel; waking it now that there is room
    // lets it read again.
    if (was_full && !shared_->closed) shared_->Wake();
    return n;
  }
  // Zero means the stream has ended.
  if (eof) return 0;
  if (c.error) return base::Fail(*c.error);
  return base::Fail("ssh: session is closed");
}

// Queues the bytes and blocks until the I/O thread has written all of them, or until the channel
// ends.
base::Status Session::Write(std::string_view bytes) {
  Channel& c = *channel_;
  std::unique_lock lock(shared_->mu);
  if (c.error) return base::Fail(*c.error);
  if (c.released || c.in_eof) return base::Fail("ssh: write on a closed session");
  // ErrInputClosed marks a command that stopped taking input; its output and exit status stay
  // readable.
  if (c.remote_closed || c.in_refused) return base::Fail(ErrInputClosed);
  c.in.append(bytes);
  c.in_queued += bytes.size();
  uint64_t target = c.in_queued;
  shared_->Wake();
  shared_->cv.wait(lock,
                   [&] { return c.in_written >= target || c.error || c.remote_closed || c.in_refused || c.released; });
  if (c.in_written >= target) return base::Ok();
  if (c.error) return base::Fail(*c.error);
  if (c.released) return base::Fail("ssh: session closed during write");
  return base::Fail(ErrInputClosed);
}

// The I/O thread sends EOF once the queued input has been written.
base::Status Session::CloseStdin() {
  std::lock_guard lock(shared_->mu);
  if (channel_->error) return base::Fail(*channel_->error);
  channel_->in_eof = true;
  if (!shared_->closed) shared_->Wake();
  return base::Ok();
}

// Blocks until an exit status or signal arrives or the channel ends; a channel that closed with no
// status is an error.
base::Result<ExitStatus> Session::Wait() {
  Channel& c = *channel_;
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return c.exited || c.remote_closed || c.error || c.released; });
  if (c.exited) return c.exit;
  if (c.error) return base::Fail(*c.error);
  return base::Fail("ssh: remote command exited without exit status or exit signal");
}

// Gathers both streams until both reach EOF and the command exited or closed, or until deadline.
// Each pass takes everything buffered so the I/O thread can keep reading.
base::Result<Session::Output> Session::Collect(SteadyClock::time_point deadline) {
  Channel& c = *channel_;
  Output out;
  std::unique_lock lock(shared_->mu);
  while (true) {
    bool done = c.out_eof && c.err_eof && (c.exited || c.remote_closed);
    bool woke = shared_->cv.wait_until(lock, deadline, [&] {
      return !c.out.empty() || !c.err.empty() || (c.out_eof && c.err_eof && (c.exited || c.remote_closed)) ||
             c.error || c.released;
    });
    bool was_full = c.out.size() >= kReadCap || c.err.size() >= kReadCap;
    out.out += c.out;
    out.err += c.err;
    c.out.clear();
    c.err.clear();
    if (was_full && !shared_->closed) shared_->Wake();
    done = c.out_eof && c.err_eof && (c.exited || c.remote_closed);
    if (done) {
      if (!c.exited) {
        if (c.error) return base::Fail(*c.error);
        return base::Fail("ssh: remote command exited without exit status or exit signal");
      }
      out.exit = c.exit;
      return out;
    }
    if (c.error) return base::Fail(*c.error);
    if (c.released) return base::Fail("ssh: session is closed");
    // Nothing finished before the deadline: the output gathered so far is dropped and ErrTimeout
    // is returned.
    if (!woke) return base::Fail(ErrTimeout);
  }
}

}  // namespace ssh
