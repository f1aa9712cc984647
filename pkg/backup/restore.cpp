/*
 * Writes backup objects from S3 back onto a block device. Restore checks the target and takes the
 * volume lock named after the target path. It then builds the key list: a full key alone, or, for
 * an incremental, the full it rests on and every incremental of that same full up to the wanted
 * one, in the order ParseS3Backups lists them. Each key gets its own RestoreManager. A full image
 * is decompressed and copied from offset 0. An archive is read as a header, then range headers
 * each followed by Length chunks; changed chunks are written at chunk number times ChunkSize, then
 * read back and compared.
 */
#include "pkg/backup/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "pkg/backup/archive_format.h"
#include "pkg/backup/lock.h"
#include "pkg/backup/s3.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace backup {
namespace {

constexpr double kGiB = 1073741824.0;

// Exactly n bytes, or an error saying how many came.
base::Status ReadExact(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k) return std::unexpected(k.error());
    if (*k == 0) return base::Fail("unexpected end of archive after {} of {} bytes", got, n);
    got += *k;
  }
  return base::Ok();
}

// Retries EINTR and short writes. A zero-byte write stops the loop and ends in the
// incomplete-write error; what prefixes any errno message.
base::Status WriteAll(int fd, const char* p, size_t n, const char* what) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::write(fd, p + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::Fail("{}: {}", what, std::strerror(errno));
    if (k == 0) break;
    done += size_t(k);
  }
  if (done != n) return base::Fail("incomplete target write: wrote {} bytes, expected {}", done, n);
  return base::Ok();
}

std::string Hex(std::string_view b) { return base::ToLower(base::HexEncode(b)); }

}  // namespace

// Uses standard output when no print callback is set.
void RestoreManager::Print(std::string_view text) const {
  if (print)
    print(text);
  else
    WriteStdout(text);
}

// Asks blockdev for the size in bytes; the output is trimmed, and anything that is not a
// non-negative number is refused.
base::Result<uint64_t> GetDeviceSize(const std::string& path, const ProgramRunner& run) {
  auto r = run({"blockdev", "--getsize64", path}, false);
  if (!r.status) return base::Fail("failed to get device size: {}", r.status.error().message());
  auto n = base::ParseInt(base::TrimView(r.output));
  if (!n || *n < 0) return base::Fail("failed to parse device size: invalid number {:?}", base::Trim(r.output));
  return uint64_t(*n);
}

// The target must exist and open for writing; a file that is not a block device only draws a
// warning.
base::Status RestoreManager::VerifyTarget() const {
  struct stat st {};
  if (::stat(Target.c_str(), &st) != 0) return base::Fail("target device does not exist: {}", std::strerror(errno));
  if (!S_ISBLK(st.st_mode)) base::Logf("Warning: target is not a device file, proceeding anyway");
  int fd = ::open(Target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("cannot open target device for writing: {}", std::strerror(errno));
  ::close(fd);
  return base::Ok();
}

base::Status RestoreManager::RestoreFull() {
  base::Logf("Starting full restore of {} to {}", Key, Target);
  auto obj = S3->GetObject(Key);
  if (!obj) return std::unexpected(obj.error());
  return RestoreFullFrom(**obj);
}

// Copies the decompressed image in 1 MiB pieces, each capped at the space left, so nothing is
// written past the device size. A shorter image leaves the rest of the device as it was.
base::Status RestoreManager::RestoreFullFrom(Reader& src) {
  ZstdReader z(src);
  auto size = GetDeviceSize(Target, run);
  if (!size) return base::Fail("cannot determine target device size: {}", size.error().message());
  base::Logf("Target device size: {} bytes ({:.2f} GB)", *size, double(*size) / kGiB);
  UniqueFd fd(::open(Target.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail("failed to open target device: {}", std::strerror(errno));
  auto buf = std::make_unique<char[]>(1 << 20);
  uint64_t written = 0;
  while (written < *size) {
    auto n = z.Read(buf.get(), std::min<uint64_t>(1 << 20, *size - written));
    if (!n) return base::Fail("failed to copy data: {}", n.error().message());
    if (*n == 0) break;
    if (auto st = WriteAll(fd.get(), buf.get(), *n, "write"); !st)
      return base::Fail("failed to copy data: {}", st.error().message());
    written += *n;
  }
  // Once the device is full, one more byte means the image is larger than the device: an error,
  // though the data already written stays.
  char extra;
  auto more = z.Read(&extra, 1);
  if (!more) return base::Fail("failed to copy data: {}", more.error().message());
  if (*more > 0)
    return base::Fail(
        "target device too small: backup contains more data than target device can hold ({} bytes written, target "
        "size {} bytes)",
        written, *size);
  Print(fmt::format("Written {} bytes to device\n", written));
  Print("Syncing\n");
  ::fsync(fd.get());
  return base::Ok();
}

base::Status RestoreManager::RestoreData() {
  base::Logf("Starting binary restore from {} to {}", Key, Target);
  auto obj = S3->GetObject(Key);
  if (!obj) return std::unexpected(obj.error());
  return RestoreDataFrom(**obj);
}

// The fixed-size header comes first; its chunk size replaces ChunkSize and sizes both buffers.
base::Status RestoreManager::RestoreDataFrom(Reader& src) {
  ZstdReader z(src);
  std::string hb(kArchiveHeaderSize, '\0');
  if (auto st = ReadExact(z, hb.data(), hb.size()); !st)
    return base::Fail("failed to read archive header: {}", st.error().message());
  auto h = DecodeArchiveHeader(hb);
  if (!h) return std::unexpected(h.error());
  ChunkSize = h->ChunkSize;
  base::Logf("Binary archive: version={}, chunk_size={}, range_count={}", h->Version, h->ChunkSize, h->RangeCount);
  auto size = GetDeviceSize(Target, run);
  if (!size) return base::Fail("cannot determine target device size: {}", size.error().message());
  base::Logf("Target device size: {} bytes ({:.2f} GB)", *size, double(*size) / kGiB);
  // Read-write because every written block is read back.
  UniqueFd fd(::open(Target.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail("failed to open target device: {}", std::strerror(errno));

  auto chunk = std::make_unique<char[]>(ChunkSize);
  auto back = std::make_unique<char[]>(ChunkSize);
  uint64_t restored = 0;
  for (uint32_t i = 1; i <= h->RangeCount; ++i) {
    std::string rb(kRangeHeaderSize, '\0');
    if (auto st = ReadExact(z, rb.data(), rb.size()); !st)
      return base::Fail("failed to read range header {}: {}", i, st.error().message());
    RangeHeader r = DecodeRangeHeader(rb);
    base::Logf("Processing range {}/{}: begin={}, length={}, type={}", i, h->RangeCount, r.Begin, r.Length,
               RangeTypeName(r.Type));
    // Only these two types are written, but every range's chunks are read, so the stream stays
    // aligned with the next range header.
    bool write = r.Type == kRangeDifferent || r.Type == kRangeRightOnly;
    for (uint64_t b = 0; b < r.Length; ++b) {
      // A stream that ends early is a corrupt or cut archive: never a success.
      if (auto st = ReadExact(z, chunk.get(), ChunkSize); !st)
        return base::Fail("failed to read block data for range {}, block {} (incomplete restore, disk may be corrupted): {}",
                          i, b, st.error().message());
      if (!write) continue;
      uint64_t n = r.Begin + b;
      // A chunk number from the archive may lie beyond what 64 bits can address.
      bool addressable = n >= r.Begin && n < (UINT64_MAX - ChunkSize) / ChunkSize;
      // end is the first byte after the chunk: chunk 3 at 4096 gives 16384, which must not exceed
      // the device size.
      uint64_t end = addressable ? n * ChunkSize + ChunkSize : UINT64_MAX;
      if (!addressable || end > *size)
        return base::Fail(
            "target device too small: restore requires writing to offset {} but target is only {} bytes ({:.2f} GB)",
            end, *size, double(*size) / kGiB);
      off_t off = off_t(n * ChunkSize);
      off_t at = ::lseek(fd.get(), off, SEEK_SET);
      if (at < 0) return base::Fail("failed to seek to target offset {}: {}", off, std::strerror(errno));
      if (at != off) return base::Fail("target seek mismatch: requested {}, got {}", off, at);
      if (auto st = WriteAll(fd.get(), chunk.get(), ChunkSize, "failed to write block to target"); !st) return st;
      // Syncs after each block of the "different" type; a failed sync is only logged.
      if (r.Type == kRangeDifferent && ::fsync(fd.get()) != 0)
        base::Logf("Warning: sync failed for different block: {}", std::strerror(errno));
      // Seeks back to the same offset to read back exactly what was just written.
      if (::lseek(fd.get(), off, SEEK_SET) != off)
        return base::Fail("failed to seek for verification: {}", std::strerror(errno));
      size_t got = 0;
      while (got < ChunkSize) {
        ssize_t k = ::read(fd.get(), back.get() + got, ChunkSize - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return base::Fail("failed to read back for verification: {}", k < 0 ? std::strerror(errno) : "EOF");
        got += size_t(k);
      }
      // On a mismatch, logs both four-byte checksums and the first 32 bytes in hex, then fails;
      // earlier blocks stay written.
      if (std::memcmp(chunk.get(), back.get(), ChunkSize) != 0) {
        std::string_view a(chunk.get(), ChunkSize), v(back.get(), ChunkSize);
        base::Logf("CORRUPTION DETECTED: block {}", n);
        base::Logf("  Original checksum: {:x}", CalculateChecksum(a));
        base::Logf("  Verify checksum: {:x}", CalculateChecksum(v));
        base::Logf("  Original sample: {}", Hex(a.substr(0, 32)));
        base::Logf("  Verify sample: {}", Hex(v.substr(0, 32)));
        return base::Fail("verification failed for block {}: data corruption detected", n);
      }
      // Counts only bytes that were written and verified, not skipped chunks.
      restored += ChunkSize;
    }
  }
  if (::fsync(fd.get()) != 0) base::Logf("Warning: final sync failed: {}", std::strerror(errno));
  base::Logf("Successfully restored {} ranges ({} bytes) to {}", h->RangeCount, restored, Target);
  return base::Ok();
}

base::Status Restore(Client& client, const std::string& key, const std::string& target, const std::string& lock_dir,
                     std::function<void(std::string_view)> print) {
  RestoreManager probe;
  probe.Key = key;
  probe.Target = target;
  probe.S3 = &client;
  probe.print = print;
  if (auto st = probe.VerifyTarget(); !st) return base::Fail("target verification failed: {}", st.error().message());
  // "/dev/vg0/vm1_os" gives "vg0/vm1_os", the same lock file a backup of that volume takes, so the
  // two exclude each other.
  std::string lock_name = target.starts_with("/dev/") ? target.substr(5) : target;
  auto lock = LockLV(lock_name, lock_dir);
  if (!lock) return base::Fail("cannot start restore: {}", lock.error().message());

  // The objects to write, in order: the key alone for a full image; for an
  // archive its full and every incremental of the chain up to it.
  std::vector<std::string> keys;
  if (key.ends_with("_full.zst")) {
    keys.push_back(key);
  } else {
    // "/vm1_os/1700000100_snap1.zst" splits into "", "vm1_os", ..., so parts[1] is the volume
    // name.
    auto parts = base::Split(key, "/");
    std::string lv = parts.size() > 1 ? parts[1] : "";
    auto chain = client.ParseS3Backups(lv);
    if (!chain) return base::Fail("incremental restore failed: {}", chain.error().message());
    // If the key is listed more than once, the last match is used.
    const BackupListItem* want = nullptr;
    for (const auto& it : *chain)
      if (it.FilePathFull == key) want = &it;
    if (!want || !want->FullParent)
      return base::Fail("incremental restore failed: {} is not an incremental of a full backup of {}", key, lv);
    // Takes the wanted item's full and the incrementals of that same full whose times lie between
    // the two. Example: a full at 1700000000 and snap1 at 1700000100 give both keys.
    for (const auto& it : *chain)
      if (it.Timestamp >= want->FullParent->Timestamp && it.Timestamp <= want->Timestamp &&
          (it.FilePathFull == want->FullParent->FilePathFull ||
           (it.FullParent && it.FullParent->FilePathFull == want->FullParent->FilePathFull)))
        keys.push_back(it.FilePathFull);
  }
  for (const auto& k : keys) {
    // A fresh manager per key, so one archive's ChunkSize never carries over to the next.
    RestoreManager m;
    m.Key = k;
    m.Target = target;
    m.S3 = &client;
    m.print = print;
    if (k.ends_with("_full.zst")) {
      if (auto st = m.RestoreFull(); !st) return base::Fail("full restore failed: {}", st.error().message());
    } else if (auto st = m.RestoreData(); !st) {
      return base::Fail("incremental restore failed: {}", st.error().message());
    }
  }
  // The probe object is reused only to print through the same callback.
  probe.Print("Restore completed successfully!\n");
  return base::Ok();
}

}  // namespace backup
