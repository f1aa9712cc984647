// The ACME client against an authority that answers with whatever the input
// says: a loopback server hands out the answers in order, one per request,
// through the directory, account, order, authorization, challenge,
// finalisation, polling and download steps. "$URL" in an answer is the
// server's own address, so its links lead back to it.
//
// Input: answers separated by "\n==\n"; each is a status line ("201"),
// header lines, an empty line and the body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/support.h"
#include "pkg/acme/client.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/x509.h"

namespace {

struct Authority {
  int listener = -1;
  std::string url;
  std::mutex mu;
  std::vector<std::string> answers;
  size_t next = 0;

  Authority() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::thread([this] { Serve(); }).detach();
  }

  void Load(std::string_view input) {
    std::lock_guard lock(mu);
    answers.clear();
    next = 0;
    for (auto& part : base::Split(input, "\n==\n")) answers.push_back(Frame(base::ReplaceAll(part, "$URL", url)));
  }

  // "STATUS\nheaders\n\nbody" as an HTTP/1.1 answer that closes the connection.
  static std::string Frame(std::string_view spec) {
    size_t blank = spec.find("\n\n");
    std::string_view head = spec.substr(0, blank);
    std::string_view body = blank == std::string_view::npos ? std::string_view() : spec.substr(blank + 2);
    size_t nl = head.find('\n');
    std::string status(base::TrimView(head.substr(0, nl)));
    if (status.size() != 3 || status.find_first_not_of("0123456789") != std::string::npos) status = "200";
    std::string out = "HTTP/1.1 " + status + " X\r\n";
    if (nl != std::string_view::npos)
      for (auto& h : base::Split(head.substr(nl + 1), "\n"))
        if (!h.empty()) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out.append(body);
    return out;
  }

  void Serve() {
    for (;;) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The request itself does not matter; read it so the client is done
      // sending before the answer.
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      while (req.size() < need) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
        if (need == std::string::npos) {
          size_t end = req.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          size_t length = 0;
          std::string lower = base::ToLower(req.substr(0, end));
          if (size_t p = lower.find("content-length:"); p != std::string::npos)
            length = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
          need = end + 4 + length;
        }
      }
      std::string answer;
      {
        std::lock_guard lock(mu);
        answer = next < answers.size() ? answers[next++] : Frame("404\n\n");
      }
      for (size_t done = 0; done < answer.size();) {
        ssize_t n = write(c, answer.data() + done, answer.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      close(c);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Authority* authority = new Authority();  // serves for the whole process
  authority->Load(std::string_view(reinterpret_cast<const char*>(data), size));

  auto key = crypto::PrivateKey::Generate({crypto::KeyType::kEcdsaP256});
  if (!key) std::abort();
  acme::Options opts{.directory_url = authority->url + "/directory",
                     .webroot = fuzz::Scratch(),
                     .key_bits = 1024,
                     .certificate_timeout = std::chrono::milliseconds(20),
                     .validation_timeout = std::chrono::milliseconds(20),
                     .poll_interval = std::chrono::milliseconds(1),
                     .http_timeout = std::chrono::milliseconds(2000),
                     .bad_nonce_retries = 2};
  auto client = acme::Client::Make(opts, std::move(*key));
  if (!client) return 0;
  if (!(*client)->Register({"admin@example.org"})) return 0;
  (void)(*client)->Obtain({"panel.example.org", "www.example.org"});
  return 0;
}
