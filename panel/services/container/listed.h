// ListedContainer: a containers row with its node's host name, the record
// that provisioning, the lifecycle operations and the routes exchange. One
// field table drives both the row mapping and the JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "panel/db/record.h"

namespace container {

struct ListedContainer {
  int64_t ID = 0;
  int64_t NodeID = 0;
  std::string NodeHostname;
  int64_t UserID = 0;
  std::string Name;
  std::string Status;
  std::optional<std::string> IPAddress;
  std::string StoragePool;
  std::string Image;
  bool AutoUpdate = false;
  std::optional<int64_t> LastImagePullAt;
  std::optional<int64_t> LastImagePullFailedAt;
  std::optional<std::string> ImageFingerprint;
  int64_t CreatedAt = 0;
};

constexpr auto Fields(std::type_identity<ListedContainer>) {
  using C = ListedContainer;
  return std::tuple{db::F("container_id", &C::ID, "id"),
                    db::F("node_id", &C::NodeID),
                    db::F("node_hostname", &C::NodeHostname),
                    db::F("user_id", &C::UserID),
                    db::F("name", &C::Name),
                    db::F("status", &C::Status),
                    db::F("ip_address", &C::IPAddress),
                    db::F("storage_pool", &C::StoragePool),
                    db::F("image", &C::Image),
                    db::F("auto_update", &C::AutoUpdate),
                    db::F("last_image_pull_at", &C::LastImagePullAt, db::kOmitEmpty),
                    db::F("last_image_pull_failed_at", &C::LastImagePullFailedAt, db::kOmitEmpty),
                    db::F("image_fingerprint", &C::ImageFingerprint, db::kOmitEmpty),
                    db::F("created_at", &C::CreatedAt)};
}

// The columns of ListedContainer with their table; callers add the WHERE.
// A container whose node row is gone reads with an empty host name.
inline constexpr const char* kListedContainerSelect =
    "SELECT c.container_id, c.node_id, COALESCE(n.hostname, '') AS node_hostname, c.user_id, c.name, c.status, "
    "c.ip_address, c.storage_pool, c.image, c.auto_update, c.last_image_pull_at, c.last_image_pull_failed_at, "
    "c.image_fingerprint, c.created_at FROM containers c LEFT JOIN nodes n ON n.id = c.node_id";

}  // namespace container
