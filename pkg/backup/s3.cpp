/*
 * Talks to an S3-compatible bucket for backups: it loads a JSON config, lists object keys and
 * parses them into backup chains, streams uploads as multipart uploads, and opens or deletes
 * objects. Every request goes through s3_client_, which is built once from the config. An upload
 * is a pipe: writes pass a source rate limit, zstd and a storage rate limit into the write end. A
 * thread reads the other end in parts, PUTs each part, completes the upload and posts one result
 * on a queue. Listing follows continuation tokens, and keys named <timestamp>_<name>.<ext> become
 * items grouped so each incremental points to the latest full before it.
 */
#include "pkg/backup/s3.h"

#include <boost/json.hpp>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace backup {

EndpointAliases MakeEndpointAliases(std::string_view domain,
                                    const std::function<std::string(std::string_view code)>& provider) {
  EndpointAliases out;
  if (domain.empty()) return out;
  for (std::string_view code : kAliasCodes)
    if (std::string url = provider(code); !url.empty())
      out.emplace_back(fmt::format("https://{}.{}", code, domain), url);
  return out;
}

namespace {

// Timeout given to each multipart request: create, part, complete and abort.
constexpr auto kRequestBound = std::chrono::minutes(30);
constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

// Builds one request; the timeout defaults to zero, which the listing, get and delete calls use.
S3Call Call(std::string method, std::string key, QueryParams query = {}, std::string_view body = {},
            std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  S3Call c;
  c.method = std::move(method);
  c.key = std::move(key);
  c.query = std::move(query);
  c.body = body;
  c.timeout = timeout;
  return c;
}

// Keys match without regard to case, unknown keys are ignored, and a null value leaves its field
// empty; any other non-string value fails. For {"Endpoint":"e","REGION":null}, Endpoint becomes
// "e" and Region stays empty until NewClient sets its default.
base::Result<S3Config> DecodeConfig(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return base::Fail("{}", ec.message());
  if (!v.is_object()) return base::Fail("config is not a JSON object");
  S3Config c;
  std::pair<std::string_view, std::string*> fields[] = {{"endpoint", &c.Endpoint},
                                                         {"accesskey", &c.AccessKey},
                                                         {"secretkey", &c.SecretKey},
                                                         {"bucket", &c.Bucket},
                                                         {"region", &c.Region}};
  for (const auto& [k, val] : v.as_object()) {
    std::string key = base::ToLower(k);
    for (auto& [name, field] : fields) {
      if (key != name || val.is_null()) continue;
      if (!val.is_string()) return base::Fail("value of {:?} is not a string", std::string_view(k));
      *field = std::string(val.as_string());
    }
  }
  return c;
}

// Escapes the characters that matter in element text; an ETag's own quotes become &quot;, so "abc"
// is sent as &quot;abc&quot;.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// localtime_r fills a local tm without shared static state; strftime returns 0 when the text
// doesn't fit in 64 bytes, which gives an empty string.
std::string LocalTime(std::chrono::sys_seconds t, const char* fmt) {
  std::time_t tt = t.time_since_epoch().count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

// Parses one ListObjectsV2 answer; each Contents gives a key and a size that must be a
// non-negative integer. A truncated page must carry a token, or else ListObjects would keep asking
// for the first page again.
base::Result<ListPage> ParseListPage(std::string_view xml) {
  pugi::xml_document doc;
  if (auto r = doc.load_buffer(xml.data(), xml.size()); !r) return base::Fail("listing answer: {}", r.description());
  auto root = doc.child("ListBucketResult");
  if (!root) return base::Fail("listing answer without ListBucketResult");
  ListPage page;
  for (auto c : root.children("Contents")) {
    S3Object o;
    o.Key = c.child_value("Key");
    auto size = base::ParseInt(c.child_value("Size"));
    if (!size || *size < 0) return base::Fail("listing answer: bad size of {:?}", o.Key);
    o.Size = *size;
    page.objects.push_back(std::move(o));
  }
  // Only the exact text "true" counts as truncated; a missing element reads as false.
  page.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  page.next_token = root.child_value("NextContinuationToken");
  if (page.truncated && page.next_token.empty()) return base::Fail("truncated listing without a continuation token");
  return page;
}

// For key "/vm1_os/200_snap1.zst": FileBase is "200_snap1.zst", FileBaseNoExt is "200_snap1" (only
// the last dot is cut), Timestamp is 200 and SnapName is "snap1". A key whose text before the
// first underscore isn't a number fails.
base::Result<BackupListItem> ParseBackupInfo(const S3Object& obj) {
  BackupListItem it;
  it.FilePathFull = obj.Key;
  auto slash = obj.Key.rfind('/');
  it.FileBase = slash == std::string::npos ? obj.Key : obj.Key.substr(slash + 1);
  auto dot = it.FileBase.rfind('.');
  it.FileBaseNoExt = dot == std::string::npos ? it.FileBase : it.FileBase.substr(0, dot);

  auto parts = base::Split(it.FileBaseNoExt, "_");
  auto ts = base::ParseInt(parts[0]);
  if (!ts) return base::Fail("failed to parse timestamp: invalid number {:?}", parts[0]);
  it.Timestamp = *ts;
  it.Time = std::chrono::sys_seconds(std::chrono::seconds(*ts));
  if (parts.size() > 1) it.SnapName = parts[1];
  // Size is kept in GiB as a double; ListAllBackups multiplies it back to bytes.
  it.Size = double(obj.Size) / kBytesPerGiB;

  auto id = ParseSnapshotID(it.FileBaseNoExt);
  if (!id) return base::Fail("error parsing snapshot ID: {}", id.error().message());
  it.SnapNum = id->number;
  it.SnapNameNoID = id->stem;
  return it;
}

// The endpoint is built from config_ and opts_, not from cfg and opts, which have already been
// moved from; this works only while both members are declared before s3_client_.
Client::Client(S3Config cfg, ClientOptions opts)
    : config_(std::move(cfg)),
      opts_(std::move(opts)),
      s3_client_(S3Endpoint{config_.Endpoint, config_.Bucket, config_.Region, config_.AccessKey, config_.SecretKey},
                 opts_.retry) {}

base::Result<std::unique_ptr<Client>> Client::NewClient(const std::string& path, ClientOptions opts) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail("error reading config file: {}", text.error().message());
  // The file holds the bucket's secret key and is written by hand: one left
  // readable by other accounts of the node is closed before it is used.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    if (::chmod(path.c_str(), 0600) == 0)
      base::Logf("Warning: {} was readable by other accounts; its mode is now 0600", path);
    else
      base::Logf("Warning: {} is readable by other accounts and its mode could not be changed", path);
  }
  auto cfg = DecodeConfig(*text);
  if (!cfg) return base::Fail("error parsing config: {}", cfg.error().message());
  if (cfg->Endpoint.empty()) return base::Fail("s3 configuration missing endpoint");
  // An endpoint equal to an alias is replaced by its provider URL; the comparison is exact, so a
  // trailing slash or a change of case doesn't match.
  for (const auto& [alias, provider] : opts.aliases)
    if (cfg->Endpoint == alias) cfg->Endpoint = provider;
  // "garage" is the region used when the config gives none or null.
  if (cfg->Region.empty()) cfg->Region = "garage";
  return std::unique_ptr<Client>(new Client(std::move(*cfg), std::move(opts)));
}

void Client::Print(std::string_view text) const {
  if (opts_.print)
    opts_.print(text);
  else
    WriteStdout(text);
}

// A still-open pipe is closed with an error so the uploader's pending read ends and it takes its
// failure path; the join then waits for that thread to finish.
Upload::~Upload() {
  if (pipe_) pipe_->CloseWithError(base::Error("upload abandoned"));
  if (uploader_.joinable()) uploader_.join();
}

base::Result<std::unique_ptr<Upload>> Client::OpenS3Writer(const std::string& key) {
  // POST ?uploads starts a multipart upload; the UploadId in its answer names every later part,
  // the completion and the abort.
  S3Call create = Call("POST", key, {{"uploads", ""}}, {}, kRequestBound);
  auto answer = s3_client_.Do(create);
  if (!answer) return base::Fail("CreateMultipartUpload: {}", answer.error().message());
  pugi::xml_document doc;
  doc.load_buffer(answer->body.data(), answer->body.size());
  std::string upload_id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  // An answer body that doesn't parse also leaves no UploadId and fails here.
  if (upload_id.empty()) return base::Fail("CreateMultipartUpload: answer without an upload ID");
  base::Logf("[S3] started multipart upload: {}", upload_id);

  std::unique_ptr<Upload> up(new Upload);
  auto [wr, rd] = Pipe::Make();
  up->pipe_ = wr;
  const auto& o = opts_.upload;
  // Writes enter top_, limited to source_rate on raw bytes, pass zstd level 3, then storage_rate
  // on compressed bytes, and land in the pipe's write end.
  up->storage_limit_ = std::make_unique<RateLimitedWriter>(*wr, o.storage_rate, o.pacer);
  up->compressor_ = std::make_unique<ZstdWriter>(*up->storage_limit_, 3);
  up->top_ = std::make_unique<RateLimitedWriter>(*up->compressor_, o.source_rate, o.pacer);
  // Room for one result; the uploader sends exactly one on each path, then closes the queue.
  up->results_ = std::make_shared<base::Queue<UploadResult>>(1);
  // The thread holds this, so the Client must outlive the Upload, whose destructor joins the
  // thread.
  up->uploader_ = std::thread(&Client::Uploader, this, rd, key, upload_id, up->results_);
  return up;
}

// Fills a part_size buffer from the pipe and PUTs each full buffer, and a shorter last one, with
// the next part number. With 2.5 parts of data, parts 1 and 2 are full, part 3 holds half, and the
// zero-byte read ends the loop. With exactly 2 parts of data, the third pass reads nothing and
// sends no part.
void Client::Uploader(std::shared_ptr<Pipe::ReadEnd> rd, std::string key, std::string upload_id,
                      std::shared_ptr<base::Queue<UploadResult>> results) {
  const size_t part_size = opts_.upload.part_size;
  auto buf = std::make_unique<char[]>(part_size);
  // Counts bytes read from the pipe, which carries compressor output, so this is the compressed
  // size.
  int64_t total = 0;
  int part = 1;
  std::vector<std::pair<std::string, int>> etags;

  // Posts the single result, closes the queue, and closes the read end so later writes to the pipe
  // get an error.
  auto finish = [&](UploadResult r) {
    results->Send(std::move(r));
    results->Close();
    rd->CloseWithError(base::Error("write on closed pipe"));
  };
  // Aborts the multipart upload without checking whether the abort worked, passes err to the
  // writers through the read end, then posts err as the result.
  auto fail = [&](const base::Error& err) {
    S3Call abort = Call("DELETE", key, {{"uploadId", upload_id}}, {}, kRequestBound);
    (void)s3_client_.Do(abort);
    rd->CloseWithError(err);
    base::Logf("[S3] Upload failed: {}", err.message());
    finish({total, base::Fail(err)});
  };

  for (;;) {
    size_t got = 0;
    bool ended = false;
    while (got < part_size) {
      auto n = rd->Read(buf.get() + got, part_size - got);
      if (!n) {
        // Bytes of a part cut short by a read error still count toward the reported total.
        total += int64_t(got);
        return fail(n.error());
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      got += *n;
    }
    if (got > 0) {
      total += int64_t(got);
      S3Call put = Call("PUT", key, {{"partNumber", std::to_string(part)}, {"uploadId", upload_id}},
                        std::string_view(buf.get(), got), kRequestBound);
      auto answer = s3_client_.Do(put);
      if (!answer) return fail(answer.error());
      // An empty or "" ETag can't be named in the completion, so that part fails the upload.
      if (answer->etag.empty() || answer->etag == "\"\"")
        return fail(base::Errorf("part {} returned invalid ETag", part));
      // Parts are recorded in ascending number order, the order in which the completion lists
      // them.
      etags.emplace_back(answer->etag, part);
      ++part;
    }
    if (ended) break;
  }

  Print(fmt::format("[S3] completing multipart upload ID {}\n", upload_id));
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& [etag, n] : etags)
    xml += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", XmlEscape(etag), n);
  xml += "</CompleteMultipartUpload>";
  S3Call complete = Call("POST", key, {{"uploadId", upload_id}}, xml, kRequestBound);
  base::Status st;
  auto answer = s3_client_.Do(complete);
  if (!answer) {
    st = base::Fail(answer.error());
  } else {
    // The storage may refuse a completion inside a success status.
    pugi::xml_document doc;
    doc.load_buffer(answer->body.data(), answer->body.size());
    if (auto e = doc.child("Error"))
      st = base::Fail("{}: {}", e.child_value("Code"), e.child_value("Message"));
  }
  // A failed completion is logged, the summary is still printed, and the error becomes the result.
  if (!st) base::Logf("[S3] Failed to CompleteMultipartUpload: {}", st.error().message());
  Print(fmt::format("Uploaded {} parts, totalling {} bytes ({:.2f} GB)\n", etags.size(), total,
                    double(total) / kBytesPerGiB));
  finish({total, std::move(st)});
}

// Asks ListObjectsV2 for up to 1000 keys per page, passing each page's token to the next request,
// and returns all keys in page order; any failed page fails the whole listing.
base::Result<std::vector<S3Object>> Client::ListObjects(const std::string& prefix) {
  std::vector<S3Object> all;
  std::string token;
  for (;;) {
    S3Call list = Call("GET", "", {{"list-type", "2"}, {"max-keys", "1000"}});
    if (!prefix.empty()) list.query.emplace_back("prefix", prefix);
    if (!token.empty()) list.query.emplace_back("continuation-token", token);
    auto answer = s3_client_.Do(list);
    if (!answer) return base::Fail("failed to list objects from S3: {}", answer.error().message());
    auto page = ParseListPage(answer->body);
    if (!page) return base::Fail("failed to list objects from S3: {}", page.error().message());
    for (auto& o : page->objects) all.push_back(std::move(o));
    if (!page->truncated) return all;
    token = page->next_token;
  }
}

// Lists keys under /<lv>/; when keys share a timestamp only the last one listed is kept, and keys
// that don't parse are printed and skipped. Walking in ascending timestamp order, each full starts
// a chain and each later item points to the latest full before it; items older than every full are
// dropped. With 100_full, 200_snap1, 300_snap2 and 400_full, items 200 and 300 point to 100.
base::Result<std::vector<BackupListItem>> Client::ParseS3Backups(const std::string& lv) {
  auto objects = ListObjects("/" + lv + "/");
  if (!objects) return std::unexpected(objects.error());
  std::map<int64_t, BackupListItem> by_time;
  for (const auto& o : *objects) {
    auto it = ParseBackupInfo(o);
    if (!it) {
      Print(fmt::format("parseBackupInfo: {}\n", it.error().message()));
      continue;
    }
    by_time[it->Timestamp] = std::move(*it);
  }
  std::vector<BackupListItem> chain;
  std::shared_ptr<const BackupListItem> full;
  for (auto& [ts, it] : by_time) {
    if (it.SnapName == "full") {
      // The copy for FullParent is made before the item is moved into chain, since the move would
      // leave it empty.
      full = std::make_shared<const BackupListItem>(it);
      chain.push_back(std::move(it));
    } else if (full) {
      it.FullParent = full;
      chain.push_back(std::move(it));
    } else {
      Print(fmt::format("(debug) removed {} because no full parent found\n", it.FilePathFull));
    }
  }
  return chain;
}

// Lists the whole bucket without building chains or parents; keys that don't parse are dropped
// silently, and the stable sort keeps listing order among equal timestamps.
base::Result<std::vector<BackupListItem>> Client::ParseS3BackupsAll() {
  auto objects = ListObjects("");
  if (!objects) return std::unexpected(objects.error());
  std::vector<BackupListItem> items;
  for (const auto& o : *objects)
    if (auto it = ParseBackupInfo(o)) items.push_back(std::move(*it));
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.Timestamp < b.Timestamp; });
  return items;
}

// The chain is in ascending order, so the last full seen is the newest; 0 means there is no full.
base::Result<int64_t> Client::GetLastFullBackupTimestamp(const std::string& lv) {
  auto chain = ParseS3Backups(lv);
  if (!chain) return std::unexpected(chain.error());
  int64_t last = 0;
  for (const auto& it : *chain)
    if (it.SnapName == "full") last = it.Timestamp;
  return last;
}

base::Status Client::ListBackups(const std::string& lv) {
  auto chain = ParseS3Backups(lv);
  if (!chain) return std::unexpected(chain.error());
  if (chain->empty()) {
    Print(fmt::format("No backups found for {}\n", lv));
    return base::Ok();
  }
  std::string out = "Date       | Time     | Backup Type   | Size     | Filename\n";
  for (const auto& it : *chain) {
    // LocalTime fills both the date and time columns; sizes are shown in GiB to three decimals.
    out += fmt::format("{} | {} | {:.3f} GB | {}\n", LocalTime(it.Time, "%Y-%m-%d | %H:%M:%S"),
                       it.SnapName == "full" ? "⬤ Full Disk  " : "↪ incremental", it.Size, it.FilePathFull);
  }
  Print(out);
  return base::Ok();
}

base::Result<std::vector<BackupResult>> Client::ListAllBackups() {
  auto items = ParseS3BackupsAll();
  if (!items) return std::unexpected(items.error());
  std::vector<BackupResult> out;
  // Keys that split into fewer than two fields on "/" are skipped; the second field is taken as
  // the LV name.
  for (const auto& it : *items) {
    auto parts = base::Split(it.FilePathFull, "/");
    if (parts.size() < 2) continue;
    BackupResult r;
    r.LV = parts[1];
    r.S3Key = it.FilePathFull;
    r.Type = it.SnapName;
    // Converts GiB back to bytes, truncating toward zero.
    r.Size = int64_t(it.Size * kBytesPerGiB);
    r.Timestamp = it.Timestamp;
    out.push_back(std::move(r));
  }
  return out;
}

// Returns a stream of the object's body, the source that RestoreFullFrom and RestoreDataFrom read
// from.
base::Result<std::unique_ptr<Reader>> Client::GetObject(const std::string& key) {
  auto r = s3_client_.Open(Call("GET", key));
  if (!r) return base::Fail("failed to get {} from S3: {}", key, r.error().message());
  return r;
}

base::Status Client::DeleteObject(const std::string& key) {
  auto r = s3_client_.Do(Call("DELETE", key));
  if (!r) return base::Fail("failed to delete {} from S3: {}", key, r.error().message());
  base::Logf("[S3] Deleted object: {}", key);
  return base::Ok();
}

}  // namespace backup
