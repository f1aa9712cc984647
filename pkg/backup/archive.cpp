/*
 * Streams a volume's data to S3 in two shapes. ProcessFullBackup copies the whole snapshot device
 * byte for byte. ProcessIncrementalBackup asks the pool which chunks changed between two
 * snapshots, validates that report and hands it to ArchiveChanges, which writes the LVMARCH layout
 * from archive_format.h. Once an upload is open, both streams write through its Top() writer and
 * end in one of two helpers. Finish runs on success: it closes the writer and the pipe and
 * collects the uploader's result into the StreamOutcome. Abandon runs on any error: it closes the
 * pipe with an error and waits for the uploader.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "pkg/backup/archive_format.h"
#include "pkg/backup/s3.h"
#include "pkg/backup/thin.h"
#include "pkg/base/log.h"

namespace backup {
namespace {

auto Now() { return std::chrono::system_clock::now(); }

// Progress of one stream: percent lines for the task log, or a bar on
// standard error for a person at a terminal.
class Progress {
 public:
  // Nothing is reported while total is zero or negative. Each whole percentage is reported only
  // when it rises past the last one, so 0% never shows: with a total of 3 and Add(1) three times,
  // the lines are 33, 66 and 100.
  Progress(const SnapshotManager& m, int64_t total, bool bar, std::string title)
      : m_(m), total_(total), bar_(bar), title_(std::move(title)) {}
  // Ends the bar's line so later output starts on a fresh line; nothing is written if the bar was
  // never drawn.
  ~Progress() {
    if (bar_ && drawn_) std::fputs("\n", stderr);
  }
  void Add(int64_t n) {
    done_ += n;
    if (total_ <= 0) return;
    int p = int(done_ * 100 / total_);
    if (p <= last_) return;
    last_ = p;
    if (bar_) {
      // The bar is 50 columns wide with one '#' per two percent, and the carriage return redraws
      // it in place; at 67% it holds 33 marks.
      std::fprintf(stderr, "\r%s [%-50s] %3d%%", title_.c_str(), std::string(size_t(p / 2), '#').c_str(), p);
      drawn_ = true;
    } else {
      m_.Print(fmt::format("{}\n", p));
    }
  }

 private:
  const SnapshotManager& m_;
  int64_t total_, done_ = 0;
  int last_ = 0;
  bool bar_, drawn_ = false;
  std::string title_;
};

// A caller-supplied interactive hook wins; otherwise a terminal on standard output selects the bar
// over percentage lines.
bool Interactive(const SnapshotManager& m) { return m.interactive ? m.interactive() : ::isatty(STDOUT_FILENO) == 1; }

// Ends the pipeline normally, takes its result and fills the outcome from it.
void Finish(const SnapshotManager& m, Upload& up, StreamOutcome& o) {
  // The top writer is closed first so what it holds reaches the pipe. If that close fails, the
  // pipe is closed with the same error, so the uploader receives that error rather than a normal
  // end of stream.
  m.Print("Waiting for S3 Uploader to finish\n");
  if (auto st = up.Top().Close(); !st)
    up.GetPipe().CloseWithError(st.error());
  else
    (void)up.GetPipe().Close();
  // Blocks until the uploader reports. A channel that yields no result is turned into a failure
  // with a size of zero.
  auto r = up.Results().Receive();
  m.Print("S3 Uploader is finished\n");
  UploadResult res = r ? std::move(*r) : UploadResult{0, base::Fail("upload ended without a result")};
  // EndTime is taken only after the uploader has reported, so the duration includes the end of the
  // upload.
  o.Metrics.EndTime = Now();
  o.Metrics.CompressedBytes = res.Size;
  o.Size = res.Size;
  // The outcome's error is the upload's own result, so a failed upload fails the stream even when
  // every write returned success.
  o.Err = std::move(res.Err);
}

// Closes the pipe with an error, then waits for the uploader's result and discards it; the tests
// expect no open upload and no stored object afterwards.
void Abandon(Upload& up, const char* why) {
  up.GetPipe().CloseWithError(base::Error(why));
  (void)up.Results().Receive();
}

}  // namespace

StreamOutcome SnapshotManager::ArchiveChanges(const ThinDiff& diff, const std::string& device,
                                              const std::string& key) const {
  StreamOutcome o;
  o.Metrics.StartTime = Now();
  auto opened = S3->OpenS3Writer(key);
  if (!opened) {
    o.Err = base::Fail("openS3writer: {}", opened.error().message());
    return o;
  }
  Upload& up = **opened;
  Print("S3 Uploader is ready\n");
  // Every failure after the upload is open goes through this lambda. It abandons the upload and
  // returns a copy of the outcome carrying the error.
  auto fail = [&](base::Error e) {
    Abandon(up, "archive operation failed");
    o.Err = base::Fail(std::move(e));
    return o;
  };

  UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(base::Errorf("failed to open source device {}: {}", device, std::strerror(errno)));

  std::vector<Range> kept;
  bool flush = false;
  // Only 'different' and 'right_only' ranges carry data from the newer snapshot; 'same' and
  // 'left_only' are dropped. The order is GetAllRanges' own: the golden test expects 'different'
  // before 'right_only' even though thin_delta listed them the other way round.
  for (auto& r : diff.GetAllRanges()) {
    if (r.Type != "different" && r.Type != "right_only") continue;
    // Only a 'different' range with at least one chunk asks for a flush. Zero-length ranges are
    // still kept and become empty range headers.
    if (r.Type == "different" && r.Length > 0) flush = true;
    kept.push_back(std::move(r));
  }
  if (flush) {
    base::Logf("Detected 'different' blocks, flushing thin pool...");
    // A failed flush is only logged and archiving goes ahead; the pause after it is flush_pause,
    // zero in tests.
    if (auto st = FlushThinPool(); !st) base::Logf("Warning: thin pool flush failed: {}", st.error().message());
    std::this_thread::sleep_for(flush_pause);
  }
  base::Logf("Archiving {} changed ranges from {}", kept.size(), device);
  // The range count field is 32 bits wide; more ranges cannot be described.
  if (kept.size() > kMaxRangeCount) return fail(base::Errorf("too many ranges for one archive: {}", kept.size()));

  // total counts chunks, not bytes: ranges of 2 and 1 chunks give 3, and with 4096-byte chunks
  // SourceBytes becomes 12288.
  uint64_t total = 0;
  for (const auto& r : kept) total += r.Length;
  // The header goes out before any range, and its range count has already passed the limit check,
  // so the uint32 cast keeps every bit.
  if (auto st = up.Top().Write(EncodeArchiveHeader({kArchiveVersion, ChunkSize, uint32_t(kept.size())})); !st)
    return fail(base::Errorf("failed to write header: {}", st.error().message()));
  o.Metrics.SourceBytes = int64_t(total * ChunkSize);

  // Here progress is measured in chunks, with one Add per chunk written.
  Progress progress(*this, int64_t(total), Interactive(*this), "archiving");
  auto chunk = std::make_unique<char[]>(ChunkSize);
  for (size_t j = 0; j < kept.size(); ++j) {
    const Range& r = kept[j];
    // Only the two kept kinds reach this point, so anything that is not 'different' is
    // 'right_only'.
    uint32_t type = r.Type == "different" ? kRangeDifferent : kRangeRightOnly;
    if (auto st = up.Top().Write(EncodeRangeHeader({r.Begin, r.Length, type})); !st)
      return fail(base::Errorf("failed to write range header {}: {}", j, st.error().message()));
    for (uint64_t n = r.Begin; n < r.Begin + r.Length; ++n) {
      // Each chunk is read at its own offset, n times ChunkSize. A seek that lands anywhere else
      // fails the archive instead of reading from the wrong place.
      off_t off = off_t(n * ChunkSize);
      off_t at = ::lseek(fd.get(), off, SEEK_SET);
      if (at < 0) return fail(base::Errorf("failed to seek to block {} (offset {}): {}", n, off, std::strerror(errno)));
      if (at != off) return fail(base::Errorf("seek mismatch: requested {}, got {}", off, at));
      size_t got = 0;
      // Short reads are continued and EINTR is retried. End of file before a whole chunk fails the
      // archive: a device of 7 chunks plus 100 bytes fails on chunk 7 at offset 28672 after
      // reading 100 bytes.
      while (got < ChunkSize) {
        ssize_t k = ::read(fd.get(), chunk.get() + got, ChunkSize - got);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return fail(base::Errorf("failed to read block {} at offset {}: {}", n, off, std::strerror(errno)));
        if (k == 0)
          return fail(base::Errorf(
              "unexpected EOF reading block {} at offset {}: read only {} of {} bytes (disk may be corrupted or "
              "truncated)",
              n, off, got, ChunkSize));
        got += size_t(k);
      }
      // ReadOps counts chunks, not read calls, so a chunk fetched in several short reads counts
      // once.
      ++o.Metrics.ReadOps;
      if (auto st = up.Top().Write({chunk.get(), ChunkSize}); !st)
        return fail(base::Errorf("failed to write block {}: {}", n, st.error().message()));
      progress.Add(1);
    }
  }

  Finish(*this, up, o);
  return o;
}

StreamOutcome SnapshotManager::ProcessIncrementalBackup(const std::string& older, const std::string& newer,
                                                        const std::string& key) const {
  StreamOutcome o;
  base::Logf("Starting incremental backup from {} to {}", older, newer);
  // Both snapshot names must resolve to IDs before the pool is asked for the block changes between
  // them.
  auto older_id = GetSnapshotID(older);
  if (!older_id) {
    o.Err = base::Fail("failed to get ID for snapshot {}: {}", older, older_id.error().message());
    return o;
  }
  auto newer_id = GetSnapshotID(newer);
  if (!newer_id) {
    o.Err = base::Fail("failed to get ID for snapshot {}: {}", newer, newer_id.error().message());
    return o;
  }
  base::Logf("Analyzing changes between snapshot #{} and #{}", *older_id, *newer_id);
  auto diff = GetBlockChanges(*older_id, *newer_id);
  if (!diff) {
    o.Err = base::Fail("failed to get block changes: {}", diff.error().message());
    return o;
  }
  base::Logf("Found ranges: {} same, {} different, {} right_only, {} left_only", diff->SameRanges.size(),
             diff->DiffRanges.size(), diff->RightOnlyRanges.size(), diff->LeftOnlyRanges.size());
  auto size = GetLVSize(VG, newer);
  if (!size) {
    o.Err = base::Fail("failed to get LV size for validation: {}", size.error().message());
    return o;
  }
  // Checked before anything is stored: an archive whose chunk size its own
  // reader refuses would be a backup that can never be restored.
  if (ChunkSize == 0 || ChunkSize > kMaxChunkSize) {
    o.Err = base::Fail("thin_delta output validation failed: the pool's chunk size {} is outside 1 to {}", ChunkSize,
                       kMaxChunkSize);
    return o;
  }
  // The check above keeps this division away from zero. The volume's size in chunks bounds every
  // range: 32768 bytes with 4096-byte chunks give a maximum of 8.
  uint64_t max = *size / ChunkSize;
  if (auto st = ValidateThinDeltaRanges(*diff, max); !st) {
    o.Err = base::Fail("thin_delta output validation failed: {}", st.error().message());
    return o;
  }
  base::Logf("Validated thin_delta ranges (LV size: {} bytes, max blocks: {})", *size, max);
  // The device path is filled in before the skip check, so a caller can remove the snapshot even
  // when nothing is archived.
  o.Device = fmt::format("{}/{}/{}", dev_root, VG, newer);
  // A skip needs all three changed kinds to be empty. A report with only 'left_only' ranges still
  // produces an archive, one that holds no chunk data.
  if (diff->DiffRanges.empty() && diff->RightOnlyRanges.empty() && diff->LeftOnlyRanges.empty()) {
    base::Logf("{}", ErrSnapshotSkipped.text);
    // The skip comes back as an error value; callers tell it apart from real failures with
    // base::Is against ErrSnapshotSkipped.
    o.Err = base::Fail(ErrSnapshotSkipped);
    return o;
  }
  base::Logf("Reading changed data from newer snapshot: {}", o.Device);
  StreamOutcome a = ArchiveChanges(*diff, o.Device, key);
  a.Device = o.Device;
  // A falsy Err means failure, and it is wrapped so the message reads 'failed to archive changes:
  // ...'.
  if (!a.Err) {
    a.Err = base::Fail(a.Err.error().Wrap("failed to archive changes"));
    return a;
  }
  base::Logf("Successfully created archive at {}", key);
  return a;
}

StreamOutcome SnapshotManager::ProcessFullBackup(const std::string& snapshot, const std::string& key) const {
  StreamOutcome o;
  o.Metrics.StartTime = Now();
  base::Logf("Starting full backup of {} on {}", snapshot, VG);
  o.Device = fmt::format("{}/{}/{}", dev_root, VG, snapshot);
  // The device is opened before the upload, so a missing snapshot fails without ever starting an
  // upload.
  UniqueFd fd(::open(o.Device.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    o.Err = base::Fail("failed to open block device {}: {}", o.Device, std::strerror(errno));
    return o;
  }
  auto opened = S3->OpenS3Writer(key);
  if (!opened) {
    o.Err = base::Fail("openS3writer: {}", opened.error().message());
    return o;
  }
  Upload& up = **opened;
  Print("S3 Uploader is ready\n");
  auto fail = [&](base::Error e) {
    Abandon(up, "full backup operation failed");
    o.Err = base::Fail(std::move(e));
    return o;
  };
  auto size = GetLVSize(VG, snapshot);
  if (!size) return fail(base::Errorf("getLVsize: {}", size.error().message()));
  // ReadOps is derived from the size in 64 KiB units, not counted from reads: 20480 bytes give 0.
  o.Metrics.SourceBytes = int64_t(*size);
  o.Metrics.ReadOps = int64_t(*size / 65536);

  Progress progress(*this, int64_t(*size), Interactive(*this), "copying disk");
  // The stream ends at the device's end of file, not at the reported size. Progress is counted in
  // bytes against that size.
  char buf[32768];
  for (;;) {
    ssize_t k = ::read(fd.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return fail(base::Errorf("read {}: {}", o.Device, std::strerror(errno)));
    if (k == 0) break;
    if (auto st = up.Top().Write({buf, size_t(k)}); !st) return fail(st.error());
    progress.Add(k);
  }

  Finish(*this, up, o);
  return o;
}

}  // namespace backup
