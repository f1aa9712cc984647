// HTTPS client of a node's Incus proxy. The proxy listens only on the node's
// own loopback; every connection is a direct-tcpip channel of the node's
// pooled SSH connection, and mutual TLS runs inside it: the panel presents
// the pair's client certificate and trusts exactly the pair's server
// certificate, checked against the node's host name.
//
// A Client is made per caller. Incus and ListInstances are safe from several
// threads; Close is called only when no other thread uses the Client.
// Interactive execs ride the same way: each of their WebSockets is one more
// channel with its own handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "panel/services/node/incusauth/incusauth.h"
#include "pkg/base/error.h"
#include "pkg/net/websocket.h"

namespace net {
class TlsIdentity;
}

namespace incusapi {

using namespace std::chrono_literals;

inline constexpr const char* kProxyAddress = "127.0.0.1:8443";

// A connected stream to address as seen from the node; the caller owns the
// descriptor. Set once at start, replaceable as a whole.
using DialFn = std::function<base::Result<int>(const std::string& hostname, const std::string& address)>;
extern DialFn DialNode;
base::Result<int> DialThroughPool(const std::string& hostname, const std::string& address);

// The relays between libcurl's loopback sockets and node tunnels, one
// thread each from the socket's making until either side ends (or libcurl
// never connects within 10 s). Relays are made only between Start and Stop;
// Stop ends every relay and joins its thread. Safe from several threads.
class Relays {
 public:
  Relays() = default;
  ~Relays();
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;

  void Start();
  void Stop();

  // A socket for libcurl, bound to a loopback port of its own, and the
  // loopback port it is to connect to; only that socket is relayed to
  // tunnel, which the relay owns from here on (closed on failure too).
  struct LoopbackSocket {
    int fd = -1;
    uint16_t port = 0;
  };
  base::Result<LoopbackSocket> Open(int tunnel);

 private:
  struct Relay;
  mutable std::mutex mu_;
  bool started_ = false;
  std::list<std::unique_ptr<Relay>> relays_;
};

// The process's relays, which every Client's connections go through.
Relays& GetRelays();

struct Response {
  long status = 0;
  std::string body;
};

class Client;

// A background operation of the API: its id and its record (JSON) as the
// request that started it answered.
struct Operation {
  std::string id;
  std::string record;
};

// The Incus REST API over one Client's kept connections. It refers to its
// Client, which must outlive it.
class Connection {
 public:
  explicit Connection(Client& client) : client_(client) {}
  // The server's record (GET /1.0), read once on connect.
  const std::string& ServerInfo() const { return server_info_; }
  // The "metadata" of a synchronous answer; an Incus error answer is an
  // error carrying its text.
  base::Result<std::string> Get(const std::string& path);
  // Every instance of every type, with full records.
  base::Result<std::vector<std::string>> GetInstancesFull();
  // Starts a command in an instance; request is the exec record (JSON).
  base::Result<Operation> ExecInstance(const std::string& name, const std::string& request);
  // The operation's record once it has ended.
  base::Result<std::string> WaitOperation(const std::string& id);
  // One of the operation's WebSockets, chosen by its secret.
  base::Result<std::shared_ptr<net::WebSocket>> GetOperationWebsocket(const std::string& id,
                                                                      const std::string& secret);

 private:
  friend class Client;
  Client& client_;
  std::string server_info_;
};

struct ClientOptions {
  std::string address = kProxyAddress;
  std::chrono::milliseconds incus_header_timeout = 30s;
  std::chrono::milliseconds healthz_header_timeout = 5s;
  std::chrono::seconds idle_keep = 90s;
  size_t max_idle = 10;
};

class Client {
 public:
  Client(std::string hostname, incusauth::CertPair pair, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The API connection, made once; its error is kept too until Close.
  base::Result<std::shared_ptr<Connection>> Incus();
  base::Status Healthz();
  base::Result<int> ListInstances();
  // Forgets the kept connection (or error) so the next Incus connects again.
  void Close();

  const std::string& Hostname() const { return hostname_; }
  // Idle transport connections kept right now (for tests).
  size_t IdleConnections();

 private:
  friend class Connection;
  struct Handle;
  base::Result<std::shared_ptr<net::WebSocket>> DialWebSocket(const std::string& path_and_query);
  base::Result<Response> Request(Handle& h, const std::string& method, const std::string& path,
                                 const std::string& body, std::chrono::milliseconds header_timeout);
  base::Result<Response> Pooled(const std::string& method, const std::string& path, const std::string& body = "");
  std::unique_ptr<Handle> NewHandle();

  const std::string hostname_;
  const incusauth::CertPair pair_;
  const ClientOptions options_;

  std::mutex incus_mu_;
  bool incus_done_ = false;
  base::Result<std::shared_ptr<Connection>> incus_ = nullptr;

  std::mutex idle_mu_;
  std::vector<std::unique_ptr<Handle>> idle_;

  // The client certificate for WebSocket handshakes, parsed on first use.
  std::mutex identity_mu_;
  std::shared_ptr<const net::TlsIdentity> identity_;
};

// An interactive exec's sockets: Data carries the command's terminal both
// ways; Control (none when the server offered none) takes window sizes and
// signals. The caller owns and closes both. OperationID is the exec's
// operation id: once Data has ended, WaitOperation of it holds the exit
// status under "return".
struct ExecResult {
  std::shared_ptr<net::WebSocket> Data;
  std::shared_ptr<net::WebSocket> Control;
  std::string OperationID;
};

// Runs command in the container name with a terminal of width x height,
// waiting for its WebSockets, and opens them. While Control is open a
// thread of its own reads and drops what arrives, which answers the
// server's pings; closing Control ends that thread.
base::Result<ExecResult> ExecInteractive(Connection& conn, const std::string& name,
                                         const std::vector<std::string>& command, uint32_t uid, uint32_t gid,
                                         const std::string& cwd, const std::map<std::string, std::string>& env,
                                         int width, int height);

// Reads and drops messages until a read fails (the socket closed or broke).
void DrainControlPings(const std::shared_ptr<net::WebSocket>& ws);

// A Client over the node's stored pair; "no incusd certs for %s; run
// incusauth.EnsureForNode first" when it has none.
using ClientFn = std::function<base::Result<std::shared_ptr<Client>>(const std::string& hostname)>;
extern ClientFn ClientForNode;
base::Result<std::shared_ptr<Client>> NewClientForNode(const std::string& hostname, ClientOptions options = {});

}  // namespace incusapi
