// Server: the backup server's stores, token check and route table served by
// one HTTP server, plain or TLS. Made once by the program; Start returns at
// once, Shutdown (from the signal thread) ends serving and closes the stores.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "services/backupd/api.h"
#include "services/backupd/auth.h"
#include "services/backupd/block_store.h"
#include "services/backupd/config.h"
#include "services/backupd/manifest_store.h"

namespace net {
class Server;
}

namespace backupd {

struct ServeOptions {
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Each write of an answer on its own, not the whole answer: a restore of a
  // large image takes far longer than this to a client that keeps reading.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(const Config& config, ServeOptions opts = {});
  ~Server();

  Authenticator& Auth() { return *auth_; }
  // Binds, loads the TLS pair when both files are named, and starts serving.
  base::Status Start();
  int Port() const;
  // Graceful within the deadline; then closes the block store.
  base::Status Shutdown(std::chrono::milliseconds deadline);

 private:
  Server() = default;
  Config config_;
  ServeOptions opts_;
  std::unique_ptr<BlockStore> blocks_;
  std::unique_ptr<ManifestStore> manifests_;
  std::unique_ptr<Authenticator> auth_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<net::Server> http_;
};

}  // namespace backupd
