// The ISO library as an account sees it: its images with their download
// progress, and per node the quota and the space all images there use.
// Reads only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "panel/db/record.h"
#include "panel/db/value.h"
#include "panel/models/models.h"
#include "pkg/base/error.h"

namespace iso {

// An image row with its download task's status ("" without one) and percent.
struct ListedISO {
  int64_t ID = 0;
  std::string Filename, Node;
  int64_t Size = 0;
  std::string Owner;
  int64_t Uploaded = 0;
  std::string SourceURL;
  int64_t TaskID = 0;
  std::string TaskStatus;
  int TaskPercent = 0;

  bool IsDownloading() const { return TaskID > 0; }
};
constexpr auto Fields(std::type_identity<ListedISO>) {
  return std::tuple{
      db::F("id", &ListedISO::ID),
      db::F("filename", &ListedISO::Filename),
      db::F("node", &ListedISO::Node),
      db::F("size", &ListedISO::Size),
      db::F("owner", &ListedISO::Owner),
      db::F("uploaded", &ListedISO::Uploaded),
      db::F("source_url", &ListedISO::SourceURL),
      db::F("task_id", &ListedISO::TaskID),
      db::F("task_status", &ListedISO::TaskStatus),
      db::F("task_percent", &ListedISO::TaskPercent),
  };
}

struct ServerQuota {
  std::string Node;
  int64_t Quota = 0, Used = 0;  // bytes; used counts every account's images
};
constexpr auto Fields(std::type_identity<ServerQuota>) {
  return std::tuple{db::F("node", &ServerQuota::Node), db::F("quota", &ServerQuota::Quota),
                    db::F("used", &ServerQuota::Used)};
}

struct ListResult {
  std::vector<ListedISO> isos;       // newest first
  std::vector<models::Node> servers;  // by host name
  std::vector<ServerQuota> quotas;   // one per server, same order
  int64_t total_quota = 0, total_used = 0;
};

// The image query: every image for an admin, else the account's own; only
// node's when node is not empty.
std::pair<std::string, db::Args> IsosQuery(const std::string& node, bool admin, const std::string& account);

// node narrows the images only. A default quota below 1 byte is 5 GiB. Any
// failure answers an empty result with the error.
base::Result<ListResult> List(const std::string& node, bool admin, const std::string& account, int64_t default_quota);

}  // namespace iso
