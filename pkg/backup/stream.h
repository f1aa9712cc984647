// The byte streams a backup passes through on its way to and from storage:
// writer and reader interfaces, an unbuffered pipe between two threads, a
// writer that holds its caller to an average rate, and a Zstandard
// compressor. None of them owns what it writes into; the destination must
// outlive the writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"

namespace backup {

class Writer {
 public:
  virtual ~Writer() = default;
  // All of data is taken, or the error says why not.
  virtual base::Status Write(std::string_view data) = 0;
  // Ends the stream; what Close passes on is up to each writer.
  virtual base::Status Close() = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 only at the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads until buf holds n bytes or the stream ends; the count read so far is
// lost on an error, as the callers give up then.
base::Result<size_t> ReadFull(Reader& r, char* buf, size_t n);

// A pipe without a buffer: a write returns only once the reader has taken
// every byte of it, so the writer runs at the reader's pace. Either side may
// close with an error, which the other side then gets from its next call.
// One writer thread and one reader thread.
class Pipe {
 public:
  class WriteEnd : public Writer {
   public:
    explicit WriteEnd(std::shared_ptr<Pipe> p) : pipe_(std::move(p)) {}
    base::Status Write(std::string_view data) override { return pipe_->Write(data); }
    // End of stream: the reader gets 0 once it has taken everything.
    base::Status Close() override {
      pipe_->CloseWrite(std::nullopt);
      return base::Ok();
    }
    // The reader gets err instead of the end of the stream.
    void CloseWithError(base::Error err) { pipe_->CloseWrite(std::move(err)); }

   private:
    std::shared_ptr<Pipe> pipe_;
  };
  class ReadEnd : public Reader {
   public:
    explicit ReadEnd(std::shared_ptr<Pipe> p) : pipe_(std::move(p)) {}
    base::Result<size_t> Read(char* buf, size_t n) override { return pipe_->Read(buf, n); }
    // The writer's next (or current) write fails with err.
    void CloseWithError(base::Error err) { pipe_->CloseRead(std::move(err)); }

   private:
    std::shared_ptr<Pipe> pipe_;
  };

  // The two ends; the pipe lives as long as either.
  static std::pair<std::shared_ptr<WriteEnd>, std::shared_ptr<ReadEnd>> Make();

  base::Status Write(std::string_view data);
  base::Result<size_t> Read(char* buf, size_t n);
  void CloseWrite(std::optional<base::Error> err);
  void CloseRead(base::Error err);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;  // the current write's bytes not yet taken
  bool write_closed_ = false;
  std::optional<base::Error> write_err_;  // the writer's reason, given to the reader
  std::optional<base::Error> read_err_;   // the reader's reason, given to the writer
};

// What the limiter waits with; tests replace it with a clock they move.
struct Pacer {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until = [](auto t) {
    std::this_thread::sleep_until(t);
  };
};

// Passes each write on at once, then holds the caller until the bytes
// written so far fit the average rate. A writer held up elsewhere (the
// upload pipe stalls it while a part is sent) saves up at most `burst` of
// allowance and spends it after, so the average holds without a pause ever
// being followed by a flood.
class RateLimitedWriter : public Writer {
 public:
  RateLimitedWriter(Writer& next, int64_t bytes_per_second, Pacer pacer = {},
                    std::chrono::nanoseconds burst = std::chrono::seconds(1));
  base::Status Write(std::string_view data) override;
  // Closes the writer below.
  base::Status Close() override { return next_.Close(); }

 private:
  Writer& next_;
  double ns_per_byte_;
  Pacer pacer_;
  std::chrono::nanoseconds burst_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // when the bytes so far are paid for
};

// One Zstandard frame (with its content checksum) over everything written.
// Close ends the frame but leaves the destination open.
class ZstdWriter : public Writer {
 public:
  explicit ZstdWriter(Writer& next, int level = 3);
  ~ZstdWriter() override;
  base::Status Write(std::string_view data) override;
  base::Status Close() override;

 private:
  base::Status Drive(std::string_view data, int mode);
  Writer& next_;
  void* ctx_;  // ZSTD_CCtx, kept out of callers' headers
  std::unique_ptr<char[]> out_;
  size_t out_size_;
  bool closed_ = false;
};

// Decompresses the Zstandard frames read from src. A stream that ends inside
// a frame, or holds no frame at all, is an error, never a short result.
class ZstdReader : public Reader {
 public:
  explicit ZstdReader(Reader& src);
  ~ZstdReader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader& src_;
  void* ctx_;  // ZSTD_DCtx
  std::unique_ptr<char[]> in_;
  size_t in_cap_, in_pos_ = 0, in_len_ = 0;
  bool src_done_ = false;
  bool frame_open_ = false;  // inside a frame that has not ended
  bool any_frame_ = false;
};

// Writes all of text to standard output, unbuffered: the default for every
// part of the engine that prints lines for the panel.
void WriteStdout(std::string_view text);

// An open file descriptor, closed with the object.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A reader over bytes held elsewhere, which must outlive it.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size());
    std::memcpy(buf, s_.data(), k);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
};

}  // namespace backup
