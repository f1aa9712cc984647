/*
 * Checks the S3 backup client at several levels. It loads settings from a JSON file and parses
 * backup keys without any server. Against a shared S3 server, with a fresh bucket per test, it
 * runs multipart uploads, chain and bucket listings, the printed table, fetching and deleting
 * single objects, and a refused signature. The S3Repo fixture sends Client::print into a string
 * guarded by a mutex and captures the process log, so tests can assert on both kinds of lines. The
 * server's "/_test/" control endpoints create objects and report server-side state, such as
 * objects, open uploads and request counts.
 */
#include "pkg/backup/s3.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <zstd.h>

#include <mutex>
#include <random>

#include "pkg/backup/testing.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "tests/support/support.h"

namespace backup {
namespace {

// The alias table holds one exact URL. The variants with a trailing slash and with upper case pass
// through unchanged, which shows that alias lookup compares whole case-sensitive text. The second
// case shows that keys match without regard to case, that unknown keys such as "other" are
// ignored, and that a present "Region" overrides the "garage" default.
TEST(NewClient, ReadsTheSettingsFile) {
  support::TempDir dir;
  ClientOptions opts;
  opts.aliases = {{"https://fra.alias.example", "https://s3.fra.provider.example"}};
  struct Case {
    std::string conf;
    std::string error;  // empty: success
    std::string endpoint, region, access, secret;
  } cases[] = {
      {R"({"endpoint":"http://s3.local:9000","accesskey":"AK","secretKey":"SK","bucket":"b"})", "",
       "http://s3.local:9000", "garage", "AK", "SK"},
      {R"({"ENDPOINT":"http://s","AccessKey":"AK","SECRETKEY":"SK","Region":"eu-1","other":7})", "", "http://s",
       "eu-1", "AK", "SK"},
      {R"({"endpoint":"https://fra.alias.example"})", "", "https://s3.fra.provider.example", "garage", "", ""},
      {R"({"endpoint":"https://fra.alias.example/"})", "", "https://fra.alias.example/", "garage", "", ""},
      {R"({"endpoint":"https://FRA.alias.example"})", "", "https://FRA.alias.example", "garage", "", ""},
      {R"({"accesskey":"AK"})", "s3 configuration missing endpoint", "", "", "", ""},
      {R"({"endpoint":"http://s",)", "error parsing config: ", "", "", "", ""},
      {R"({"endpoint":7})", "error parsing config: ", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    auto cl = Client::NewClient(dir.Write("s3.conf", c.conf), opts);
    // Failing cases check only the message prefix, because the text after "error parsing config: "
    // comes from the JSON parser.
    if (!c.error.empty()) {
      ASSERT_FALSE(cl);
      EXPECT_TRUE(cl.error().message().starts_with(c.error)) << cl.error().message();
      continue;
    }
    ASSERT_TRUE(cl) << cl.error().message();
    EXPECT_EQ((*cl)->Config().Endpoint, c.endpoint);
    EXPECT_EQ((*cl)->Config().Region, c.region);
    EXPECT_EQ((*cl)->Config().AccessKey, c.access);
    EXPECT_EQ((*cl)->Config().SecretKey, c.secret);
  }
  // The secret key is closed to other accounts, whatever mode it came with.
  for (auto mode : {std::filesystem::perms(0644), std::filesystem::perms(0600), std::filesystem::perms(0640)}) {
    // Each mode is set just before NewClient runs, so the check shows that NewClient narrows 0644
    // and 0640 to 0600 and leaves 0600 alone.
    const std::string path = dir.Write("s3.conf", R"({"endpoint":"http://s"})");
    std::filesystem::permissions(path, mode);
    ASSERT_TRUE(Client::NewClient(path));
    // On failure the mode prints as a decimal int, so 0644 shows as 420 and 0640 as 416.
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600)) << int(mode);
  }
  // A missing file gets its own "error reading config file: " prefix, which keeps it apart from a
  // file that exists but does not parse.
  auto missing = Client::NewClient(dir.File("nope.conf"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("error reading config file: "));
}

// The cases show what ParseBackupInfo accepts. The timestamp is the text before "_" in the last
// path element, and deeper directories are allowed. "_snap" must carry a number. In "unknown
// snapshot name" errors, the parentheses hold the base with its trailing number removed, and they
// are empty when the base has no "_".
TEST(ParseBackupInfo, KeysOfTheLayoutAndOthers) {
  struct Case {
    std::string key;
    std::string error;
    int64_t ts = 0;
    std::string snap, stem;
    int64_t num = 0;
  } cases[] = {
      {"/vm123_os/1234567890_full.zst", "", 1234567890, "full", "1234567890_full", 0},
      {"/vm123_os/1234567890_snap12.zst", "", 1234567890, "snap12", "1234567890_snap", 12},
      {"/vm1/deeper/1700000000_snap2.zst", "", 1700000000, "snap2", "1700000000_snap", 2},
      {"/vm1/1700000000_snap.zst",
       "error parsing snapshot ID: failed to parse int from snapshot name: 1700000000_snap", 0, "", "", 0},
      {"/vm1/1700000000.zst", "error parsing snapshot ID: unknown snapshot name: 1700000000()", 0, "", "", 0},
      {"/vm1/notes.txt", "failed to parse timestamp: ", 0, "", "", 0},
      {"/vm1/1700000000_x3.zst", "error parsing snapshot ID: unknown snapshot name: 1700000000_x3(1700000000_x)", 0,
       "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The size 3 * 1073741824 / 2 is 1610612736 bytes, which every successful case must report as
    // exactly 1.5 GiB.
    auto it = ParseBackupInfo({c.key, 3 * 1073741824LL / 2});
    if (!c.error.empty()) {
      ASSERT_FALSE(it);
      EXPECT_TRUE(it.error().message().starts_with(c.error)) << it.error().message();
      continue;
    }
    ASSERT_TRUE(it) << it.error().message();
    EXPECT_EQ(it->Timestamp, c.ts);
    // Time and Timestamp must agree: Time counts the same Unix seconds that were parsed from the
    // key.
    EXPECT_EQ(it->Time.time_since_epoch().count(), c.ts);
    EXPECT_EQ(it->SnapName, c.snap);
    EXPECT_EQ(it->SnapNameNoID, c.stem);
    EXPECT_EQ(it->SnapNum, c.num);
    EXPECT_DOUBLE_EQ(it->Size, 1.5);
  }
}

// A real S3 server shared by the tests below; each test has its own bucket.
class S3Repo : public testing::S3Suite {
 protected:

  // Bucket names come from the static counter n_, so tests in one process never reuse a bucket.
  // Log capture is switched on here and off in TearDown.
  void SetUp() override {
    ASSERT_TRUE(server_->Up()) << "the S3 server did not start";
    bucket_ = "bucket-" + std::to_string(++n_);
    server_->Bucket(bucket_);
    server_->Control("/_test/fault");
    base::CaptureLog(true);
  }
  void TearDown() override { base::CaptureLog(false); }

  // The print hook appends under mu_ because a Client may be used from several threads. When the
  // client cannot be built, this records a failed EXPECT and returns nullptr, so callers must
  // ASSERT on the pointer.
  std::unique_ptr<Client> NewClient(UploadOptions up = {}) {
    ClientOptions opts;
    opts.upload = std::move(up);
    opts.print = [this](std::string_view s) {
      std::lock_guard l(mu_);
      printed_ += s;
    };
    auto c = Client::NewClient(server_->Config(dir_, bucket_), std::move(opts));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  std::string Printed() {
    std::lock_guard l(mu_);
    return printed_;
  }
  // Returns the server's record for one key. Tests treat a "missing" member as "no such object";
  // otherwise they read size, etag and sha256 from it.
  boost::json::object Object(const std::string& key) {
    return server_->Control("/_test/object?bucket=" + bucket_ + "&key=" + key).as_object();
  }
  // Counts the multipart uploads the server still holds open for this bucket; an aborted upload no
  // longer counts.
  int64_t OpenUploads() { return server_->Control("/_test/uploads?bucket=" + bucket_).at("open").as_int64(); }
  // Creates objects directly on the server as [key, size] pairs, so listing tests need no uploads
  // through the client.
  void Fill(const std::vector<std::pair<std::string, int>>& objects) {
    boost::json::array a;
    for (const auto& [k, size] : objects) a.push_back(boost::json::array{boost::json::value(k), size});
    server_->Control("/_test/fill?bucket=" + bucket_, boost::json::serialize(a));
  }
  static bool Logged(std::string_view line) {
    for (const auto& l : base::CapturedLog())
      if (l.find(line) != std::string::npos) return true;
    return false;
  }

  static inline int n_ = 0;
  support::TempDir dir_;
  std::string bucket_;
  std::mutex mu_;
  std::string printed_;
};

// Fills the buffer four bytes at a time from a seeded Mersenne Twister, so the same seed always
// yields the same data. When n is not a multiple of 4, the last n % 4 bytes stay zero: for (128 <<
// 20) + 1 bytes, the final byte is zero.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = rng();
    std::memcpy(s.data() + i, &v, 4);
  }
  return s;
}

// The default part size is 64 MiB, so 134217729 bytes split into 64 MiB + 64 MiB + 1 byte, which
// is three parts. An S3 multipart ETag ends in "-<part count>" inside its quotes, and the SHA-256
// comparison checks that the parts were joined in order.
TEST_F(S3Repo, StreamOfTwoPartsAndOneByteIsThreeParts) {
  auto c = NewClient();
  ASSERT_TRUE(c);
  const std::string key = "/vm123_os/1700000000_full.zst";
  auto up = c->OpenS3Writer(key);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(Logged("[S3] started multipart upload: "));
  // Compressed bytes go into the pipe; write them there to fix the part sizes.
  const std::string data = RandomBytes((128 << 20) + 1, 1);
  // Slices are 7 MiB; substr clamps the last one to the 2097153 bytes that remain after 18 full
  // slices.
  for (size_t off = 0; off < data.size(); off += 7 << 20)
    ASSERT_TRUE((*up)->GetPipe().Write(std::string_view(data).substr(off, 7 << 20)));
  ASSERT_TRUE((*up)->GetPipe().Close());
  auto res = (*up)->Results().Receive();
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->Err) << res->Err.error().message();
  EXPECT_EQ(res->Size, (128 << 20) + 1);
  EXPECT_FALSE((*up)->Results().Receive()) << "the queue stays open after its one result";

  auto obj = Object(key);
  ASSERT_FALSE(obj.contains("missing"));
  EXPECT_EQ(obj.at("size").as_int64(), (128 << 20) + 1);
  EXPECT_TRUE(std::string(obj.at("etag").as_string()).ends_with("-3\"")) << obj.at("etag");
  EXPECT_EQ(obj.at("sha256").as_string(), base::HexEncode(crypto::Sha256(data)));
  EXPECT_NE(Printed().find("[S3] completing multipart upload ID "), std::string::npos);
  EXPECT_NE(Printed().find("Uploaded 3 parts, totalling 134217729 bytes (0.13 GB)\n"), std::string::npos);
}

// Top() passes bytes through the source rate limiter and the zstd compressor before they reach the
// pipe. Rates of 2^40 bytes/s keep pacing from slowing the test. The 5 MiB run of zeros almost
// vanishes under compression, so the object is under half of the 8 MiB input. Top is closed before
// the pipe, the order the Upload contract asks for.
TEST_F(S3Repo, TopWriterCompressesAndTheObjectReadsBack) {
  UploadOptions fast;
  fast.source_rate = fast.storage_rate = int64_t(1) << 40;
  auto c = NewClient(fast);
  ASSERT_TRUE(c);
  const std::string key = "/vm1/1700000100_snap1.zst";
  std::string data = RandomBytes(3 << 20, 2) + std::string(5 << 20, '\0');
  auto up = c->OpenS3Writer(key);
  ASSERT_TRUE(up);
  for (size_t off = 0; off < data.size(); off += 1 << 20)
    ASSERT_TRUE((*up)->Top().Write(std::string_view(data).substr(off, 1 << 20)));
  ASSERT_TRUE((*up)->Top().Close());
  ASSERT_TRUE((*up)->GetPipe().Close());
  auto res = (*up)->Results().Receive();
  ASSERT_TRUE(res && res->Err);
  EXPECT_LT(res->Size, int64_t(data.size()) / 2);

  auto rd = c->GetObject(key);
  ASSERT_TRUE(rd) << rd.error().message();
  // The buffer is one byte larger than the reported size, so a ReadFull that returns exactly Size
  // shows the object holds no more bytes than the upload reported.
  std::string stored(res->Size + 1, '\0');
  ASSERT_EQ(ReadFull(**rd, stored.data(), stored.size()).value(), size_t(res->Size));
  stored.resize(res->Size);
  std::string back(data.size(), '\0');
  // ZSTD_decompress expects one complete frame and returns the decompressed length, so matching
  // data.size() also proves the stored object is a single frame.
  ASSERT_EQ(ZSTD_decompress(back.data(), back.size(), stored.data(), stored.size()), data.size());
  EXPECT_TRUE(back == data);
}

// Parts are 5 MiB and the server omits the ETag of part 2, so the failure surfaces after 10 MiB
// have left the pipe, and Size reports exactly those bytes. The error must reach both sides: the
// producer's next Write and the one queued result. The multipart upload must also be aborted,
// leaving no open uploads and no object.
TEST_F(S3Repo, PartWithoutETagAbortsTheUpload) {
  UploadOptions small;
  small.part_size = 5 << 20;
  auto c = NewClient(small);
  ASSERT_TRUE(c);
  server_->Control("/_test/fault?no_etag_part=2");
  const std::string key = "/vm1/1700000000_full.zst";
  auto up = c->OpenS3Writer(key);
  ASSERT_TRUE(up);
  const std::string chunk(1 << 20, 'x');
  base::Status st;
  // The loop stops at the first failing Write; the 40 MiB cap ends the test if no Write ever
  // fails.
  for (int i = 0; i < 40 && st; ++i) st = (*up)->GetPipe().Write(chunk);
  ASSERT_FALSE(st) << "the writer never heard of the failure";
  EXPECT_EQ(st.error().message(), "part 2 returned invalid ETag");
  auto res = (*up)->Results().Receive();
  ASSERT_TRUE(res);
  ASSERT_FALSE(res->Err);
  EXPECT_EQ(res->Err.error().message(), "part 2 returned invalid ETag");
  EXPECT_EQ(res->Size, 10 << 20);
  EXPECT_TRUE(Logged("[S3] Upload failed: part 2 returned invalid ETag"));
  EXPECT_EQ(OpenUploads(), 0) << "the multipart upload was not aborted";
  EXPECT_TRUE(Object(key).contains("missing"));
}

// Two ways an upload can end without an object. In the first, the producer closes the pipe with
// its own error, which becomes the result and aborts the upload. In the second, the server refuses
// CompleteMultipartUpload: the single 9-byte part was sent and reported, but the upload stays open
// on the server.
TEST_F(S3Repo, AbandonedAndRefusedUploadsLeaveNoObject) {
  auto c = NewClient();
  ASSERT_TRUE(c);
  {
    auto up = c->OpenS3Writer("/vm1/1_full.zst");
    ASSERT_TRUE(up);
    ASSERT_TRUE((*up)->GetPipe().Write("some bytes"));
    (*up)->GetPipe().CloseWithError(base::Error("reading the volume: input/output error"));
    auto res = (*up)->Results().Receive();
    // Err is a Status, so !res->Err means the result carries an error.
    ASSERT_TRUE(res && !res->Err);
    EXPECT_EQ(res->Err.error().message(), "reading the volume: input/output error");
    EXPECT_EQ(OpenUploads(), 0);
    EXPECT_TRUE(Object("/vm1/1_full.zst").contains("missing"));
  }
  {
    server_->Control("/_test/fault?refuse_complete=1");
    auto up = c->OpenS3Writer("/vm1/2_full.zst");
    ASSERT_TRUE(up);
    ASSERT_TRUE((*up)->GetPipe().Write("all of it"));
    ASSERT_TRUE((*up)->GetPipe().Close());
    auto res = (*up)->Results().Receive();
    ASSERT_TRUE(res && !res->Err);
    EXPECT_NE(res->Err.error().message().find("InvalidPart"), std::string::npos) << res->Err.error().message();
    EXPECT_EQ(res->Size, 9);
    EXPECT_TRUE(Logged("[S3] Failed to CompleteMultipartUpload: InvalidPart"));
    EXPECT_NE(Printed().find("Uploaded 1 parts, totalling 9 bytes (0.00 GB)\n"), std::string::npos);
    EXPECT_EQ(OpenUploads(), 1) << "a refused completion is not aborted";
    EXPECT_TRUE(Object("/vm1/2_full.zst").contains("missing"));
  }
}

// 2500 keys under /vm1/ span several ListObjectsV2 pages; at up to 1000 keys per page that takes
// three list requests, which shows continuation tokens are followed to the end. Every chain item
// must start with "/vm1/", so the /vm10/ fulls never join the vm1 chain, although vm10 is still
// queried on its own below.
TEST_F(S3Repo, LongChainIsListedWithContinuation) {
  std::vector<std::pair<std::string, int>> objects;
  for (int i = 0; i < 2500; ++i)
    objects.emplace_back(fmt::format("/vm1/{}_{}.zst", 1700000000 + i, i == 0 ? "full" : fmt::format("snap{}", i)), 1);
  objects.emplace_back("/vm10/1700000000_full.zst", 1);
  objects.emplace_back("/vm10/1800000000_full.zst", 1);
  Fill(objects);
  auto c = NewClient();
  ASSERT_TRUE(c);
  server_->Control("/_test/counts");
  auto chain = c->ParseS3Backups("vm1");
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(server_->Control("/_test/counts").at("list").as_int64(), 3);
  ASSERT_EQ(chain->size(), 2500u);
  for (size_t i = 0; i < chain->size(); ++i) {
    const auto& it = (*chain)[i];
    ASSERT_EQ(it.Timestamp, 1700000000 + int64_t(i));
    ASSERT_TRUE(it.FilePathFull.starts_with("/vm1/")) << it.FilePathFull;
    if (i > 0) {
      ASSERT_TRUE(it.FullParent && it.FullParent->FilePathFull == "/vm1/1700000000_full.zst");
    }
  }
  EXPECT_FALSE(chain->front().FullParent);
  EXPECT_EQ(c->GetLastFullBackupTimestamp("vm1").value(), 1700000000);
  EXPECT_EQ(c->GetLastFullBackupTimestamp("vm10").value(), 1800000000);
}

TEST_F(S3Repo, ChainRulesTableAndBucketRecords) {
  Fill({{"/vm1/100_snap1.zst", 10},            // before any full: dropped
        {"/vm1/200_full.zst", 3145728},
        {"/vm1/300_snap1.zst", 20},
        {"/vm1/300_snap9.zst", 30},            // same second, listed later: wins
        {"/vm1/400_snap.zst", 1},              // no number
        {"/vm1/notes.txt", 1},
        {"/vm1/500_full.zst", 40},
        {"/vm1/600_snap1.zst", 50},
        {"/vm2/300_full.zst", 60},             // another LV, same second
        {"nolv_700_full.zst", 70}});
  auto c = NewClient();
  ASSERT_TRUE(c);
  auto chain = c->ParseS3Backups("vm1");
  ASSERT_TRUE(chain);
  std::vector<std::string> keys, parents;
  for (const auto& it : *chain) {
    keys.push_back(it.FilePathFull);
    parents.push_back(it.FullParent ? it.FullParent->FilePathFull : "");
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"/vm1/200_full.zst", "/vm1/300_snap9.zst", "/vm1/500_full.zst",
                                            "/vm1/600_snap1.zst"}));
  EXPECT_EQ(parents, (std::vector<std::string>{"", "/vm1/200_full.zst", "", "/vm1/500_full.zst"}));
  std::string printed = Printed();
  EXPECT_NE(printed.find("(debug) removed /vm1/100_snap1.zst because no full parent found\n"), std::string::npos);
  EXPECT_NE(printed.find("parseBackupInfo: error parsing snapshot ID: failed to parse int from snapshot name: 400_snap\n"),
            std::string::npos);
  EXPECT_NE(printed.find("parseBackupInfo: failed to parse timestamp: "), std::string::npos);
  EXPECT_EQ(c->GetLastFullBackupTimestamp("vm1").value(), 500);

  // The bucket-wide records keep what the chain dropped: the orphan 100_snap1 and both
  // incrementals at second 300. They leave out the unparsable keys and nolv_700_full.zst. Size
  // here is bytes, not GiB.
  auto all = c->ListAllBackups();
  ASSERT_TRUE(all);
  std::vector<std::string> rows;
  for (const auto& r : *all) rows.push_back(fmt::format("{} {} {} {} {}", r.LV, r.S3Key, r.Type, r.Size, r.Timestamp));
  // Rows 2 to 4 share timestamp 300, so only that slice is sorted before the comparison.
  std::sort(rows.begin() + 2, rows.begin() + 5);  // the order within one second is free
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "vm1 /vm1/100_snap1.zst snap1 10 100",
                      "vm1 /vm1/200_full.zst full 3145728 200",
                      "vm1 /vm1/300_snap1.zst snap1 20 300",
                      "vm1 /vm1/300_snap9.zst snap9 30 300",
                      "vm2 /vm2/300_full.zst full 60 300",
                      "vm1 /vm1/500_full.zst full 40 500",
                      "vm1 /vm1/600_snap1.zst snap1 50 600",
                  }));
}

// With TZ set to UTC, timestamps 200 and 300 print as 00:03:20 and 00:05:00 on 1970-01-01. Sizes
// are divided by 2^30: 10737419 bytes show as 0.010 GB and 5368709 bytes as 0.005 GB. The TZ
// setting stays for the rest of the process.
TEST_F(S3Repo, TableOfOneLV) {
  Fill({{"/vm1/200_full.zst", 10737419}, {"/vm1/300_snap1.zst", 5368709}});
  auto c = NewClient();
  ASSERT_TRUE(c);
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_TRUE(c->ListBackups("vm1"));
  ASSERT_TRUE(c->ListBackups("vm9"));
  EXPECT_EQ(Printed(),
            "Date       | Time     | Backup Type   | Size     | Filename\n"
            "1970-01-01 | 00:03:20 | ⬤ Full Disk   | 0.010 GB | /vm1/200_full.zst\n"
            "1970-01-01 | 00:05:00 | ↪ incremental | 0.005 GB | /vm1/300_snap1.zst\n"
            "No backups found for vm9\n");
  EXPECT_EQ(c->GetLastFullBackupTimestamp("vm9").value(), 0);
}

// A missing key fails GetObject with the storage's NoSuchKey code in the message. Deleting twice
// succeeds both times, because S3 also answers DELETE of an absent key with success.
TEST_F(S3Repo, FetchAndDeleteSingleObjects) {
  Fill({{"/vm1/200_full.zst", 3}});
  auto c = NewClient();
  ASSERT_TRUE(c);
  auto missing = c->GetObject("/vm1/999_full.zst");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to get /vm1/999_full.zst from S3: NoSuchKey"))
      << missing.error().message();
  ASSERT_TRUE(c->DeleteObject("/vm1/200_full.zst"));
  EXPECT_TRUE(Logged("[S3] Deleted object: /vm1/200_full.zst"));
  EXPECT_TRUE(Object("/vm1/200_full.zst").contains("missing"));
  EXPECT_TRUE(c->DeleteObject("/vm1/200_full.zst")) << "deleting what is gone is no failure";
}

// A bad signature comes back as status 403 with SignatureDoesNotMatch. The transport does not
// retry it, because that status is not 5xx and not throttling, so the first listing call fails
// with that code.
TEST_F(S3Repo, WrongSecretIsRefusedByTheStorage) {
  auto bad = dir_.Write("bad.conf", fmt::format(R"({{"endpoint":"{}","accesskey":"{}","secretKey":"wrong","bucket":"{}"}})",
                                                 server_->url, server_->access_key, bucket_));
  auto c = Client::NewClient(bad);
  ASSERT_TRUE(c);
  auto r = (*c)->ParseS3Backups("vm1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to list objects from S3: SignatureDoesNotMatch"))
      << r.error().message();
}

}  // namespace
}  // namespace backup
