// An SSH client connection over libssh. libssh sessions are not thread-safe,
// so each Client runs one I/O thread that owns its libssh session and every
// channel on it; the public methods hand requests to that thread and wait for
// the answer, and are safe from any number of threads. A Session is used by
// one thread at a time, except that Signal, WindowChange and Close may come
// from another thread while a Read or Wait blocks.
//
// Session channels are capped at Config::max_sessions per connection (an
// OpenSSH server allows 10); further NewSession calls queue until one closes.
// A peer that owes a reply (channel open, request, keepalive) and gives none
// within Config::reply_timeout is taken as lost: the connection is closed and
// everything on it fails with ErrConnectionLost.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

struct ssh_key_struct;

namespace ssh {

inline const base::Sentinel ErrConnectionLost{"ssh connection lost"};
inline const base::Sentinel ErrTimeout{"ssh operation timed out"};
// A Write whose bytes the remote command will never read: it has ended (its
// channel closed) before taking them all. Its exit status and output are
// still there for Wait and Collect.
inline const base::Sentinel ErrInputClosed{"ssh: the remote command took no more input"};

// The server's host key as presented in the handshake.
struct HostKey {
  std::string type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", ...
  std::string wire;  // SSH wire encoding
};

// "SHA256:" and the padded standard Base64 of the SHA-256 of the wire bytes.
std::string Fingerprint(std::string_view wire);

// Decides on the host key during the handshake, before authentication: an
// error refuses the connection and becomes the dial's error. `dialled` is
// "host:port" as dialled, `peer` the socket's peer address "ip:port".
using HostKeyCallback =
    std::function<base::Status(const std::string& dialled, const std::string& peer, const HostKey& key)>;

// A parsed private key (OpenSSH or PEM form, unencrypted). Copies share it.
class PrivateKey {
 public:
  PrivateKey() = default;
  static base::Result<PrivateKey> Parse(std::string_view text);
  bool Empty() const { return !key_; }
  ssh_key_struct* Raw() const { return key_.get(); }

 private:
  std::shared_ptr<ssh_key_struct> key_;
};

struct Config {
  std::string host;
  std::string port = "22";
  std::string user;
  PrivateKey key;                     // public-key authentication with this key only
  HostKeyCallback host_key_callback;  // required
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};  // TCP, handshake and login
  std::chrono::milliseconds reply_timeout{std::chrono::seconds(30)};
  int max_sessions = 10;
};

struct ExitStatus {
  int code = -1;       // exit status; -1 when the command died of a signal
  std::string signal;  // signal name without "SIG" when it died of one
};

enum class Stream { kStdout, kStderr };

struct Shared;
struct Channel;

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Requests, each before Start/Shell.
  base::Status RequestPty(const std::string& term, int cols, int rows);
  base::Status Start(const std::string& command);
  base::Status Shell();

  // Blocks for data of one stream; 0 at its end. Unread data is held back by
  // the SSH window, so a slow reader slows the sender.
  base::Result<size_t> Read(Stream stream, char* buf, size_t len);
  // Queues bytes for the remote standard input; returns once they are sent,
  // or with ErrInputClosed once the remote command has ended without them.
  base::Status Write(std::string_view data);
  base::Status CloseStdin();
  base::Status Signal(const std::string& name);  // "KILL", "INT", ...
  base::Status WindowChange(int rows, int cols);

  // Waits for the remote command's exit status (or signal), without reading
  // its streams. Fails when the channel closed without one.
  base::Result<ExitStatus> Wait();

  // Reads both streams to their end and waits for the exit, giving up with
  // ErrTimeout at the deadline (the command keeps running; Signal it).
  struct Output {
    std::string out, err;
    ExitStatus exit;
  };
  base::Result<Output> Collect(std::chrono::steady_clock::time_point deadline);

  // Closes the channel; the session's slot is free once the server agrees.
  void Close();

 private:
  friend class Client;
  Session(std::shared_ptr<Shared> shared, std::shared_ptr<Channel> channel);
  base::Status Request(int kind, std::string text = {}, int a = 0, int b = 0);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Channel> channel_;
};

// Sets libssh and the crypto library under it up; Dial does it too. Exit
// handlers registered after the first call run before the crypto library's
// own clean-up, so an owner of long-lived clients registers the handler that
// ends their threads after calling this.
void InitLibrary();

class Client {
 public:
  // Connects, checks the host key, logs in and starts the I/O thread.
  static base::Result<std::shared_ptr<Client>> Dial(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the I/O thread; everything still open fails with ErrConnectionLost.
  void Close();
  bool Closed() const;

  // One "keepalive@openssh.com" global request with want-reply; fails when
  // no reply comes within the reply limit (the connection is then closed).
  base::Status Keepalive();

  // A new session channel; waits for a free slot when max_sessions are open.
  base::Result<std::unique_ptr<Session>> NewSession();

  // A direct-tcpip channel to host:port as seen from the server, bridged to
  // one end of a local socket pair; the caller owns the returned descriptor
  // and closes it when done.
  base::Result<int> DialTCP(const std::string& host, int port);

  const std::string& DialledAddress() const { return dialled_; }

 private:
  explicit Client(std::shared_ptr<Shared> shared, std::string dialled);
  std::shared_ptr<Shared> shared_;
  std::string dialled_;
};

}  // namespace ssh
