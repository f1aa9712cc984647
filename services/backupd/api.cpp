/*
 * Answers the backup service's HTTP API: Serve checks the request's server and token headers and
 * then Dispatch matches the request against a fixed route table. Matching splits the target's path
 * into segments, compares them with each route's pattern and passes "{x}" segments to the handler
 * as Params in pattern order. Handlers read bodies through ReadBody/ReadJSON, call the block
 * store, the manifest store or the operations, and answer with JsonWriter output or a bare status.
 * A HEAD request with no HEAD route runs the GET handler through NoBody, and the restore route
 * streams its large body through BigWrites.
 */
#include "services/backupd/api.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "pkg/base/log.h"
#include "services/backupd/block_format.h"
#include "services/backupd/json.h"
#include "services/backupd/operations.h"

namespace backupd {
namespace {

namespace json = boost::json;

using Params = std::vector<std::string>;  // the path's parameters in pattern order

// HEAD answers of GET routes carry the headers but no body.
class NoBody : public ApiResponse {
 public:
  // Wraps the real response, passing headers and status through so a GET handler's Content-Length
  // and Content-Type reach a HEAD client.
  explicit NoBody(ApiResponse& w) : w_(w) {}
  void SetHeader(std::string_view n, std::string_view v) override { w_.SetHeader(n, v); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  // Drops the body and reports success, so the handler runs exactly as it would for GET.
  base::Status Write(std::string_view) override { return base::Ok(); }

 private:
  ApiResponse& w_;
};

// Gathers a long answer into large pieces, each sent while the next is
// gathered: a restore written block by block would pay a hand-off to the
// connection's I/O thread thousands of times, and waiting for each piece
// to go out would leave the readers and the link idle in turn.
class BigWrites {
 public:
  static constexpr size_t kSize = 1 << 20;
  explicit BigWrites(ApiResponse& w) : w_(w) { buf_.reserve(kSize); }
  // Example: with 900 KiB buffered, a 200 KiB piece first sends the 900 KiB, then starts the
  // buffer anew with the 200 KiB.
  base::Status Write(std::string_view d) {
    if (buf_.size() + d.size() > kSize)
      if (auto st = Flush(); !st) return st;
    // A piece of 1 MiB or more bypasses the buffer and is sent as a copy of its own, after
    // anything buffered before it.
    if (d.size() >= kSize) return w_.WriteAhead(std::string(d));
    buf_.append(d);
    return base::Ok();
  }
  base::Status Flush() {
    if (buf_.empty()) return base::Ok();
    // std::exchange hands the gathered bytes to WriteAhead and leaves buf_ empty, and the reserve
    // restores room for the next 1 MiB.
    auto st = w_.WriteAhead(std::exchange(buf_, {}));
    buf_.reserve(kSize);
    return st;
  }

 private:
  ApiResponse& w_;
  std::string buf_;
};

// Writes the header, the status and the JSON plus a newline; the write's result is ignored, since
// the status is already sent.
void WriteJSON(ApiResponse& w, int status, const JsonWriter& value) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(value.str() + "\n");
}

// Errors are answered as the object {"error": text} with the given status.
void WriteError(ApiResponse& w, int status, std::string_view text) {
  JsonWriter j;
  j.BeginObject();
  j.Key("error");
  j.String(text);
  j.EndObject();
  WriteJSON(w, status, j);
}

void WriteStatus(ApiResponse& w, int status) { w.WriteHeader(status); }

// Reads until the body ends (a read of 0) or holds limit bytes, growing by at least a block each
// time and then by the body's own size, so an unbounded read doubles: K, 2K, 4K and so on for
// block size K.
base::Result<std::string> ReadBody(const ApiRequest& r, size_t limit) {
  std::string body;
  // Reads land in the body itself, a whole block's worth at a time: each one
  // is a round trip to the connection's thread.
  while (body.size() < limit) {
    size_t old = body.size(), want = std::min(limit - old, std::max(kMaxBlockSize, old));
    base::Result<size_t> n = 0;
    // The buffer grows by want first; the callback then keeps only the bytes actually read, so a
    // short read or a failure (counted as 0) leaves no unread slack in body.
    body.resize_and_overwrite(old + want, [&](char* p, size_t) {
      n = r.read_body(p + old, want);
      return old + (n ? *n : 0);
    });
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
  }
  return body;
}

// The body's first JSON value; every JSON route reads its record from one.
base::Result<json::value> ReadJSON(const ApiRequest& r) {
  auto body = ReadBody(r, SIZE_MAX);
  if (!body) return std::unexpected(body.error());
  return ParseFirstValue(*body);
}

// A JSON object or null (a null record leaves every field unset).
const json::object* AsRecord(const json::value& v, bool& ok) {
  ok = v.is_object() || v.is_null();
  return v.is_object() ? &v.get_object() : nullptr;
}

// A missing or null field leaves out unchanged and counts as valid; otherwise out is replaced, and
// the first non-string element makes the list invalid.
bool ReadStringList(const json::value* v, std::vector<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  out.clear();
  for (const json::value& e : v->get_array()) {
    out.emplace_back();
    if (!ReadString(&e, out.back())) return false;
  }
  return true;
}

void WriteUintList(JsonWriter& j, const std::vector<uint64_t>& list) {
  j.BeginArray();
  for (uint64_t v : list) j.Uint(v);
  j.EndArray();
}

void WriteIDList(JsonWriter& j, const std::vector<BlockID>& list) {
  j.BeginArray();
  for (const BlockID& id : list) j.String(id.String());
  j.EndArray();
}

// A store failure: names the caller got wrong are 400, the rest 500.
void WriteStoreError(ApiResponse& w, const base::Error& e) {
  WriteError(w, base::Is(e, ErrInvalidName) ? 400 : 500, e.message());
}

}  // namespace

// handle is a plain function pointer, so each route's handler is a lambda without captures and
// reaches the Api through its first argument.
struct Api::Route {
  std::string method;
  std::vector<std::string> pattern;  // "{x}" segments are parameters
  void (*handle)(Api&, const ApiRequest&, ApiResponse&, const Params&);
};

namespace {

// Parameters that must be plain names, by their pattern names.
bool CheckNames(ApiResponse& w, const std::vector<std::pair<std::string_view, const std::string*>>& names) {
  for (auto& [what, value] : names)
    if (auto st = CheckName(what, *value); !st) {
      WriteError(w, 400, st.error().message());
      return false;
    }
  return true;
}

}  // namespace

// Authentication comes before routing: a rejected request gets a 401 whatever path or method it
// names.
void Api::Serve(const ApiRequest& r, ApiResponse& w) {
  auto id = auth_.ValidateRequest(r.header(kServerHeader), r.header(kTokenHeader));
  if (!id) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(401);
    (void)w.Write(AuthFailureBody(id.error()));
    return;
  }
  Dispatch(r, w);
}

void Api::Dispatch(const ApiRequest& r, ApiResponse& w) {
  // Built once on first use; the pattern lengths and literals here are all that Dispatch matches
  // against.
  static const std::vector<Route> kRoutes = {
      {"PUT",
       {"v1", "blocks", "{id}"},
       [](Api& a, const ApiRequest& r, ApiResponse& w, const Params& p) {
         // p[0] is the "{id}" segment; Params hold parameters only, in pattern order.
         auto id = ParseBlockID(p[0]);
         if (!id) return WriteError(w, 400, "invalid block ID");
         auto body = ReadBody(r, kMaxBlockSize);
         if (!body) return WriteError(w, 400, "failed to read request body");
         auto up = a.blocks_.Upload(*id, *body);
         if (!up) return WriteError(w, 500, up.error().message());
         w.SetHeader("X-Block-Compressed-Size", std::to_string(up->size));
         // 201 when this upload stored the block, 200 when the store reports it as not stored.
         WriteStatus(w, up->stored ? 201 : 200);
       }},
      {"HEAD",
       {"v1", "blocks", "{id}"},
       [](Api& a, const ApiRequest&, ApiResponse& w, const Params& p) {
         auto id = ParseBlockID(p[0]);
         if (!id) return WriteStatus(w, 400);
         int64_t size = a.blocks_.GetSize(*id);
         if (size < 0) return WriteStatus(w, 404);
         // A client asking is about to reference it: keep it from the next collection.
         a.blocks_.Touch(*id);
         w.SetHeader("X-Block-Compressed-Size", std::to_string(size));
         WriteStatus(w, 200);
       }},
      {"GET",
       {"v1", "blocks", "{id}"},
       [](Api& a, const ApiRequest& r, ApiResponse& w, const Params& p) {
         auto id = ParseBlockID(p[0]);
         if (!id) return WriteError(w, 400, "invalid block ID");
         // Any Accept-Encoding that contains "zstd" gets the stored compressed bytes with
         // Content-Encoding: zstd, otherwise the decompressed block.
         bool raw = r.header("Accept-Encoding").find("zstd") != std::string::npos;
         auto data = raw ? a.blocks_.DownloadCompressed(*id) : a.blocks_.Download(*id);
         if (!data) {
           if (base::Is(data.error(), ErrBlockNotFound)) return WriteStatus(w, 404);
           return WriteError(w, 500, data.error().message());
         }
         w.SetHeader("Content-Type", "application/octet-stream");
         if (raw) w.SetHeader("Content-Encoding", "zstd");
         w.SetHeader("Content-Length", std::to_string(data->size()));
         w.WriteHeader(200);
         (void)w.Write(*data);
       }},
      {"POST",
       {"v1", "blocks", "check"},
       [](Api& a, const ApiRequest& r, ApiResponse& w, const Params&) {
         auto v = ReadJSON(r);
         bool ok = bool(v);
         std::vector<std::string> texts;
         if (ok)
           if (const json::object* o = AsRecord(*v, ok)) ok = ReadStringList(Field(*o, "block_ids"), texts);
         if (!ok) return WriteError(w, 400, "invalid request body");
         std::vector<BlockID> ids;
         // Texts that do not parse as block IDs are left out, so they appear in neither existing
         // nor missing.
         for (const std::string& t : texts)
           if (auto id = ParseBlockID(t)) ids.push_back(*id);
         auto result = a.blocks_.BatchCheck(ids);
         JsonWriter j;
         j.BeginObject();
         j.Key("existing");
         WriteIDList(j, result.existing);
         j.Key("missing");
         WriteIDList(j, result.missing);
         j.EndObject();
         WriteJSON(w, 200, j);
       }},
      {"PUT",
       {"v1", "manifests", "{vm}", "{name}"},
       [](Api& a, const ApiRequest& r, ApiResponse& w, const Params& p) {
         if (!CheckNames(w, {{"vm", &p[0]}, {"name", &p[1]}})) return;
         auto v = ReadJSON(r);
         // A body that fails to read or parse is turned into a failed manifest, so every bad body
         // gets the same 400.
         base::Result<Manifest> m = v ? DecodeManifest(*v) : base::Fail("unreadable");
         if (!m) return WriteError(w, 400, "invalid manifest JSON");
         if (auto st = a.manifests_.SaveAs(p[0], p[1], *m); !st) return WriteStoreError(w, st.error());
         WriteStatus(w, 201);
       }},
      {"GET",
       {"v1", "manifests", "{vm}", "{name}"},
       [](Api& a, const ApiRequest&, ApiResponse& w, const Params& p) {
         if (!CheckNames(w, {{"vm", &p[0]}, {"name", &p[1]}})) return;
         auto m = a.manifests_.Load(p[0], p[1]);
         if (!m) {
           if (base::Is(m.error(), ErrManifestNotFound)) return WriteStatus(w, 404);
           return WriteStoreError(w, m.error());
         }
         JsonWriter j;
         if (auto st = WriteManifest(j, *m); !st) return WriteError(w, 500, st.error().message());
         WriteJSON(w, 200, j);
       }},
      {"GET",
       {"v1", "manifests", "{vm}"},
       [](Api& a, const ApiRequest&, ApiResponse& w, const Params& p) {
         if (!CheckNames(w, {{"vm", &p[0]}})) return;
         auto list = a.manifests_.List(p[0]);
         if (!list) return WriteStoreError(w, list.error());
         JsonWriter j;
         j.BeginObject();
         j.Key("manifests");
         // A null list from the store is answered as "manifests": null rather than an empty array.
         if (!*list) {
           j.Null();
         } else {
           j.BeginArray();
           for (const ManifestInfo& info : **list)
             if (auto st = WriteManifestInfo(j, info); !st) return WriteError(w, 500, st.error().message());
           j.EndArray();
         }
         j.EndObject();
         WriteJSON(w, 200, j);
       }},
      {"DELETE",
       {"v1", "manifests", "{vm}", "{name}"},
       [](Api& a, const ApiRequest&, ApiResponse& w, const Params& p) {
         if (!CheckNames(w, {{"vm", &p[0]}, {"name", &p[1]}})) return;
         if (auto st = a.manifests_.Delete(p[0], p[1]); !st) return WriteStoreError(w, st.error());
         WriteStatus(w, 204);
       }},
      {"GET",
       {"v1", "restore", "{vm}", "{manifest}"},
       [](Api& a, const ApiRequest& r, ApiResponse& w, const Params& p) {
         if (!CheckNames(w, {{"vm", &p[0]}, {"manifest", &p[1]}})) return;
         std::string format;
         // The format query parameter is optional; a target that does not parse leaves it empty,
         // which means a full restore stream.
         if (auto u = boost::urls::parse_origin_form(r.target); u) {
           auto it = u->params().find("format");
           if (it != u->params().end()) format = (*it).value;
         }
         // The names were checked above; a bad parent link is damage in the store.
         auto chain = a.manifests_.GetRestoreChain(p[0], p[1]);
         if (!chain) return WriteError(w, 500, chain.error().message());
         Manifest merged = MergeManifestChain(*chain, ManifestTime::Now());
         if (format == "manifest-only") {
           JsonWriter j;
           if (auto st = WriteManifest(j, merged); !st) return WriteError(w, 500, st.error().message());
           return WriteJSON(w, 200, j);
         }
         w.SetHeader("Content-Type", "application/octet-stream");
         // The length is promised from the merged manifest's source size before any block is read.
         w.SetHeader("Content-Length", std::to_string(merged.source_size));
         w.WriteHeader(200);
         // A failure is logged by the stream; the client sees a short body
         // holding everything before the failed block.
         BigWrites out(w);
         (void)StreamRestore(a.blocks_, merged, [&](std::string_view d) { return out.Write(d); });
         (void)out.Flush();
       }},
      {"POST",
       {"v1", "verify", "{vm}"},
       [](Api& a, const ApiRequest& r, ApiResponse& w, const Params& p) {
         if (!CheckNames(w, {{"vm", &p[0]}})) return;
         auto v = ReadJSON(r);
         bool ok = bool(v);
         std::vector<VerifyBlock> blocks;
         if (ok)
           if (const json::object* o = AsRecord(*v, ok))
             if (const json::value* list = Field(*o, "blocks"); ok && list && !list->is_null()) {
               ok = list->is_array();
               for (size_t i = 0; ok && i < list->get_array().size(); ++i) {
                 const json::value& e = list->get_array()[i];
                 VerifyBlock b;
                 // A null entry is accepted and adds a VerifyBlock with default offset and hash;
                 // any other non-object entry ends the loop with ok false.
                 const json::object* eo = AsRecord(e, ok);
                 if (ok && eo) ok = ReadUint(Field(*eo, "offset"), b.offset) && ReadString(Field(*eo, "hash"), b.hash);
                 blocks.push_back(std::move(b));
               }
             }
         if (!ok) return WriteError(w, 400, "invalid request body");
         auto result = Verify(a.manifests_, p[0], blocks);
         // Every failure of Verify is answered as 404.
         if (!result) return WriteError(w, 404, "no backup found for VM");
         JsonWriter j;
         j.BeginObject();
         j.Key("matching");
         WriteUintList(j, result->matching);
         j.Key("mismatched");
         WriteUintList(j, result->mismatched);
         j.Key("missing");
         WriteUintList(j, result->missing);
         j.EndObject();
         WriteJSON(w, 200, j);
       }},
      {"POST",
       {"v1", "merge", "{vm}"},
       [](Api& a, const ApiRequest& r, ApiResponse& w, const Params& p) {
         if (!CheckNames(w, {{"vm", &p[0]}})) return;
         auto v = ReadJSON(r);
         bool ok = bool(v);
         MergeRequest req;
         if (ok)
           if (const json::object* o = AsRecord(*v, ok))
             ok = ReadStringList(Field(*o, "manifests"), req.manifests) &&
                  ReadString(Field(*o, "output_name"), req.output_name) &&
                  ReadBool(Field(*o, "delete_source"), req.delete_source);
         if (!ok) return WriteError(w, 400, "invalid request body");
         auto result = Merge(a.manifests_, p[0], req, ManifestTime::Now());
         if (!result) {
           const base::Error& e = result.error();
           // Caller mistakes are 400, a named source that is absent is 404, anything else 500.
           if (base::Is(e, ErrNeedTwoManifests) || base::Is(e, ErrInvalidName)) return WriteError(w, 400, e.message());
           if (base::Is(e, ErrMergeSourceMissing)) return WriteError(w, 404, e.message());
           return WriteError(w, 500, e.message());
         }
         JsonWriter j;
         j.BeginObject();
         j.Key("manifest");
         j.String(result->manifest);
         j.Key("blocks_merged");
         j.Uint(result->blocks_merged);
         j.Key("blocks_deduplicated");
         j.Int(0);
         j.Key("size_saved");
         j.Int(0);
         j.EndObject();
         WriteJSON(w, 200, j);
       }},
      {"POST",
       {"v1", "gc"},
       [](Api& a, const ApiRequest& r, ApiResponse& w, const Params&) {
         auto v = ReadJSON(r);
         bool ok = bool(v);
         bool dry_run = false;
         if (ok)
           if (const json::object* o = AsRecord(*v, ok)) ok = ReadBool(Field(*o, "dry_run"), dry_run);
         if (!ok) return WriteError(w, 400, "invalid request body");
         // Blocks younger than the configured grace period, counted back from the options' clock,
         // are left to the operation to spare.
         auto result = CollectGarbage(a.blocks_, a.manifests_, dry_run, a.opts_.gc_grace_seconds, a.opts_.now());
         if (!result) return WriteError(w, 500, result.error().message());
         JsonWriter j;
         j.BeginObject();
         j.Key("orphaned_blocks");
         j.Int(result->orphaned_blocks);
         j.Key("bytes_reclaimable");
         j.Int(result->bytes_reclaimable);
         // blocks_deleted and bytes_freed appear only when nonzero.
         if (result->blocks_deleted != 0) {
           j.Key("blocks_deleted");
           j.Int(result->blocks_deleted);
         }
         if (result->bytes_freed != 0) {
           j.Key("bytes_freed");
           j.Int(result->bytes_freed);
         }
         j.EndObject();
         WriteJSON(w, 200, j);
       }},
      {"GET",
       {"v1", "stats"},
       [](Api& a, const ApiRequest&, ApiResponse& w, const Params&) {
         auto stats = a.blocks_.GetStats();
         if (!stats) return WriteError(w, 500, stats.error().message());
         auto vms = a.manifests_.ListVMs();
         if (!vms) return WriteError(w, 500, vms.error().message());
         JsonWriter j;
         j.BeginObject();
         j.Key("blocks");
         j.BeginObject();
         j.Key("total_blocks");
         j.Int(stats->total_blocks);
         j.Key("total_bytes");
         j.Int(stats->total_bytes);
         j.Key("total_bytes_on_disk");
         j.Int(stats->total_bytes_on_disk);
         j.EndObject();
         j.Key("vm_count");
         j.Uint(vms->size());
         j.EndObject();
         WriteJSON(w, 200, j);
       }},
      {"GET",
       {"health"},
       [](Api&, const ApiRequest&, ApiResponse& w, const Params&) {
         JsonWriter j;
         j.BeginObject();
         j.Key("status");
         j.String("ok");
         j.EndObject();
         WriteJSON(w, 200, j);
       }},
  };

  // A target that is not origin form, such as a full URL, gets a plain-text 400 before any route
  // is tried.
  auto url = boost::urls::parse_origin_form(r.target);
  if (!url) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    (void)w.Write("400 Bad Request\n");
    return;
  }
  std::vector<std::string> segments;
  for (auto s : url->segments()) segments.push_back(s);
  // A path that is not absolute keeps no segments, and since every pattern has at least one
  // segment it ends as 404.
  if (!url->is_path_absolute()) segments.clear();

  // Matches each pattern; a literal segment beats a parameter.
  const Route* best = nullptr;
  int best_literals = -1;
  Params best_params;
  std::set<std::string> allowed;
  for (const Route& route : kRoutes) {
    // Only patterns with as many segments as the path can match; "/v1/blocks/x/y" is tried against
    // no block route.
    if (route.pattern.size() != segments.size()) continue;
    Params params;
    int literals = 0;
    bool match = true;
    for (size_t i = 0; match && i < segments.size(); ++i) {
      const std::string& p = route.pattern[i];
      if (p.front() == '{') {
        // A parameter matches any segment but an empty one, so "/v1/blocks/" gets no block ID.
        match = !segments[i].empty();
        params.push_back(segments[i]);
      } else {
        match = p == segments[i];
        ++literals;
      }
    }
    if (!match) continue;
    // Every route whose path matches adds its method, and GET adds HEAD, so a 405 can list what
    // the path accepts.
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
    bool method_ok = route.method == r.method || (route.method == "GET" && r.method == "HEAD");
    if (!method_ok) continue;
    // An exact method beats GET answering HEAD; then more literals win.
    int score = literals * 2 + (route.method == r.method);
    // Ties keep the earlier route in the table.
    if (score > best_literals) {
      best = &route;
      best_literals = score;
      best_params = std::move(params);
    }
  }
  if (!best) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    if (allowed.empty()) {
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    std::string allow;
    // std::set keeps the methods sorted, so /v1/manifests/a/b with a wrong method gets "Allow:
    // DELETE, GET, HEAD, PUT".
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.SetHeader("Allow", allow);
    w.WriteHeader(405);
    (void)w.Write("Method Not Allowed\n");
    return;
  }
  // Only a HEAD answered by a GET route needs NoBody; a dedicated HEAD route writes no body
  // itself.
  if (r.method == "HEAD" && best->method == "GET") {
    NoBody quiet(w);
    best->handle(*this, r, quiet, best_params);
    return;
  }
  best->handle(*this, r, w, best_params);
}

}  // namespace backupd
