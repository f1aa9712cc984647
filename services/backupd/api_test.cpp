/*
 * Tests the backup server's HTTP API end to end by calling Api::Serve with in-memory requests over
 * real block and manifest stores kept in a temporary directory. Every request goes through
 * ApiTest::Do, which signs it for the registered server unless told not to, feeds the body through
 * a read callback whose largest read can be limited, and captures the answer in a Recorded
 * response. Tests check statuses, headers and exact JSON bodies, and several also look into the
 * stores to confirm what a request changed. The fixture declares the Api last, so it is destroyed
 * before the stores and authenticator it holds references to.
 */
#include "services/backupd/api.h"

#include <cstring>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "services/backupd/block_format.h"
#include "services/backupd/test_util.h"

namespace backupd {
namespace {

using ::testing::HasSubstr;
using testutil::RandomBytes;
using testutil::TempDir;

// In-memory ApiResponse; WriteAhead keeps the base default, so long answers such as restores land
// in body through Write like any other piece.
struct Recorded : ApiResponse {
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
  // A repeated name replaces the earlier value, and lookups must use the exact case the server
  // sets.
  void SetHeader(std::string_view n, std::string_view v) override { headers[std::string(n)] = v; }
  void WriteHeader(int s) override {
    // Only the first status counts, and any later WriteHeader is ignored, as on a real writer once
    // headers have gone out.
    if (!status) status = s;
  }
  base::Status Write(std::string_view d) override {
    // A Write with no status before it fixes 200, following the interface rule that a missing
    // WriteHeader means 200.
    if (!status) status = 200;
    body.append(d);
    return base::Ok();
  }
  // 0 means nothing set a status, which reports as 200, as for a HEAD answer with no body and no
  // WriteHeader.
  int Status() const { return status ? status : 200; }
};

// Token in the form these tests send: the message "ts:id:nonce" (for ts 5, id node.1, nonce 3 that
// is "5:node.1:3"), then a colon and the base64 HMAC-SHA256 of the message under the secret, all
// base64-encoded again.
std::string Sign(const std::string& id, const std::string& secret, int64_t ts, const std::string& nonce) {
  std::string msg = fmt::format("{}:{}:{}", ts, id, nonce);
  return base::Base64Encode(msg + ":" + base::Base64Encode(crypto::HmacSha256(secret, msg)));
}

class ApiTest : public ::testing::Test {
 protected:
  // Both stores share the temporary directory, and dereferencing the results of New assumes both
  // opened. The options give a gc grace of 0 and a clock one second past the current time, so the
  // collection clock is already past the moment any block in a test was written.
  ApiTest() {
    blocks = std::move(*BlockStore::New(dir.Path()));
    manifests = std::move(*ManifestStore::New(dir.Path()));
    auth.RegisterServer("node.1", "secret");
    api = std::make_unique<Api>(*blocks, *manifests, auth, ApiOptions{0, [] { return time(nullptr) + 1; }});
  }

  // With sign false no auth headers are sent at all, which the token check reports as a missing
  // X-Tavrinx-Server header.
  Recorded Do(std::string method, std::string target, std::string body = "",
              std::map<std::string, std::string> headers = {}, bool sign = true) {
    if (sign) {
      headers["X-Tavrinx-Server"] = "node.1";
      // The nonce rises on every call, so no two requests in a test carry the same token.
      headers["X-Tavrinx-Token"] = Sign("node.1", "secret", time(nullptr), std::to_string(++nonce));
    }
    // The callbacks capture headers, body and pos by reference; that holds because Serve returns
    // before Do does.
    size_t pos = 0;
    ApiRequest r{method, target,
                 [&](std::string_view name) {
                   // Header names match case-insensitively, the first match wins, and an absent
                   // field gives the empty string the interface asks for.
                   for (auto& [k, v] : headers)
                     if (base::ToLower(k) == base::ToLower(name)) return v;
                   return std::string();
                 },
                 [&](char* buf, size_t n) -> base::Result<size_t> {
                   // Each read is capped by the request, by what is left and by piece; with piece
                   // 1000 a 131072-byte body comes in 131 reads of 1000, one of 72, then 0 to mark
                   // the end.
                   size_t k = std::min({n, body.size() - pos, piece});
                   std::memcpy(buf, body.data() + pos, k);
                   pos += k;
                   return k;
                 }};
    Recorded w;
    api->Serve(r, w);
    return w;
  }

  // Accepts 201 or 200, so putting content that is already stored does not fail a test.
  std::string PutBlock(const std::string& data) {
    std::string id = HashBlock(data).String();
    auto w = Do("PUT", "/v1/blocks/" + id, data);
    EXPECT_TRUE(w.Status() == 201 || w.Status() == 200) << w.body;
    return id;
  }

  TempDir dir;
  std::unique_ptr<BlockStore> blocks;
  std::unique_ptr<ManifestStore> manifests;
  Authenticator auth;
  std::unique_ptr<Api> api;
  int nonce = 0;
  // SIZE_MAX leaves reads capped only by the caller's buffer and the bytes remaining.
  size_t piece = SIZE_MAX;  // the most one read of a request body answers
};

// The token check runs before routing, so an unknown path answers 401 rather than 404; the error
// text is JSON but is sent as text/plain with nosniff.
TEST_F(ApiTest, EveryRouteIsBehindTheTokenCheck) {
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/health"}, {"GET", "/v1/stats"}, {"POST", "/v1/gc"}, {"GET", "/nowhere"}}) {
    auto w = Do(method, target, "{}", {}, false);
    EXPECT_EQ(w.Status(), 401) << target;
    EXPECT_EQ(w.headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(w.body, "{\"error\": \"authentication failed: missing X-Tavrinx-Server header\"}\n");
  }
  auto ok = Do("GET", "/health");
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.headers["Content-Type"], "application/json");
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
}

// A new block answers 201 with an empty body, the same block again answers 200, and both carry the
// size the store reports. An absent id gives 404, while an id that does not parse gives 400.
TEST_F(ApiTest, BlockUploadTwice) {
  std::string data = RandomBytes(5000, 1);
  std::string id = HashBlock(data).String();
  auto first = Do("PUT", "/v1/blocks/" + id, data);
  EXPECT_EQ(first.Status(), 201);
  EXPECT_EQ(first.body, "");
  std::string size = first.headers["X-Block-Compressed-Size"];
  EXPECT_EQ(size, std::to_string(blocks->GetSize(*ParseBlockID(id))));
  auto second = Do("PUT", "/v1/blocks/" + id, data);
  EXPECT_EQ(second.Status(), 200);
  EXPECT_EQ(second.headers["X-Block-Compressed-Size"], size);
  auto head = Do("HEAD", "/v1/blocks/" + id);
  EXPECT_EQ(head.Status(), 200);
  EXPECT_EQ(head.headers["X-Block-Compressed-Size"], size);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Do("HEAD", "/v1/blocks/" + HashBlock("no").String()).Status(), 404);
  EXPECT_EQ(Do("HEAD", "/v1/blocks/nothex").Status(), 400);
}

// A body one byte over kMaxBlockSize is read only up to the limit, so its hash misses the id: 500
// and nothing stored. The same body under the hash of its first kMaxBlockSize bytes is stored,
// showing the extra byte is never read.
TEST_F(ApiTest, OversizedBodyIsCutAndFailsTheHash) {
  std::string data = RandomBytes(kMaxBlockSize + 1, 2);
  std::string id = HashBlock(data).String();
  auto w = Do("PUT", "/v1/blocks/" + id, data);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_THAT(w.body, HasSubstr("block hash mismatch: expected " + id));
  EXPECT_FALSE(blocks->Exists(*ParseBlockID(id)));
  // The first 131072 bytes under their own id are accepted.
  std::string head = data.substr(0, kMaxBlockSize);
  EXPECT_EQ(Do("PUT", "/v1/blocks/" + HashBlock(head).String(), data).Status(), 201);
}

// When zstd is offered the stored compressed bytes pass through with Content-Encoding zstd; with
// gzip alone the block is sent decompressed.
TEST_F(ApiTest, BlockDownloadEncodings) {
  std::string data = std::string(20000, 'x');
  std::string id = PutBlock(data);
  auto zstd = Do("GET", "/v1/blocks/" + id, "", {{"Accept-Encoding", "gzip, zstd"}});
  EXPECT_EQ(zstd.Status(), 200);
  EXPECT_EQ(zstd.headers["Content-Encoding"], "zstd");
  EXPECT_EQ(zstd.headers["Content-Type"], "application/octet-stream");
  EXPECT_EQ(zstd.body, *blocks->DownloadCompressed(*ParseBlockID(id)));
  auto plain = Do("GET", "/v1/blocks/" + id, "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(plain.Status(), 200);
  EXPECT_EQ(plain.headers.count("Content-Encoding"), 0u);
  EXPECT_TRUE(plain.body == data);
  auto missing = Do("GET", "/v1/blocks/" + HashBlock("none").String());
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(missing.body, "");
  // Under GET, "check" is taken as a block id and rejected, since only POST makes it the batch
  // route.
  auto check = Do("GET", "/v1/blocks/check");
  EXPECT_EQ(check.Status(), 400);
  EXPECT_EQ(check.body, "{\"error\":\"invalid block ID\"}\n");
}

// Both the key name and the ids match case-insensitively, with the upper-case id reported back in
// lower case; an unparsable id appears in neither list, and a missing key gives two empty arrays.
TEST_F(ApiTest, BatchCheck) {
  std::string stored = PutBlock("stored");
  std::string missing = HashBlock("missing").String();
  auto w = Do("POST", "/v1/blocks/check",
              "{\"Block_IDs\": [\"" + base::ToUpper(stored) + "\", \"" + missing + "\", \"bogus\"]}");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "{\"existing\":[\"" + stored + "\"],\"missing\":[\"" + missing + "\"]}\n");
  EXPECT_EQ(Do("POST", "/v1/blocks/check", "{}").body, "{\"existing\":[],\"missing\":[]}\n");
  // Empty, truncated, wrongly typed and non-object bodies all give the same 400 message.
  for (std::string bad : {"", "[", "{\"block_ids\": \"x\"}", "{\"block_ids\": [1]}", "7"})
    EXPECT_EQ(Do("POST", "/v1/blocks/check", bad).body, "{\"error\":\"invalid request body\"}\n") << bad;
}

// The stored manifest takes its vm from the path, not from the body's "elsewhere", and GET answers
// with the store's own encoding of it plus a newline.
TEST_F(ApiTest, Manifests) {
  std::string id = PutBlock("block");
  std::string body = R"({"version":1,"type":"full","vm":"elsewhere","timestamp":5,"chunk_size":4096,
    "source_size":5,"block_count":1,"ranges":[{"start_block":0,"count":1,"type":"data",
    "blocks":[{"offset":0,"id":")" + id + R"(","compressed_size":14}]}],"sha256":"made up"})";
  auto put = Do("PUT", "/v1/manifests/vm1/daily", body);
  EXPECT_EQ(put.Status(), 201);
  EXPECT_EQ(put.body, "");
  auto get = Do("GET", "/v1/manifests/vm1/daily.json");
  EXPECT_EQ(get.Status(), 200);
  auto stored = manifests->Load("vm1", "daily");
  ASSERT_TRUE(stored);
  EXPECT_EQ(get.body, *EncodeManifest(*stored, false) + "\n");
  EXPECT_THAT(get.body, HasSubstr("\"vm\":\"vm1\""));
  EXPECT_THAT(get.body, HasSubstr("\"sha256\":\"" + stored->sha256 + "\""));

  // A block id that does not parse makes the whole manifest invalid JSON, and a non-numeric
  // created_at is also refused with 400.
  EXPECT_EQ(Do("PUT", "/v1/manifests/vm1/bad", "{\"ranges\":[{\"blocks\":[{\"id\":\"zz\"}]}]}").body,
            "{\"error\":\"invalid manifest JSON\"}\n");
  EXPECT_EQ(Do("PUT", "/v1/manifests/vm1/bad", "{\"created_at\":\"soon\"}").Status(), 400);

  auto list = Do("GET", "/v1/manifests/vm1");
  EXPECT_EQ(list.Status(), 200);
  EXPECT_THAT(list.body, ::testing::StartsWith("{\"manifests\":[{\"name\":\"daily\",\"type\":\"full\",\"timestamp\":5,"
                                               "\"source_size\":5,\"block_count\":1,\"unique_blocks\":1,\"created_at\":"));
  // A VM with no manifests ever lists as an empty array, while one whose only manifest was deleted
  // lists as null.
  EXPECT_EQ(Do("GET", "/v1/manifests/never").body, "{\"manifests\":[]}\n");

  // DELETE answers 204 whether or not the manifest exists, and leaves the blocks it referenced in
  // the block store.
  EXPECT_EQ(Do("DELETE", "/v1/manifests/vm1/daily").Status(), 204);
  EXPECT_EQ(Do("DELETE", "/v1/manifests/vm1/daily").Status(), 204);
  EXPECT_EQ(Do("GET", "/v1/manifests/vm1/daily").Status(), 404);
  EXPECT_EQ(Do("GET", "/v1/manifests/vm1").body, "{\"manifests\":null}\n");
  EXPECT_TRUE(blocks->Exists(*ParseBlockID(id)));
}

// Parameters are percent-decoded before the check, so %2E%2E and %2F are refused like a literal
// "..", on every route that takes a VM or manifest name.
TEST_F(ApiTest, ParametersMustBePlainNames) {
  for (std::string target : {"/v1/manifests/%2E%2E/x", "/v1/manifests/a%2Fb/x", "/v1/manifests/vm/..",
                             "/v1/manifests/..", "/v1/restore/vm/%2e%2e", "/v1/verify/..", "/v1/merge/a%2fb"}) {
    std::string method = target.starts_with("/v1/verify") || target.starts_with("/v1/merge") ? "POST" : "GET";
    auto w = Do(method, target, "{}");
    EXPECT_EQ(w.Status(), 400) << target;
    EXPECT_THAT(w.body, HasSubstr("invalid ")) << target;
  }
  EXPECT_EQ(Do("PUT", "/v1/manifests/vm/%2E%2E", "{}").Status(), 400);
  // The refused PUT must leave the manifests directory empty, so nothing was written before the
  // name check.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path() + "/manifests"),
                          std::filesystem::directory_iterator()),
            0);
}

// An unknown path gives 404, while a known path with the wrong method gives 405 with an Allow
// header listing that path's methods.
TEST_F(ApiTest, RoutingStatuses) {
  auto nf = Do("GET", "/v1/nothing");
  EXPECT_EQ(nf.Status(), 404);
  auto na = Do("DELETE", "/v1/blocks/" + HashBlock("x").String());
  EXPECT_EQ(na.Status(), 405);
  EXPECT_EQ(na.headers["Allow"], "GET, HEAD, PUT");
  EXPECT_EQ(Do("GET", "/v1/gc").headers["Allow"], "POST");
  // A trailing slash leaves an empty segment, which matches no route.
  EXPECT_EQ(Do("GET", "/v1/manifests/vm1/").Status(), 404);  // an empty segment is no parameter
  // HEAD is accepted where GET is, and answers with an empty body.
  auto head = Do("HEAD", "/v1/stats");
  EXPECT_EQ(head.Status(), 200);
  EXPECT_EQ(head.body, "");
}

// A whole block arriving in small reads is stored as sent.
TEST_F(ApiTest, BlockUploadInSmallReads) {
  // Reads of 1000 bytes force the server to gather a full block across many reads.
  piece = 1000;
  std::string data = RandomBytes(kMaxBlockSize, 5);
  std::string id = HashBlock(data).String();
  auto w = Do("PUT", "/v1/blocks/" + id, data);
  EXPECT_EQ(w.Status(), 201) << w.body;
  auto back = blocks->Download(*ParseBlockID(id));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
}

// A restore of several MiB, whole and then with a block gone near its end:
// the short answer holds every byte before the lost block.
TEST_F(ApiTest, LongRestoreWholeAndCutShort) {
  std::vector<std::string> data;
  std::string refs;
  // Forty blocks of kMaxBlockSize, every third (i = 0, 3, …, 39) all zero bytes, at offsets i *
  // kMaxBlockSize: 5242880 bytes in all.
  for (int i = 0; i < 40; ++i) {
    data.push_back(i % 3 == 0 ? std::string(kMaxBlockSize, '\0') : RandomBytes(kMaxBlockSize, 10 + i));
    refs += fmt::format("{}{{\"offset\":{},\"id\":\"{}\"}}", refs.empty() ? "" : ",", i * kMaxBlockSize,
                        PutBlock(data.back()));
  }
  // The manifest leaves out start_block, count and every compressed_size, and the PUT must still
  // succeed.
  auto manifest = fmt::format(R"({{"version":1,"type":"full","timestamp":1,"source_size":{},
    "ranges":[{{"type":"data","blocks":[{}]}}]}})",
                              40 * kMaxBlockSize, refs);
  ASSERT_EQ(Do("PUT", "/v1/manifests/vm/full", manifest).Status(), 201);
  std::string want;
  for (auto& d : data) want += d;
  auto whole = Do("GET", "/v1/restore/vm/full");
  EXPECT_EQ(whole.Status(), 200);
  EXPECT_EQ(whole.body.size(), want.size());
  EXPECT_TRUE(whole.body == want);

  // With block 37 gone the headers, including the full Content-Length, have already been sent when
  // the loss is found, so the status stays 200. The body ends after exactly 37 * 131072 = 4849664
  // bytes.
  ASSERT_TRUE(blocks->Delete(HashBlock(data[37])));
  base::CaptureLog(true);
  auto cut = Do("GET", "/v1/restore/vm/full");
  base::CaptureLog(false);
  EXPECT_EQ(cut.Status(), 200);
  EXPECT_EQ(cut.headers["Content-Length"], std::to_string(want.size()));
  EXPECT_EQ(cut.body.size(), 37 * kMaxBlockSize);
  EXPECT_TRUE(cut.body == want.substr(0, 37 * kMaxBlockSize));
}

TEST_F(ApiTest, RestoreVerifyMergeGC) {
  // Three 4096-byte blocks plus one that no manifest will reference.
  std::string a = RandomBytes(4096, 1), b = RandomBytes(4096, 2), c = RandomBytes(4096, 3);
  std::string ia = PutBlock(a), ib = PutBlock(b), ic = PutBlock(c);
  std::string orphan = PutBlock("orphan");
  // Builds a one-range manifest of a 12288-byte source from (offset, id) pairs.
  auto manifest = [](std::string type, std::string parent, int ts,
                     std::vector<std::pair<int, std::string>> refs) {
    std::string blocks;
    for (auto& [off, id] : refs)
      blocks += fmt::format("{}{{\"offset\":{},\"id\":\"{}\"}}", blocks.empty() ? "" : ",", off, id);
    return fmt::format(R"({{"version":1,"type":"{}","parent":"{}","timestamp":{},"source_size":12288,
      "ranges":[{{"type":"data","blocks":[{}]}}]}})",
                       type, parent, ts, blocks);
  };
  ASSERT_EQ(Do("PUT", "/v1/manifests/vm/full", manifest("full", "", 1, {{0, ia}, {8192, ib}})).Status(), 201);
  ASSERT_EQ(Do("PUT", "/v1/manifests/vm/inc", manifest("incremental", "full", 2, {{8192, ic}})).Status(), 201);

  auto full = Do("GET", "/v1/restore/vm/full");
  EXPECT_EQ(full.Status(), 200);
  EXPECT_EQ(full.headers["Content-Length"], "12288");
  EXPECT_EQ(full.headers["Content-Type"], "application/octet-stream");
  // The full manifest has nothing at 4096, so the restore fills that span with zeros.
  EXPECT_TRUE(full.body == a + std::string(4096, '\0') + b);
  auto inc = Do("GET", "/v1/restore/vm/inc?format=stream");
  // The incremental keeps its parent's block at 0 and its own block c at 8192.
  EXPECT_TRUE(inc.body == a + std::string(4096, '\0') + c);
  auto only = Do("GET", "/v1/restore/vm/inc?format=manifest-only");
  EXPECT_EQ(only.Status(), 200);
  EXPECT_THAT(only.body, HasSubstr("\"version\":2,\"type\":\"merged\""));
  auto missing = Do("GET", "/v1/restore/vm/nope");
  // A restore of an unknown manifest answers 500, not the 404 a manifest GET gives.
  EXPECT_EQ(missing.Status(), 500);
  EXPECT_EQ(missing.body, "{\"error\":\"manifest not found: vm/nope\"}\n");

  auto verify = Do("POST", "/v1/verify/vm",
                   "{\"blocks\":[{\"offset\":0,\"hash\":\"" + ia + "\"},{\"offset\":8192,\"hash\":\"" + ic +
                       "\"},{\"offset\":4096,\"hash\":\"" + ia + "\"},{\"offset\":0,\"hash\":\"zz\"}]}");
  // Within each list, offsets keep the order of the request; an offset with no block in the backup
  // is missing, and a hash that does not parse counts as mismatched.
  EXPECT_EQ(verify.body, "{\"matching\":[0],\"mismatched\":[8192,0],\"missing\":[4096]}\n");
  EXPECT_EQ(Do("POST", "/v1/verify/vm", "{\"blocks\":[]}").body, "{\"matching\":[],\"mismatched\":[],\"missing\":[]}\n");
  EXPECT_EQ(Do("POST", "/v1/verify/ghost", "{}").body, "{\"error\":\"no backup found for VM\"}\n");
  EXPECT_EQ(Do("POST", "/v1/verify/vm", "nope").Status(), 400);

  EXPECT_EQ(Do("POST", "/v1/merge/vm", "{\"manifests\":[\"full\"],\"output_name\":\"x\"}").body,
            "{\"error\":\"need at least 2 manifests to merge\"}\n");
  auto merge404 = Do("POST", "/v1/merge/vm", "{\"manifests\":[\"full\",\"gone\"],\"output_name\":\"x\"}");
  EXPECT_EQ(merge404.Status(), 404);
  EXPECT_EQ(merge404.body, "{\"error\":\"manifest not found: gone\"}\n");
  // Merging into "full" with delete_source keeps the output under that name and removes the
  // incremental.
  auto merged = Do("POST", "/v1/merge/vm",
                   "{\"manifests\":[\"full\",\"inc\"],\"output_name\":\"full\",\"delete_source\":true}");
  EXPECT_EQ(merged.Status(), 200);
  EXPECT_EQ(merged.body,
            "{\"manifest\":\"full\",\"blocks_merged\":2,\"blocks_deduplicated\":0,\"size_saved\":0}\n");
  EXPECT_EQ(Do("GET", "/v1/manifests/vm/full").Status(), 200);
  EXPECT_EQ(Do("GET", "/v1/manifests/vm/inc").Status(), 404);

  // Collection requires a JSON body, so an empty one is refused.
  EXPECT_EQ(Do("POST", "/v1/gc", "").body, "{\"error\":\"invalid request body\"}\n");
  int64_t size_b = blocks->GetSize(*ParseBlockID(ib)), size_o = blocks->GetSize(*ParseBlockID(orphan));
  auto dry = Do("POST", "/v1/gc", "{\"dry_run\":true}");
  // After the merge, b (replaced at 8192 by c) and the orphan are unreferenced: 2 blocks, their
  // sizes summed. A dry run only reports them.
  EXPECT_EQ(dry.body, fmt::format("{{\"orphaned_blocks\":2,\"bytes_reclaimable\":{}}}\n", size_b + size_o));
  auto gc = Do("POST", "/v1/gc", "{}");
  EXPECT_EQ(gc.body, fmt::format("{{\"orphaned_blocks\":2,\"bytes_reclaimable\":{0},\"blocks_deleted\":2,"
                                 "\"bytes_freed\":{0}}}\n",
                                 size_b + size_o));
  auto after = Do("GET", "/v1/restore/vm/full");
  // Collection must not touch blocks the merged manifest still uses.
  EXPECT_TRUE(after.body == a + std::string(4096, '\0') + c);

  auto stats = Do("GET", "/v1/stats");
  // Only a and c remain, and the expected total_bytes is twice the on-disk sum of those two
  // blocks.
  EXPECT_EQ(stats.body, fmt::format("{{\"blocks\":{{\"total_blocks\":2,\"total_bytes\":{},\"total_bytes_on_disk\":{}}},"
                                    "\"vm_count\":1}}\n",
                                    2 * (blocks->GetSize(*ParseBlockID(ia)) + blocks->GetSize(*ParseBlockID(ic))),
                                    blocks->GetSize(*ParseBlockID(ia)) + blocks->GetSize(*ParseBlockID(ic))));
}

}  // namespace
}  // namespace backupd
