/*
 * Implements the stream pieces: filling a buffer from any reader, a pipe that lends the writer's
 * own bytes to the reader under one mutex and condition variable, a writer that sleeps against a
 * running due time, Zstandard compression and decompression, an unbuffered stdout writer and a
 * descriptor closer. Writers pass data to the next writer in their chain and readers pull from
 * their source, so each stage's error goes back to its caller unchanged.
 */
#include "pkg/backup/stream.h"

#include <unistd.h>
#include <zstd.h>

#include <cstring>

namespace backup {

// Stops early only at the end of the stream, so a count below n means the stream was shorter; an
// error drops the bytes already counted.
base::Result<size_t> ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k) return k;
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

std::pair<std::shared_ptr<Pipe::WriteEnd>, std::shared_ptr<Pipe::ReadEnd>> Pipe::Make() {
  // Both ends hold the same Pipe through shared_ptr, so it stays alive while either end does.
  auto p = std::make_shared<Pipe>();
  return {std::make_shared<WriteEnd>(p), std::make_shared<ReadEnd>(p)};
}

base::Status Pipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  // A reader's error is checked first, so it wins over a closed write end.
  if (read_err_) return base::Fail(*read_err_);
  if (write_closed_) return base::Fail("write on closed pipe");
  // The caller's bytes are lent without a copy; the wait below keeps them alive until they are
  // taken or the reader gives up. An empty write returns at once.
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || read_err_; });
  // Woken by a reader error with bytes left: the view is dropped so nothing points at the caller's
  // buffer after the return.
  if (!pending_.empty()) {
    pending_ = {};
    return base::Fail(*read_err_);
  }
  return base::Ok();
}

base::Result<size_t> Pipe::Read(char* buf, size_t n) {
  std::unique_lock lock(mu_);
  // Pending bytes are served before the write-end close is looked at; only an empty pipe reports
  // the end or the writer's error.
  cv_.wait(lock, [&] { return !pending_.empty() || write_closed_ || read_err_; });
  if (read_err_) return base::Fail("read on closed pipe");
  if (pending_.empty()) {
    if (write_err_) return base::Fail(*write_err_);
    return size_t{0};
  }
  // A short read leaves the rest pending: 11 bytes read 5 at a time leave 6, and the writer keeps
  // waiting.
  size_t k = std::min(n, pending_.size());
  std::memcpy(buf, pending_.data(), k);
  pending_.remove_prefix(k);
  // The writer is woken only once its whole write is taken.
  if (pending_.empty()) cv_.notify_all();
  return k;
}

void Pipe::CloseWrite(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  // Only the first close counts, so a later call cannot replace its error.
  if (write_closed_) return;
  write_closed_ = true;
  write_err_ = std::move(err);
  cv_.notify_all();
}

void Pipe::CloseRead(base::Error err) {
  std::lock_guard lock(mu_);
  // As on the write end, the first reader error is kept.
  if (read_err_) return;
  read_err_ = std::move(err);
  cv_.notify_all();
}

// For example, 1000 bytes/s gives 1,000,000 ns per byte.
RateLimitedWriter::RateLimitedWriter(Writer& next, int64_t bytes_per_second, Pacer pacer,
                                     std::chrono::nanoseconds burst)
    : next_(next), ns_per_byte_(1e9 / double(bytes_per_second)), pacer_(std::move(pacer)), burst_(burst) {}

base::Status RateLimitedWriter::Write(std::string_view data) {
  // The bytes go on before any wait, and a failed write charges no time.
  if (auto st = next_.Write(data); !st) return st;
  auto now = pacer_.now();
  // Allowance saved while idle is capped at the burst.
  if (!due_ || *due_ < now - burst_) due_ = now - burst_;
  *due_ += std::chrono::nanoseconds(int64_t(double(data.size()) * ns_per_byte_));
  // At 1000 bytes/s with a 100 ms burst, 500 bytes at t=0 make due -100+500 = 400 ms, slept until;
  // 1500 more bytes move it to 1900 ms.
  if (*due_ > now) pacer_.sleep_until(*due_);
  return base::Ok();
}

ZstdWriter::ZstdWriter(Writer& next, int level)
    : next_(next), ctx_(ZSTD_createCCtx()), out_size_(ZSTD_CStreamOutSize()) {
  auto* c = static_cast<ZSTD_CCtx*>(ctx_);
  // The level and the content checksum apply to the frame this context writes.
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  out_ = std::make_unique<char[]>(out_size_);
}

ZstdWriter::~ZstdWriter() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx_)); }

// One compress call fills at most one output buffer, so the loop forwards each filled part and
// repeats until the step is finished.
base::Status ZstdWriter::Drive(std::string_view data, int mode) {
  auto* c = static_cast<ZSTD_CCtx*>(ctx_);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{out_.get(), out_size_, 0};
    size_t left = ZSTD_compressStream2(c, &out, &in, ZSTD_EndDirective(mode));
    if (ZSTD_isError(left)) return base::Fail("zstd: {}", ZSTD_getErrorName(left));
    if (out.pos > 0)
      if (auto st = next_.Write({out_.get(), out.pos}); !st) return st;
    // For the end step, left counts bytes still to flush and the frame is done at 0; otherwise all
    // input being consumed is enough, and output may stay in the context for a later call.
    bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
    if (done) return base::Ok();
  }
}

base::Status ZstdWriter::Write(std::string_view data) {
  if (closed_) return base::Fail("write on closed compressor");
  // An empty write is not driven, so nothing is flushed early.
  if (data.empty()) return base::Ok();
  return Drive(data, ZSTD_e_continue);
}

base::Status ZstdWriter::Close() {
  // A second Close does nothing and writes no second frame; next_ is not closed here.
  if (closed_) return base::Ok();
  closed_ = true;
  return Drive({}, ZSTD_e_end);
}

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    // A partial write continues from where it stopped; a failing or zero-byte write ends the loop
    // without writing the rest.
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

UniqueFd::~UniqueFd() {
  // A negative value holds no descriptor.
  if (fd_ >= 0) ::close(fd_);
}

ZstdReader::ZstdReader(Reader& src)
    : src_(src), ctx_(ZSTD_createDCtx()), in_(std::make_unique<char[]>(ZSTD_DStreamInSize())),
      in_cap_(ZSTD_DStreamInSize()) {}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx_)); }

base::Result<size_t> ZstdReader::Read(char* buf, size_t n) {
  auto* d = static_cast<ZSTD_DCtx*>(ctx_);
  for (;;) {
    // The input buffer is refilled only once fully consumed, and a 0 from the source marks it
    // finished.
    if (in_pos_ == in_len_ && !src_done_) {
      auto k = src_.Read(in_.get(), in_cap_);
      if (!k) return k;
      in_pos_ = 0;
      in_len_ = *k;
      if (*k == 0) src_done_ = true;
    }
    // With the input and the source both spent, the result depends on the frames seen: an unended
    // frame or none at all is an error, otherwise 0 ends the stream.
    if (in_pos_ == in_len_ && src_done_) {
      if (frame_open_) return base::Fail("zstd: stream ends inside a frame");
      if (!any_frame_) return base::Fail("zstd: no frame in the stream");
      return size_t{0};
    }
    ZSTD_inBuffer in{in_.get(), in_len_, in_pos_};
    ZSTD_outBuffer out{buf, n, 0};
    size_t left = ZSTD_decompressStream(d, &out, &in);
    in_pos_ = in.pos;
    if (ZSTD_isError(left)) return base::Fail("zstd: {}", ZSTD_getErrorName(left));
    // A nonzero left means the current frame still needs input; 0 means it ended, and any
    // following frame is decoded by later calls.
    frame_open_ = left != 0;
    any_frame_ = true;
    // A call that produced nothing loops for more input instead of returning 0, which would mean
    // the end of the stream.
    if (out.pos > 0) return out.pos;
  }
}

}  // namespace backup
