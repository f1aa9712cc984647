/*
 * Checks the archive headers against golden hex. Through the Streams fixture, it also runs the
 * full and incremental streams end to end against a test S3 server, with a file in place of the
 * snapshot device and a table in place of the pool's tools. Each stream test reads the stored
 * object back, decompresses it, and compares its bytes, metrics and printed progress. Several
 * failure cases ask the server's control endpoint whether an object or an open upload remains.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>

#include "pkg/backup/archive_format.h"
#include "pkg/backup/s3.h"
#include "pkg/backup/testing.h"
#include "pkg/backup/thin.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace backup {
namespace {

TEST(ArchiveFormat, HeadersRoundTripAndBadOnesAreRefused) {
  std::string h = EncodeArchiveHeader({1, 65536, 3});
  // After the version 01 00 00 00, the chunk size 65536 appears as 00 00 01 00 00 00 00 00 and the
  // count 3 as 03 00 00 00.
  EXPECT_EQ(base::HexEncode(h), "4c564d415243480001000000000001000000000003000000");
  EXPECT_EQ(base::HexEncode(EncodeRangeHeader({7, 2, kRangeRightOnly})), "0700000000000000020000000000000002000000");
  auto back = DecodeArchiveHeader(h);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ChunkSize, 65536u);
  EXPECT_EQ(back->RangeCount, 3u);

  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"LVMARCX" + h.substr(7), "invalid archive format: bad magic bytes"},
      {EncodeArchiveHeader({1, 0, 1}), "invalid archive format: chunk size 0 outside 1 to 1073741824"},
      {EncodeArchiveHeader({1, (uint64_t(1) << 30) + 1, 1}),
       "invalid archive format: chunk size 1073741825 outside 1 to 1073741824"},
      {h.substr(0, 20), "archive header of 20 bytes"},
  };
  // Each case fails for one reason: a changed magic, a chunk size of 0, a chunk size of 2^30 + 1
  // just past the limit, or a header cut to 20 bytes.
  for (const auto& c : cases) {
    auto r = DecodeArchiveHeader(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The limit 2^30 itself is accepted, and an unknown version is read without complaint.
  EXPECT_TRUE(DecodeArchiveHeader(EncodeArchiveHeader({7, uint64_t(1) << 30, 0}))) << "any version is read";
}

// The streams against a real S3 server, with a file standing for the
// snapshot's block device and the pool's tools answering from a table.
class Streams : public testing::S3Suite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_->Up());
    // The static counter gives each test a bucket of its own, so one test's objects never meet
    // another's.
    bucket_ = "streams-" + std::to_string(++n_);
    server_->Bucket(bucket_);
    ClientOptions opts;
    opts.print = [this](std::string_view s) { printed_ += s; };
    auto c = Client::NewClient(server_->Config(dir_, bucket_), opts);
    ASSERT_TRUE(c);
    client_ = std::move(*c);
    m_.VG = "vg0";
    m_.ThinPool = "pool0";
    m_.LV = "vm1_os";
    m_.ChunkSize = 4096;
    m_.S3 = client_.get();
    m_.dev_root = dir_.Path() + "/dev";
    m_.flush_pause = std::chrono::milliseconds(0);
    // Not interactive, so Progress prints percentage lines into printed_, where the tests can
    // match them.
    m_.interactive = [] { return false; };
    m_.print = [this](std::string_view s) { printed_ += s; };
    m_.exists = [](const std::string&) { return true; };
    // The fake runner records each command line. JSON lvs returns lv_size_, and other lvs calls
    // answer snapshot ID 1 for names ending in snap1 and 2 otherwise. thin_delta returns delta_,
    // and every other program succeeds with no output.
    m_.run = [this](const std::vector<std::string>& argv, bool) -> ProgramOutput {
      calls_.push_back(base::Join(argv, " "));
      if (argv[0] == "lvs" && argv[1] == "--reportformat=json")
        return {base::Ok(), fmt::format(R"({{"report":[{{"lv":[{{"lv_size":"{}"}}]}}]}})", lv_size_)};
      if (argv[0] == "lvs") return {base::Ok(), argv.back().ends_with("snap1") ? "1" : "2"};
      if (argv[0] == "thin_delta") return {base::Ok(), delta_};
      return {base::Ok(), ""};
    };
    std::filesystem::create_directories(m_.dev_root + "/vg0");
  }

  // A device of n chunks, chunk i filled with the byte 'a' + i.
  std::string Device(const std::string& name, int chunks) {
    std::string data;
    // Chunk i is filled with 'a' + i, so chunk 7 is all 'h'; lv_size_ follows the size written.
    for (int i = 0; i < chunks; ++i) data += std::string(4096, char('a' + i));
    std::string path = m_.dev_root + "/vg0/" + name;
    std::ofstream(path, std::ios::binary) << data;
    lv_size_ = data.size();
    return path;
  }
  std::string Stored(const std::string& key) {
    auto rd = client_->GetObject(key);
    EXPECT_TRUE(rd) << rd.error().message();
    if (!rd) return "";
    // Reads at most 64 MiB of the stored object and decompresses it as one Zstandard frame.
    std::string z(64 << 20, '\0');
    z.resize(ReadFull(**rd, z.data(), z.size()).value());
    std::string out(ZSTD_getFrameContentSize(z.data(), z.size()) == ZSTD_CONTENTSIZE_UNKNOWN ? 64 << 20 : 0, '\0');
    size_t n = ZSTD_decompress(out.data(), out.size(), z.data(), z.size());
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
  }

  static inline int n_ = 0;
  support::TempDir dir_;
  std::string bucket_;
  std::unique_ptr<Client> client_;
  SnapshotManager m_;
  std::string printed_;
  std::vector<std::string> calls_;
  std::string delta_;
  uint64_t lv_size_ = 0;
};

TEST_F(Streams, IncrementalArchiveHasTheGoldenBytes) {
  Device("vm1_os_snap2", 8);
  // The report lists right_only 7 before different 1 to 2, and the same and left_only ranges must
  // not appear in the archive.
  delta_ =
      "<superblock><diff left=\"1\" right=\"2\"><same begin=\"0\" length=\"1\"/><right_only begin=\"7\" length=\"1\"/>"
      "<different begin=\"1\" length=\"2\"/><left_only begin=\"5\" length=\"1\"/></diff></superblock>";
  const std::string key = "/vm1_os/1700000000_snap2.zst";
  auto o = m_.ProcessIncrementalBackup("vm1_os_snap1", "vm1_os_snap2", key);
  ASSERT_TRUE(o.Err) << o.Err.error().message();
  EXPECT_EQ(o.Device, m_.dev_root + "/vg0/vm1_os_snap2");

  // "different" ranges first, then "right_only", each with the newer snapshot's chunks.
  std::string want = base::HexDecode(
                         "4C564D41524348000100000000100000000000000200000"
                         "0"
                         "010000000000000002000000000000000100000"
                         "0")
                         .value() +
                     std::string(4096, 'b') + std::string(4096, 'c') +
                     base::HexDecode("0700000000000000010000000000000002000000").value() + std::string(4096, 'h');
  // Expected bytes: the header with chunk size 4096 and count 2, then the range header for chunks
  // 1 and 2 of type 1 followed by the 'b' and 'c' chunks, then the header for chunk 7 of type 2
  // and its 'h' chunk.
  std::string got = Stored(key);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "archive bytes differ";
  // Three chunks are read, so SourceBytes is 3 × 4096, there is one ReadOp each, and progress
  // moves by thirds to 33, 66 and 100.
  EXPECT_EQ(o.Metrics.SourceBytes, 3 * 4096);
  EXPECT_EQ(o.Metrics.ReadOps, 3);
  EXPECT_GT(o.Size, 0);
  EXPECT_EQ(o.Metrics.CompressedBytes, o.Size);
  EXPECT_LE(o.Metrics.StartTime, o.Metrics.EndTime);
  EXPECT_NE(printed_.find("S3 Uploader is ready\n33\n66\n100\nWaiting for S3 Uploader to finish\n"), std::string::npos)
      << printed_;
  bool flushed = false;
  // A flush must have run, because a 'different' range has chunks.
  for (const auto& c : calls_) flushed |= c.ends_with(" 0 flush");
  EXPECT_TRUE(flushed);
}

TEST_F(Streams, OnlyLeftOnlyIsAnEmptyArchiveAndNoChangesSkip) {
  Device("vm1_os_snap2", 8);
  // Only left_only and a zero-length 'different'. This is not a skip: the archive holds a count of
  // 1 and that empty range header, with no chunk data and no flush.
  delta_ = "<superblock><diff><left_only begin=\"5\" length=\"1\"/><different begin=\"1\" length=\"0\"/></diff></superblock>";
  auto o = m_.ProcessIncrementalBackup("vm1_os_snap1", "vm1_os_snap2", "/vm1_os/5_snap2.zst");
  ASSERT_TRUE(o.Err) << o.Err.error().message();
  EXPECT_EQ(base::HexEncode(Stored("/vm1_os/5_snap2.zst")),
            "4c564d415243480001000000001000000000000001000000"
            "0100000000000000000000000000000001000000");
  for (const auto& c : calls_) EXPECT_FALSE(c.ends_with(" 0 flush")) << "flushed for zero-length ranges";

  // Only 'same' ranges, so the run is a skip. The device path is still filled in, and nothing is
  // stored under the key.
  delta_ = "<superblock><diff><same begin=\"0\" length=\"8\"/></diff></superblock>";
  auto skipped = m_.ProcessIncrementalBackup("vm1_os_snap1", "vm1_os_snap2", "/vm1_os/6_snap2.zst");
  ASSERT_FALSE(skipped.Err);
  EXPECT_TRUE(base::Is(skipped.Err.error(), ErrSnapshotSkipped));
  EXPECT_EQ(skipped.Device, m_.dev_root + "/vg0/vm1_os_snap2");
  EXPECT_TRUE(server_->Control("/_test/object?bucket=" + bucket_ + "&key=/vm1_os/6_snap2.zst").as_object().contains("missing"));
}

// A chunk size the archive's reader refuses is refused before anything is
// stored, so no incremental exists that its own restore cannot read.
TEST_F(Streams, ChunkSizesTheReaderRefusesStoreNothing) {
  Device("vm1_os_snap2", 8);
  delta_ = "<superblock><diff><right_only begin=\"0\" length=\"1\"/></diff></superblock>";
  // Zero, one past the limit and 2^31 are each refused at validation, before any upload opens.
  for (uint64_t chunk : {uint64_t(0), kMaxChunkSize + 1, uint64_t(1) << 31}) {
    SCOPED_TRACE(chunk);
    m_.ChunkSize = chunk;
    const std::string key = fmt::format("/vm1_os/{}_snap2.zst", chunk);
    auto o = m_.ProcessIncrementalBackup("vm1_os_snap1", "vm1_os_snap2", key);
    ASSERT_FALSE(o.Err);
    EXPECT_EQ(
        o.Err.error().message(),
        fmt::format("thin_delta output validation failed: the pool's chunk size {} is outside 1 to 1073741824", chunk));
    EXPECT_TRUE(server_->Control("/_test/object?bucket=" + bucket_ + "&key=" + key).as_object().contains("missing"));
  }
  EXPECT_EQ(server_->Control("/_test/uploads?bucket=" + bucket_).at("open").as_int64(), 0);
}

TEST_F(Streams, ShortDeviceAbortsTheUpload) {
  std::string dev = Device("vm1_os_snap2", 8);
  // The file is cut to 7 chunks plus 100 bytes while lv_size_ stays at 8 chunks. Validation
  // passes, and the read of chunk 7 hits end of file.
  std::filesystem::resize_file(dev, 4096 * 7 + 100);
  delta_ = "<superblock><diff><right_only begin=\"7\" length=\"1\"/></diff></superblock>";
  lv_size_ = 8 * 4096;
  auto o = m_.ProcessIncrementalBackup("vm1_os_snap1", "vm1_os_snap2", "/vm1_os/7_snap2.zst");
  ASSERT_FALSE(o.Err);
  EXPECT_EQ(o.Err.error().message(),
            "failed to archive changes: unexpected EOF reading block 7 at offset 28672: read only 100 of 4096 bytes "
            "(disk may be corrupted or truncated)");
  // The aborted stream leaves no open upload and no object under the key.
  EXPECT_EQ(server_->Control("/_test/uploads?bucket=" + bucket_).at("open").as_int64(), 0);
  EXPECT_TRUE(server_->Control("/_test/object?bucket=" + bucket_ + "&key=/vm1_os/7_snap2.zst").as_object().contains("missing"));
}

TEST_F(Streams, FullImageIsTheWholeDevice) {
  Device("vm1_os_full", 5);
  std::string dev = m_.dev_root + "/vg0/vm1_os_full";
  auto o = m_.ProcessFullBackup("vm1_os_full", "/vm1_os/8_full.zst");
  ASSERT_TRUE(o.Err) << o.Err.error().message();
  // The stored object is the device file byte for byte. ReadOps is 0 because 20480 bytes are less
  // than one 64 KiB unit.
  EXPECT_TRUE(Stored("/vm1_os/8_full.zst") == base::ReadFile(dev).value());
  EXPECT_EQ(o.Metrics.SourceBytes, 5 * 4096);
  EXPECT_EQ(o.Metrics.ReadOps, 0);
  EXPECT_NE(printed_.find("LV Size: 20480\n"), std::string::npos);

  // A snapshot with no device file fails at open, with the device path in the message.
  auto missing = m_.ProcessFullBackup("vm1_os_gone", "/vm1_os/9_full.zst");
  ASSERT_FALSE(missing.Err);
  EXPECT_TRUE(missing.Err.error().message().starts_with("failed to open block device " + m_.dev_root +
                                                        "/vg0/vm1_os_gone: "));
}

}  // namespace
}  // namespace backup
