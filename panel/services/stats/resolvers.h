// Node and owner of a VM or container, from the panel database, cached for
// 60 s. An unknown entity, or a database failure (logged), answers empty and
// caches nothing, so the next lookup asks again. Safe from any thread: the
// query runs outside the cache lock, and of two threads fetching one name
// the later store wins.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "panel/services/stats/compactor.h"
#include "pkg/base/time.h"

namespace stats {

inline constexpr int64_t kResolverTTL = 60;

class PostgresVMResolver : public VMResolver {
 public:
  explicit PostgresVMResolver(base::Clock clock = base::SystemClock()) : clock_(std::move(clock)) {}
  std::string VMNode(const std::string& vm) override;
  std::string VMOwner(const std::string& vm) override;

 private:
  struct VMResolverEntry {
    std::string host, owner;
    int64_t at = 0;
  };
  std::optional<VMResolverEntry> Lookup(const std::string& vm);

  base::Clock clock_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, VMResolverEntry> cache_;
};

struct ContainerInfo {
  std::string Name, IncusName, Host, Owner;
};

class PostgresContainerResolver : public ContainerResolver {
 public:
  explicit PostgresContainerResolver(base::Clock clock = base::SystemClock()) : clock_(std::move(clock)) {}
  // By the instance name node agents report; cached under that name only.
  std::optional<ContainerInfo> ByIncusName(const std::string& incus_name);
  // By container name; never cached.
  std::optional<ContainerInfo> ByContainerName(const std::string& name);
  // By a series' entity: the container of that name on that node, or, for
  // a bare name stored before entities held the node, one of that name.
  std::string ContainerNode(const std::string& entity) override;
  std::string ContainerOwner(const std::string& entity) override;

 private:
  struct Cached {
    ContainerInfo info;
    int64_t at = 0;
  };
  std::optional<ContainerInfo> ByEntity(const std::string& entity);

  base::Clock clock_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Cached> cache_;        // by Incus name
  std::unordered_map<std::string, Cached> cache_by_entity_;  // by series entity
};

}  // namespace stats
