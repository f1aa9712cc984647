// TLS test helpers: certificates made with the openssl tool, a blocking TLS
// client and a one-connection TLS server on raw OpenSSL, so a test sees
// every byte its peer sent.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/shell.h"

namespace vm::testing {

// Moves the calling process (and the threads and children it makes from
// now on) into a network namespace of its own with loopback up, so fixed
// ports are free and nothing reaches the host's. Once per process.
inline void OwnNetwork() {
  static bool done = [] {
    EXPECT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root";
    EXPECT_EQ(std::system("ip link set lo up"), 0);
    return true;
  }();
  (void)done;
}

// A CA and, signed by it, a certificate per name in dir: ca-cert.pem,
// <name>-cert.pem, <name>-key.pem; the leaf names 127.0.0.1 and localhost.
// clientAuth and serverAuth both, so one leaf serves either end.
inline void MakeCerts(const std::string& dir, const std::vector<std::string>& names, const std::string& ca = "ca") {
  std::string d = base::ShellQuote(dir);
  std::string s = "set -e; cd " + d + "; ";
  s += "[ -e " + ca +
       "-cert.pem ] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + ca +
       " -days 2 -keyout " + ca + "-key.pem -out " + ca + "-cert.pem; ";
  s += "printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,keyEncipherment\\n"
       "extendedKeyUsage=serverAuth,clientAuth\\nsubjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext; ";
  for (const auto& n : names) {
    s += "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + n + " -keyout " + n +
         "-key.pem -out " + n + ".csr; ";
    s += "openssl x509 -req -in " + n + ".csr -CA " + ca + "-cert.pem -CAkey " + ca +
         "-key.pem -CAcreateserial -days 2 -extfile ext -out " + n + "-cert.pem; ";
  }
  std::string cmd = "(" + s + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl";
}

// One blocking TLS client connection; verification off (tests pin by port).
class TlsClient {
 public:
  // cert/key: a client certificate to present, or empty.
  TlsClient(uint16_t port, const std::string& cert = "", const std::string& key = "") {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (!cert.empty()) {
      SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  // The handshake completed (TLS 1.3 reports a refused client certificate
  // only at the first read).
  bool Connected() const { return ok_; }
  // The common name of the certificate the server presented.
  std::string PeerCN() const {
    if (!ssl_) return "";
    X509* c = SSL_get1_peer_certificate(ssl_);
    if (!c) return "";
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
    X509_free(c);
    return buf;
  }
  bool Send(std::string_view s) { return ok_ && SSL_write(ssl_, s.data(), int(s.size())) == int(s.size()); }
  // Reads until `until` has arrived, the peer closes, or an error.
  std::string ReadUntil(std::string_view until) {
    std::string got;
    char b[16384];
    while (ok_ && got.find(until) == std::string::npos) {
      int n = SSL_read(ssl_, b, sizeof b);
      if (n <= 0) break;
      got.append(b, size_t(n));
    }
    return got;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace vm::testing
