// HTTPS client of a node's Incus proxy. The proxy listens only on the node's
// own loopback; every connection is a direct-tcpip channel of the node's
// pooled SSH connection, and mutual TLS runs inside it: the panel presents
// the pair's client certificate and trusts exactly the pair's server
// certificate, checked against the node's host name.
//
// A Client is made per caller. Incus and ListInstances are safe from several
// threads; Close is called only when no other thread uses the Client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "panel/services/incusauth/incusauth.h"
#include "pkg/base/error.h"

namespace incusapi {

using namespace std::chrono_literals;

inline constexpr const char* kProxyAddress = "127.0.0.1:8443";

// A connected stream to address as seen from the node; the caller owns the
// descriptor. Set once at start, replaceable as a whole.
using dialFn = std::function<base::Result<int>(const std::string& hostname, const std::string& address)>;
extern dialFn DialNode;
base::Result<int> dialThroughPool(const std::string& hostname, const std::string& address);

struct Response {
  long status = 0;
  std::string body;
};

class Client;

// The Incus REST API over one Client's kept connections.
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

  const std::string& hostname() const { return hostname_; }
  // Idle transport connections kept right now (for tests).
  size_t IdleConnections();

 private:
  friend class Connection;
  struct Handle;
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
};

// A Client over the node's stored pair; "no incusd certs for %s; run
// incusauth.EnsureForNode first" when it has none.
using clientFn = std::function<base::Result<std::shared_ptr<Client>>(const std::string& hostname)>;
extern clientFn ClientForNode;
base::Result<std::shared_ptr<Client>> clientForNode(const std::string& hostname, ClientOptions options = {});

}  // namespace incusapi
