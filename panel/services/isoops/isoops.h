// The ISO library's actions: downloading an image onto a node through the
// node agent (`vm download`, run as a node task), deleting it, cancelling a
// download, and rescanning an account's ISO folder so the isos rows match
// the files. An image lives at <iso dir>/<owner>/<file> on its node and
// counts against the owner's quota there.
//
// Every call runs on the caller's thread and takes no lock; refusals come
// back before anything is written or queued. The fixed failures below are
// recognisable through wrapping. The download row's size and task id are
// finished by the task's completion hook (panel/services/tasks/hooks_backup.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/models/models.h"
#include "pkg/base/error.h"

namespace isoops {

inline const base::Sentinel ErrNodeRequired{"Server is required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrAccessDenied{"Access denied to this server", base::Kind::kPermissionDenied};
inline const base::Sentinel ErrInvalidURL{"Invalid URL", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidFilename{
    "Invalid filename - must contain only alphanumeric, dash, underscore, dot, and end with .iso",
    base::Kind::kInvalidArgument};
inline const base::Sentinel ErrYouHaveISO{"You already have an ISO with this filename on this server",
                                          base::Kind::kAlreadyExists};
inline const base::Sentinel ErrISOExists{"An ISO with this filename already exists on this server",
                                         base::Kind::kAlreadyExists};
inline const base::Sentinel ErrNodeNotFound{"Server not found", base::Kind::kNotFound};
inline const base::Sentinel ErrQuotaExceeded{"ISO quota exceeded - no space available", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrFileTooLarge{"File size exceeds available quota", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNoDiskSpace{"Insufficient disk space on server", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidID{"Invalid ISO ID", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrISONotFound{"ISO not found", base::Kind::kNotFound};
inline const base::Sentinel ErrNoServers{"No servers found", base::Kind::kNotFound};

// ---- what the actions reach outside the database ----

using TaskCancel = std::function<base::Status(int64_t id)>;
// Null restores the process's own (the task engine). Set before the actions
// run; tests point it at their own. Node commands go through
// services::Nodes(), download tasks through services::SubmitTask.
void SetRunners(TaskCancel cancel);

// ---- access, names, sizes ----

// Admins may use every node; others a node carrying a VM they own or are.
// A failed lookup means no access.
bool CanAccessServer(const models::User& user, const std::string& node);
// Host names, sorted: an admin's installed nodes, else the nodes above.
base::Result<std::vector<std::string>> ListAccessibleNodes(const models::User& user);
// 1 to 200 bytes of ASCII letters, digits, "-", "." and "_", ending in
// ".iso" in any letter case.
bool IsValidFilename(std::string_view name);
// "1023 B", "1.5 KB" ... "PB"; the unit is chosen by the whole quotient, so
// 1048575 is "1024.0 KB". Past the petabytes the number grows in PB.
std::string FormatBytes(int64_t bytes);

// The account's quota on the node (the default when it has none) and the
// sum of its images' sizes there (0 when the query fails).
int64_t GetISOQuota(const std::string& account, const std::string& node);
int64_t GetISOUsage(const std::string& account, const std::string& node);
// The last Content-Length of the address's redirect chain as the node sees
// it; 0 when none was given.
base::Result<int64_t> GetRemoteFileSize(const std::string& node, const std::string& url);
// Free bytes of the file system holding dir on the node.
base::Result<int64_t> GetServerFreeDiskSpace(const std::string& node, const std::string& dir);

// ---- actions ----

// Queues the download of url as <filename> into the account's folder on
// node, capped at the quota left, and records the image with size 0.
base::Result<models::Task> Download(const models::User& user, const std::string& node, const std::string& url,
                                    const std::string& filename);
// Removes the file (best effort) and the row; a running download goes on.
base::Result<std::string> Delete(const models::User& user, int64_t id);
// Cancels the image's download task while it is waiting or running, then
// forgets the row; the partial file stays on the node.
base::Result<std::string> CancelDownload(const models::User& user, int64_t id);

struct RefreshResult {
  int64_t synced = 0, removed = 0;
  std::string status, message;
};
// node empty: every node the account may use, a failing one logged and
// left out of the sums.
base::Result<RefreshResult> Refresh(const models::User& user, const std::string& node);
base::Result<RefreshResult> RefreshOne(const models::User& user, const std::string& node);

}  // namespace isoops
