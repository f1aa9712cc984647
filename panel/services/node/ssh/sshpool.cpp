#include "panel/services/node/ssh/sshpool.h"

#include <fmt/format.h>

#include <cstring>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace sshpool {

struct Pool::Connection {
  std::string hostname;
  std::mutex mu;            // client lock: client, signer, info, fingerprint, writes of ready
  std::mutex reconnect_mu;  // one reconnection attempt at a time
  std::shared_ptr<ssh::Client> client;
  ssh::PrivateKey signer;
  SSHInfo info;
  std::string fingerprint;
  std::atomic<bool> running{false};
  std::atomic<bool> ready{false};
  std::stop_source stop;
};

std::vector<std::string> SplitLines(std::string_view text) {
  if (text.empty()) return {};
  if (text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return {};
  return base::Split(text, "\n");
}

std::string PortFromAddr(std::string_view addr) {
  // "host:port" or "[v6]:port"; a bare IPv6 address does not split.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return "22";
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos && !(host.starts_with("[") && host.ends_with("]"))) return "22";
  return std::string(addr.substr(colon + 1));
}

namespace {

// The dialled address for messages, with the port the check keys on (the
// peer's). The client dials "host:port", so that port is normally there
// already and is not repeated.
std::string WithPort(std::string_view dialled, std::string_view port) {
  if (dialled.size() > port.size() && dialled.ends_with(port) && dialled[dialled.size() - port.size() - 1] == ':')
    return std::string(dialled);
  return fmt::format("{}:{}", dialled, port);
}

}  // namespace

base::Status HostKeyCallbackTOFU(HostKeyStore& store, const base::Clock& clock, const std::string& dialled,
                                 const std::string& peer, const ssh::HostKey& key) {
  std::string fingerprint = ssh::Fingerprint(key.wire);
  std::string port = PortFromAddr(peer);
  int64_t now = clock();

  auto stored = store.Lookup(dialled, port);
  if (!stored) return base::Fail(stored.error().Wrap(fmt::format("ssh_tofu: database error for {}", dialled)));
  if (!*stored) {
    base::Logf("[SSH-TOFU] First connection to {}, storing host key (fingerprint: {})", WithPort(dialled, port),
               fingerprint);
    auto inserted = store.Insert(dialled, port, key.wire, fingerprint, now);
    if (!inserted)
      return base::Fail(inserted.error().Wrap(fmt::format("ssh_tofu: failed to store host key for {}", dialled)));
    if (*inserted) return base::Ok();
    // Another first contact with the same address stored its key in the
    // meantime: this one is checked against that key like any later contact.
    stored = store.Lookup(dialled, port);
    if (!stored) return base::Fail(stored.error().Wrap(fmt::format("ssh_tofu: database error for {}", dialled)));
    if (!*stored) return base::Fail("ssh_tofu: failed to store host key for {}: no row after insert", dialled);
  }
  if (**stored == key.wire) {
    (void)store.Touch(dialled, port, now);  // a lost last_seen update refuses nothing
    return base::Ok();
  }
  return base::Fail(base::Errorf("ssh_tofu: HOST KEY MISMATCH for {}! Possible MITM attack. Refusing to connect. "
                                 "New fingerprint: {}",
                                 WithPort(dialled, port), fingerprint)
                        .With(ErrHostKeyMismatch));
}

namespace {

// The status of a command that died of a signal, as 128 + its number.
int SignalStatus(const std::string& name) {
  static const std::map<std::string, int> kNumbers = {
      {"HUP", 1},  {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"TRAP", 5},  {"ABRT", 6},  {"BUS", 7},   {"FPE", 8},
      {"KILL", 9}, {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15},
  };
  auto it = kNumbers.find(name);
  return 128 + (it == kNumbers.end() ? 0 : it->second);
}

}  // namespace

Pool::Pool(Options options) : options_(std::move(options)) {}

Pool::~Pool() { Shutdown(); }

void Pool::Shutdown() {
  {
    std::unique_lock lock(mu_);
    shut_down_ = true;
    for (auto& [name, c] : connections_) {
      c->stop.request_stop();
      c->running = false;
    }
    connections_.clear();
  }
  std::lock_guard lock(threads_mu_);
  threads_.clear();  // joins
}

std::shared_ptr<Pool::Connection> Pool::Find(const std::string& hostname) {
  std::shared_lock lock(mu_);
  auto it = connections_.find(hostname);
  return it == connections_.end() ? nullptr : it->second;
}

base::Status Pool::StartConnection(const std::string& hostname) {
  std::shared_ptr<Connection> c;
  {
    std::unique_lock lock(mu_);
    auto it = connections_.find(hostname);
    if (it != connections_.end() && it->second->running) return base::Ok();
    if (shut_down_) return base::Fail("ssh pool is shut down");
    c = std::make_shared<Connection>();
    c->hostname = hostname;
    c->running = true;
    connections_[hostname] = c;
    // Started under the map lock, so a concurrent start sees `running`.
    std::lock_guard tl(threads_mu_);
    std::erase_if(threads_, [](auto& t) { return t.first->load(); });  // ended threads join at once
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back(done, std::jthread([this, c, done] {
                            Run(c, c->stop.get_token());
                            *done = true;
                          }));
  }
  return base::Ok();
}

void Pool::StopConnection(const std::string& hostname) {
  std::unique_lock lock(mu_);
  auto it = connections_.find(hostname);
  if (it == connections_.end()) return;
  it->second->stop.request_stop();
  it->second->running = false;
  connections_.erase(it);
}

bool Pool::IsConnected(const std::string& hostname) {
  auto c = Find(hostname);
  return c && c->running && c->ready;
}

std::string Pool::GetHostKeyFingerprint(const std::string& hostname) {
  auto c = Find(hostname);
  if (!c) return "";
  std::lock_guard lock(c->mu);
  return c->fingerprint;
}

base::Status Pool::Connect(Connection& c) {
  if (c.client) {
    c.client->Close();
    c.client.reset();
  }
  c.ready = false;
  auto info = options_.ssh_info(c.hostname);
  if (!info) return base::Fail(info.error().Wrap(fmt::format("failed to find server {}", c.hostname)));
  std::string key = options_.read_key(info->PrivateKey);
  if (key.empty()) return base::Fail("failed to decrypt SSH key");
  auto signer = ssh::PrivateKey::Parse(key);
  explicit_bzero(key.data(), key.size());
  if (!signer) return base::Fail(signer.error().Wrap("failed to parse SSH key"));
  c.signer = *signer;
  c.info = *info;

  ssh::Config config;
  config.host = info->Host;
  config.port = info->Port;
  config.user = info->User;
  config.key = *signer;
  config.connect_timeout = options_.connect_timeout;
  config.reply_timeout = options_.reply_timeout;
  config.max_sessions = options_.max_sessions;
  std::string seen;
  config.host_key_callback = [&](const std::string& dialled, const std::string& peer, const ssh::HostKey& hk) {
    seen = ssh::Fingerprint(hk.wire);
    return HostKeyCallbackTOFU(*options_.host_keys, options_.clock, dialled, peer, hk);
  };
  auto client = ssh::Client::Dial(std::move(config));
  if (!client) return base::Fail(client.error().Wrap("SSH dial failed"));
  c.client = *client;
  c.ready = true;
  c.fingerprint = seen;
  return base::Ok();
}

void Pool::Run(std::shared_ptr<Connection> c, std::stop_token stop) {
  bool connected;
  {
    std::lock_guard lock(c->mu);
    // A command that found the connection not ready yet may have connected
    // it before this thread got the lock; closing that client would cut the
    // commands already running on it.
    if (c->client && c->ready && !c->client->Closed()) {
      connected = true;
    } else {
      auto st = Connect(*c);
      connected = st.has_value();
      if (!st) base::Logf("[SSH:{}] Initial connection failed: {}", c->hostname, st.error().message());
    }
  }
  if (connected) {
    std::mutex wait_mu;
    std::condition_variable_any tick;
    while (true) {
      {
        std::unique_lock lock(wait_mu);
        tick.wait_for(lock, stop, options_.keepalive_interval, [] { return false; });
      }
      if (stop.stop_requested()) {
        base::Logf("[SSH:{}] Shutting down", c->hostname);
        break;
      }
      bool reconnect = false;
      {
        std::lock_guard lock(c->mu);
        if (c->client && c->ready) {
          if (auto st = c->client->Keepalive(); !st) {
            base::Logf("[SSH:{}] Keepalive failed: {}", c->hostname, st.error().message());
            c->ready = false;
            reconnect = true;
          }
        } else {
          reconnect = true;
        }
      }
      if (reconnect) (void)TryReconnect(*c);
    }
  }
  std::lock_guard lock(c->mu);
  c->running = false;
  c->ready = false;
  if (c->client) {
    c->client->Close();
    c->client.reset();
  }
}

base::Status Pool::TryReconnect(Connection& c) {
  std::lock_guard attempt(c.reconnect_mu);
  // One lock from the probe to the new link: the connection's own thread
  // makes its first link under it without the attempt lock, and a link it
  // made in between would be closed under the commands already using it.
  std::lock_guard lock(c.mu);
  // A caller that waited behind another attempt finds the fresh link here.
  // The probe is a keepalive rather than a session: a session may have to
  // queue behind running commands for a free slot.
  if (c.client && c.ready && !c.client->Closed() && c.client->Keepalive()) return base::Ok();
  c.ready = false;
  base::Logf("[SSH:{}] Reconnecting...", c.hostname);
  return Connect(c);
}

base::Result<SSHResponse> Pool::ExecuteOn(Connection& c, const std::string& command) {
  bool usable;
  {
    std::lock_guard lock(c.mu);
    usable = c.client && c.ready && !c.client->Closed();
  }
  if (!usable && !TryReconnect(c)) return base::Fail("SSH connection not ready for {}", c.hostname);

  std::shared_ptr<ssh::Client> client;
  {
    std::lock_guard lock(c.mu);
    if (!c.client || !c.ready) return base::Fail("SSH connection not ready for {}", c.hostname);
    client = c.client;
  }
  auto session = client->NewSession();
  if (!session) {
    base::Error first = session.error();
    auto again = TryReconnect(c);
    if (again) {
      {
        std::lock_guard lock(c.mu);
        client = c.client;
      }
      if (client) session = client->NewSession();
    }
    if (!session) return base::Fail((again ? session.error() : first).Wrap("failed to create session"));
  }

  ssh::Session& s = **session;
  if (auto st = s.Start(command); !st) return base::Fail(st.error().Wrap("SSH session error"));
  auto out = s.Collect(std::chrono::steady_clock::now() + options_.command_timeout);
  if (!out) {
    if (base::Is(out.error(), ssh::ErrTimeout)) {
      (void)s.Signal("KILL");
      return base::Fail("command timeout for {}", c.hostname);
    }
    return base::Fail(out.error().Wrap("SSH session error"));
  }
  SSHResponse response;
  int code = out->exit.signal.empty() ? out->exit.code : SignalStatus(out->exit.signal);
  if (code != 0) response.Status = fmt::format("exit code: {}", code);
  response.StdOut = SplitLines(out->out);
  response.StdErr = SplitLines(out->err);
  return response;
}

std::shared_ptr<Pool::Connection> Pool::WaitReady(const std::string& hostname) {
  std::shared_ptr<Connection> c;
  for (int i = 0; i < options_.start_polls; ++i) {
    std::this_thread::sleep_for(options_.start_poll);
    c = Find(hostname);
    if (c && c->ready) break;
  }
  return c;
}

base::Result<SSHResponse> Pool::Execute(const std::string& hostname, const std::string& command) {
  auto c = Find(hostname);
  if (c && c->running) return ExecuteOn(*c, command);
  (void)StartConnection(hostname);
  c = WaitReady(hostname);
  if (c && c->running && c->ready) return ExecuteOn(*c, command);
  return base::Fail("SSH connection for {} failed to start", hostname);
}

std::shared_ptr<ssh::Client> Pool::GetSSHClient(const std::string& hostname) {
  auto c = Find(hostname);
  if (!c || !c->running) {
    (void)StartConnection(hostname);
    for (int i = 0; i < options_.start_polls; ++i) {
      c = Find(hostname);
      if (c && c->ready) break;
      std::this_thread::sleep_for(options_.start_poll);
    }
    c = Find(hostname);
    if (!c || !c->ready) return nullptr;
  }
  std::lock_guard lock(c->mu);  // waits while a connect is under way
  return c->client;
}

}  // namespace sshpool
