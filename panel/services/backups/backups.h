// The administrators' listing of every backup the panel knows, with the
// VM each belongs to when there still is one. Reads only; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "panel/db/record.h"
#include "pkg/base/error.h"

namespace backups {

struct Backup {
  int64_t ID = 0;
  std::string Owner;
  int64_t Created = 0;  // Unix seconds
  std::string Filename, Comment;
  std::string Server;  // the node holding it
  std::string Type;    // "snapshot", "archive" or "s3"
  int Deletable = 0;
  int64_t DeleteAfterTime = 0;
  int64_t TaskID = 0;
  int Compressed = 0;
  int64_t Size = 0;       // bytes
  int64_t ExpiredAt = 0;  // set by the node monitor's catalogue sync
  bool Orphaned = false;  // no VM has the owner as its user name
  int64_t VMCreated = 0;  // that VM's creation time; 0 when orphaned
  bool PredatesVM = false;  // made before the VM now bearing its owner's name
};
constexpr auto Fields(std::type_identity<Backup>) {
  return std::tuple{
      db::F("id", &Backup::ID),
      db::F("owner", &Backup::Owner),
      db::F("created_at", &Backup::Created, "created"),
      db::F("filename", &Backup::Filename),
      db::F("comment", &Backup::Comment),
      db::F("node", &Backup::Server, "server"),
      db::F("backup_type", &Backup::Type, "type"),
      db::F("deletable", &Backup::Deletable),
      db::F("delete_after_time", &Backup::DeleteAfterTime),
      db::F("task_id", &Backup::TaskID),
      db::F("compressed", &Backup::Compressed),
      db::F("size", &Backup::Size),
      db::F("expired_at", &Backup::ExpiredAt),
      db::F("orphaned", &Backup::Orphaned),
      db::F("vm_created", &Backup::VMCreated),
      db::F("predates_vm", &Backup::PredatesVM, db::kNoColumn),
  };
}

struct Page {
  std::vector<Backup> Rows;  // newest first
  int64_t Total = 0;         // rows matching the filters, whatever the page
};

// node and owner: case-insensitive substring filters, empty for none ("%"
// and "_" in them match as LIKE wildcards). limit <= 0: every row from the
// start.
base::Result<Page> List(const std::string& node, const std::string& owner, int64_t limit, int64_t offset);

}  // namespace backups
