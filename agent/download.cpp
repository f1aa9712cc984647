#include "agent/download.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <pthread.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/output.h"
#include "pkg/base/strings.h"

namespace vm {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 32768;

struct Transfer {
  std::string path;
  int64_t max_bytes = 0;
  int64_t existing = 0;
  std::atomic<bool>* cancelled = nullptr;

  CURL* curl = nullptr;
  std::string status_line;  // of the latest response, redirects included
  std::string content_range;
  bool started = false;  // the final response's headers were judged
  long status = 0;
  int64_t total = 0;  // 0: the server stated no length
  FILE* out = nullptr;
  int64_t count = 0;
  int last_pct = -1;
  Clock::time_point last_line;
  bool stopped = false;  // the loop ended on a signal

  std::string pending;  // bytes of one curl callback not yet written
};

// The response's headers are all in by the first body byte (or by the end of
// a bodiless answer); everything that must be decided before the file is
// touched happens here, once.
void Begin(Transfer& t) {
  t.started = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 200 && t.status != 206) {
    std::string text = base::Trim(t.status_line);
    // "HTTP/1.1 416 Range Not Satisfiable" -> "416 Range Not Satisfiable"
    if (auto sp = text.find(' '); sp != std::string::npos) text = text.substr(sp + 1);
    if (text.empty()) text = std::to_string(t.status);
    Error(fmt::format("HTTP error: {} {}", t.status, text));
  }
  // A 206 that does not start where the file ends would splice foreign bytes
  // into the file.
  if (t.status == 206) {
    int64_t first = -1;
    if (t.existing == 0 || !RE2::PartialMatch(t.content_range, R"(^\s*bytes\s+(\d+)-\d+/(?:\d+|\*)\s*$)", &first) ||
        first != t.existing)
      Error(fmt::format("Content-Range {:?} does not continue the file at byte {}", t.content_range, t.existing));
  }
  curl_off_t len = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  if (len > 0) {
    t.total = int64_t(len) + (t.status == 206 ? t.existing : 0);
    Print(fmt::format("Total file size: {} bytes\n", t.total));
    if (t.total > t.max_bytes)
      Error(fmt::format("File size ({} bytes) exceeds quota ({} bytes)", t.total, t.max_bytes));
  }
  bool append = t.existing > 0 && t.status == 206;
  if (append) {
    t.out = std::fopen(t.path.c_str(), "ab");
    if (t.out) ::fchmod(fileno(t.out), 0644);
    t.count = t.existing;
  } else {
    t.out = std::fopen(t.path.c_str(), "wb");
    t.count = 0;
  }
  if (!t.out) Error(fmt::format("Failed to open output file: {}", std::strerror(errno)));
  std::setvbuf(t.out, nullptr, _IONBF, 0);  // every chunk goes to disk as it arrives
  t.last_line = Clock::now();
}

void Chunk(Transfer& t, const char* data, size_t n) {
  if (t.count + int64_t(n) > t.max_bytes) {
    std::fclose(t.out);
    t.out = nullptr;
    std::filesystem::remove(t.path);
    Error(fmt::format("Download exceeded quota ({} bytes)", t.max_bytes));
  }
  if (std::fwrite(data, 1, n, t.out) != n) Error(fmt::format("Failed to write: {}", std::strerror(errno)));
  t.count += int64_t(n);
  auto now = Clock::now();
  if (t.total > 0) {
    int pct = int(100.0 * double(t.count) / double(t.total));
    if (pct != t.last_pct || now - t.last_line >= std::chrono::seconds(1)) {
      PrintLine(std::to_string(pct));
      t.last_pct = pct;
      t.last_line = now;
    }
  } else if (now - t.last_line >= std::chrono::seconds(1)) {
    Print(fmt::format("Downloaded: {} bytes\n", t.count));
    t.last_line = now;
  }
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t.status_line = std::string(line);
    t.content_range.clear();
  } else if (line.size() > 14 && base::ToLower(line.substr(0, 14)) == "content-range:") {
    t.content_range = base::Trim(line.substr(14));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  if (!t.started) Begin(t);
  size_t len = size * n;
  // libcurl hands over up to its own buffer size; the file sees 32 KiB
  // chunks at most, each checked against the quota before it is written.
  for (size_t off = 0; off < len;) {
    if (t.cancelled->load()) {
      t.stopped = true;
      return 0;  // aborts the transfer
    }
    size_t k = std::min(kChunk, len - off);
    Chunk(t, data + off, k);
    off += k;
  }
  if (t.cancelled->load()) {
    t.stopped = true;
    return 0;
  }
  return len;
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(p);
  if (t.cancelled->load()) {
    t.stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

void Download(const std::vector<std::string>& args) {
  if (args.size() < 3) Error("Usage: vm download <url> <output_path> <max_bytes>");
  Transfer t;
  t.path = args[1];
  auto max = base::ParseInt(args[2]);
  if (!max) Error(fmt::format("Invalid max_bytes: parsing {:?}: invalid syntax", args[2]));
  t.max_bytes = *max;

  Info("Downloading");

  // The signals are taken by a thread of our own so that the copy loop sees
  // them as a flag between reads, never in the middle of a write.
  std::atomic<bool> cancelled{false}, done{false};
  t.cancelled = &cancelled;
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::jthread watcher([&] {
    timespec tick{0, 200'000'000};
    while (!done.load()) {
      int sig = sigtimedwait(&sigs, nullptr, &tick);
      if (sig > 0) {
        Print(
            fmt::format("\nReceived signal: {}, cancelling download...\n", sig == SIGINT ? "interrupt" : "terminated"));
        cancelled.store(true);
        return;
      }
    }
  });

  struct stat st {};
  if (::stat(t.path.c_str(), &st) == 0) {
    t.existing = int64_t(st.st_size);
    Print(fmt::format("Found existing file: {} bytes\n", t.existing));
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  t.curl = curl_easy_init();
  CURL* c = t.curl;
  if (!c || curl_easy_setopt(c, CURLOPT_URL, args[0].c_str()) != CURLE_OK)
    Error("Failed to create request: invalid URL " + args[0]);
  std::string range;
  if (t.existing > 0) {
    range = fmt::format("{}-", t.existing);
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    Print(fmt::format("Resuming from byte {}\n", t.existing));
  }
  // Only web URLs, on the first request and on every redirect: a file://
  // or other scheme would read or reach what the user has no business with.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(kChunk));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  auto cause = [&] { return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)); };
  if (t.stopped) {
    if (t.out) std::fclose(t.out);
    PrintLine("Download cancelled");
    std::filesystem::remove(t.path);
    std::_Exit(1);
  }
  if (rc != CURLE_OK && !t.started) {
    // No final answer: the connection, or a redirect we refuse, failed.
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200 && code != 206) Error("Failed to connect: " + cause());
  }
  if (!t.started) Begin(t);  // a bodiless answer
  if (rc != CURLE_OK) Error("Download error: " + cause());
  done.store(true);

  struct stat fin {};
  if (::stat(t.path.c_str(), &fin) != 0) Error(fmt::format("Failed to verify file: {}", std::strerror(errno)));
  int64_t size = int64_t(fin.st_size);
  Print(fmt::format("Downloaded: {} bytes\n", size));
  if (t.total > 0 && t.total != size) Error(fmt::format("Size mismatch: expected {}, got {}", t.total, size));
  PrintLine(std::to_string(size));
  Info("Complete");
  std::fclose(t.out);
  curl_easy_cleanup(c);
}

}  // namespace vm
