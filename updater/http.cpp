/*
 * Fetches over HTTPS with libcurl. Get sets up one easy handle per request, with certificate
 * checks, https as the only protocol for redirects too, and an overall timeout. It passes each
 * body chunk to OnData through a Sink; HttpGet points the Sink at a string, HttpGetToFd at a
 * descriptor.
 */
#include "updater/http.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

#include <curl/curl.h>

#include "pkg/base/strings.h"
#include "updater/fsutil.h"
#include "updater/log.h"

namespace updater {
namespace {

// Only one destination is used: body when it is set, otherwise fd. write_errno keeps the errno of
// a failed descriptor write, so Get can report it instead of curl's generic write error.
struct Sink {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  int fd = -1;
  int write_errno = 0;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  // The status is checked for every chunk, so the body of any non-200 answer is consumed and
  // discarded, and only a 200 body reaches the sink.
  if (status != 200) return len;  // an error page is not the release
  if (sink->body) {
    sink->body->append(data, len);
    return len;
  }
  for (size_t done = 0; done < len;) {
    ssize_t w = write(sink->fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->write_errno = errno;
      return 0;  // makes curl stop with a write error
    }
    done += size_t(w);
  }
  return len;
}

base::Status Get(const std::string& url, const HttpOptions& opt, Sink& sink) {
  if (!base::ToLower(url).starts_with("https://"))
    return base::Fail("refusing {}: releases are fetched over https only", Quote(url));
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once per process, before the first handle is
  // made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return base::Fail("curl: cannot make a handle");
  sink.handle = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // A VERIFYHOST of 2 requires the certificate's name to match the host; VERIFYPEER requires a
  // chain to a trusted CA, which is ca_bundle when it is given.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt.ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opt.ca_bundle.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(opt.limit.count()));
  // NOSIGNAL stops curl from using signals for its timeouts, which matters when several threads
  // fetch.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tavrinx-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc == CURLE_WRITE_ERROR && sink.write_errno)
    return base::Fail("write: {}", ErrnoText(sink.write_errno));
  // Includes a refused redirect (to plain http, say), whatever its status.
  if (rc != CURLE_OK)
    return base::Fail("get {}: {}", Quote(url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (status != 200) return base::Fail("HTTP {} from {}", status, url);
  return base::Ok();
}

}  // namespace

base::Result<std::string> HttpGet(const std::string& url, const HttpOptions& opt) {
  std::string body;
  Sink sink{.body = &body};
  if (auto s = Get(url, opt, sink); !s) return base::Fail(s.error());
  return body;
}

base::Status HttpGetToFd(const std::string& url, const HttpOptions& opt, int fd) {
  Sink sink{.fd = fd};
  return Get(url, opt, sink);
}

}  // namespace updater

