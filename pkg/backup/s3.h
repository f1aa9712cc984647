// The node's backup repository in S3: every backup is one object,
//   "/" + LV name + "/" + start time + ("_full" | "_snap" N) + ".zst"
// (the leading "/" is part of the key), holding one Zstandard frame of a full
// image or of a changed-block archive. A chain is a full and the
// incrementals made after it; an incremental belongs to the newest older full.
//
// One Client per command run, built from "/etc/tavrinx/s3.conf"; it is only
// read after NewClient and may be used from several threads. Lines meant for
// people are printed through Client::print (standard output by default), log
// lines go through the process logger.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/backup/names.h"
#include "pkg/backup/s3_transport.h"
#include "pkg/backup/stream.h"
#include "pkg/base/error.h"
#include "pkg/base/queue.h"

namespace backup {

inline constexpr std::string_view kS3ConfigPath = "/etc/tavrinx/s3.conf";

// s3.conf: one JSON object, keys matched without regard to case.
struct S3Config {
  std::string Endpoint;  // "endpoint", base URL with scheme (required)
  std::string AccessKey;  // "accesskey"
  std::string SecretKey;  // "secretKey"
  std::string Bucket;     // "bucket"
  std::string Region;     // "region"; empty means "garage"
};

// Endpoints that stand for a provider's regional endpoint, compared as whole,
// case-sensitive texts: alias URL -> provider URL.
using EndpointAliases = std::vector<std::pair<std::string, std::string>>;
// The location codes of the alias URLs, "https://<code>.<alias domain>".
inline constexpr std::array<std::string_view, 12> kAliasCodes = {"ph", "sg", "va", "la",  "or",  "da",
                                                                 "ie", "ca", "ch", "fra", "ldn", "par"};
// The table for one alias domain: each code whose provider URL is not empty
// stands for that URL. An empty domain gives no aliases.
EndpointAliases MakeEndpointAliases(std::string_view domain,
                                    const std::function<std::string(std::string_view code)>& provider);

// A listed object.
struct S3Object {
  std::string Key;
  int64_t Size = 0;  // bytes
};

// One page of a bucket listing.
struct ListPage {
  std::vector<S3Object> objects;
  bool truncated = false;
  std::string next_token;
};
// Reads a ListObjectsV2 answer.
base::Result<ListPage> ParseListPage(std::string_view xml);

struct BackupListItem {
  std::string FilePathFull;   // the key
  std::string FileBase;       // its last "/" element
  std::string FileBaseNoExt;  // FileBase less its extension
  std::string SnapName;       // "full", "snapN"; empty when the name has no "_"
  std::string SnapNameNoID;   // FileBaseNoExt less its snapshot number
  int64_t SnapNum = 0;        // 0 for a full
  std::shared_ptr<const BackupListItem> FullParent;  // an incremental's full in a chain listing
  double Size = 0;            // GiB
  std::chrono::sys_seconds Time{};
  int64_t Timestamp = 0;      // start of the run, Unix seconds
};

base::Result<BackupListItem> ParseBackupInfo(const S3Object& obj);

// What an upload reports, once: the compressed bytes taken from the pipe
// (up to the failure, if any) and whether the object now exists.
struct UploadResult {
  int64_t Size = 0;
  base::Status Err;
};

struct UploadOptions {
  int64_t source_rate = 78'643'200;   // bytes/s written by the caller, before compression
  int64_t storage_rate = 31'457'280;  // bytes/s of compressed bytes into the pipe
  size_t part_size = 67'108'864;      // one buffer of this size per upload
  Pacer pacer;
};

// A running multipart upload: write the stream into top(), then close top()
// and the pipe and take the one result; or close the pipe with an error to
// abandon it (the multipart upload is aborted). Dropping the object abandons
// an upload that was not finished and waits for the uploader.
class Upload {
 public:
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  Pipe::WriteEnd& GetPipe() { return *pipe_; }
  Writer& Top() { return *top_; }
  base::Queue<UploadResult>& Results() { return *results_; }

 private:
  friend class Client;
  Upload() = default;
  std::shared_ptr<Pipe::WriteEnd> pipe_;
  std::unique_ptr<RateLimitedWriter> storage_limit_;
  std::unique_ptr<ZstdWriter> compressor_;
  std::unique_ptr<RateLimitedWriter> top_;
  std::shared_ptr<base::Queue<UploadResult>> results_;
  std::thread uploader_;
};

struct ClientOptions {
  EndpointAliases aliases;  // none unless the node configures them
  RetryPolicy retry;
  UploadOptions upload;
  std::function<void(std::string_view)> print;  // standard output when empty
};

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> NewClient(const std::string& path, ClientOptions opts = {});

  base::Result<std::unique_ptr<Upload>> OpenS3Writer(const std::string& key);

  // The LV's chain: incrementals without an older full are dropped, each
  // other incremental linked to its full; ascending start time.
  base::Result<std::vector<BackupListItem>> ParseS3Backups(const std::string& lv);
  // Every parsable object of the bucket, ascending start time, no chains.
  base::Result<std::vector<BackupListItem>> ParseS3BackupsAll();
  // The newest full's start time, 0 when there is none.
  base::Result<int64_t> GetLastFullBackupTimestamp(const std::string& lv);
  // Prints the LV's backup table.
  base::Status ListBackups(const std::string& lv);
  // One record per bucket object whose key holds a "/".
  base::Result<std::vector<BackupResult>> ListAllBackups();

  // The stored bytes as they come; the caller reads and drops the reader.
  base::Result<std::unique_ptr<Reader>> GetObject(const std::string& key);
  base::Status DeleteObject(const std::string& key);

  const S3Config& Config() const { return config_; }

  int64_t FullBackupInterval = 0;  // days; 0 never forces a full by age

 private:
  Client(S3Config cfg, ClientOptions opts);
  base::Result<std::vector<S3Object>> ListObjects(const std::string& prefix);
  void Print(std::string_view text) const;
  void Uploader(std::shared_ptr<Pipe::ReadEnd> rd, std::string key, std::string upload_id,
                std::shared_ptr<base::Queue<UploadResult>> results);

  S3Config config_;
  ClientOptions opts_;
  S3Transport s3_client_;
};

}  // namespace backup
