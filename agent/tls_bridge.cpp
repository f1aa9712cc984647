/*
 * Connects to a TCP peer, completes a TLS client handshake while the socket still blocks (bounded
 * by send and receive timeouts), then gives the SSL object and the TCP descriptor to a detached
 * thread that carries bytes between them and one end of a unix socket pair, whose other end the
 * caller receives. The pump first retries every non-blocking step until a full pass changes
 * nothing, and only then polls for the events its state needs. Each direction's end is passed on
 * as a half-close, and the thread frees the SSL object and closes both descriptors when it stops.
 */
#include "agent/tls_bridge.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "pkg/net/websocket.h"

namespace vm {
namespace {

SSL_CTX* ClientContext() {
  // Built on first use and shared by every bridge for the life of the process; it is never freed.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Moves bytes between the plain end `pair` and the TLS connection on `tcp`
// until both directions have ended. One thread owns the SSL object, so reads
// and writes of it never overlap.
void Pump(SSL* ssl, int tcp, int pair) {
  // Each buffer holds one chunk at most, because a side is read only when its buffer is empty, so
  // a slow consumer pauses reading instead of growing memory.
  std::string up, down;  // plain bytes waiting for TLS, TLS bytes waiting for the pair
  bool pair_eof = false, tls_eof = false, sent_close = false;
  bool tls_wants_write = false;
  char buf[32768];
  for (;;) {
    bool progress = true;
    // Blocking in poll is only worth it once a pass makes no progress, since OpenSSL may already
    // hold decrypted bytes that poll cannot see on the socket.
    while (progress) {
      progress = false;
      tls_wants_write = false;
      if (!up.empty()) {
        ERR_clear_error();
        // After a WANT_ result OpenSSL must be given the same bytes again; up changes only after a
        // write succeeds, so the retry passes them unchanged.
        int n = SSL_write(ssl, up.data(), int(up.size()));
        if (n > 0) {
          up.erase(0, size_t(n));
          progress = true;
        } else {
          int e = SSL_get_error(ssl, n);
          if (e == SSL_ERROR_WANT_WRITE)
            tls_wants_write = true;
          else if (e != SSL_ERROR_WANT_READ)
            goto done;
        }
      }
      if (down.empty() && !tls_eof) {
        ERR_clear_error();
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          down.assign(buf, size_t(n));
          progress = true;
        } else {
          int e = SSL_get_error(ssl, n);
          if (e == SSL_ERROR_WANT_WRITE)
            tls_wants_write = true;
          else if (e != SSL_ERROR_WANT_READ) {
            tls_eof = true;  // closed cleanly or not: nothing more comes
            progress = true;
          }
        }
      }
      if (!down.empty()) {
        // MSG_NOSIGNAL turns a write to a pair end the caller has closed into an error instead of
        // a SIGPIPE that would end the process.
        ssize_t n = ::send(pair, down.data(), down.size(), MSG_NOSIGNAL);
        if (n > 0) {
          down.erase(0, size_t(n));
          progress = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          goto done;
        }
      }
      // The caller sees end of file only after the last TLS bytes have been delivered to it.
      if (tls_eof && down.empty()) ::shutdown(pair, SHUT_WR);
      if (up.empty() && !pair_eof) {
        ssize_t n = ::recv(pair, buf, sizeof buf, 0);
        if (n > 0) {
          up.assign(buf, size_t(n));
          progress = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          pair_eof = true;
          progress = true;
        }
      }
      // Sends close_notify and half-closes TCP once all plain bytes have gone out, while reading
      // from TLS goes on until the peer ends too.
      if (pair_eof && up.empty() && !sent_close) {
        SSL_shutdown(ssl);
        ::shutdown(tcp, SHUT_WR);
        sent_close = true;
      }
    }
    if (pair_eof && tls_eof && up.empty() && down.empty()) break;
    pollfd p[2] = {{tcp, 0, 0}, {pair, 0, 0}};
    // Readable TCP is also watched while up is pending, because SSL_write may need to read before
    // it can proceed.
    if (!tls_eof || !up.empty()) p[0].events |= POLLIN;
    if (tls_wants_write) p[0].events |= POLLOUT;
    if (!pair_eof && up.empty()) p[1].events |= POLLIN;
    if (!down.empty()) p[1].events |= POLLOUT;
    // No timeout: a bridge stays open as long as both ends idle.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if ((p[0].revents & (POLLERR | POLLNVAL)) || (p[1].revents & (POLLERR | POLLNVAL))) break;
    if ((p[1].revents & POLLHUP) && !down.empty()) break;  // nobody reads the plain end any more
  }
done:
  SSL_free(ssl);
  ::close(tcp);
  ::close(pair);
}

}  // namespace

base::Result<int> DialTLSBridge(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  auto tcp = net::DialTCP(host, port, timeout);
  if (!tcp) return base::Fail(tcp.error());
  // Example: 1500 ms gives {1, 500000}; after the descriptor becomes non-blocking these limits no
  // longer make calls wait.
  timeval tv{long(timeout.count() / 1000), long(timeout.count() % 1000) * 1000};
  ::setsockopt(*tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(*tcp, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ClientContext());
  SSL_set_fd(ssl, *tcp);
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    unsigned long e = ERR_get_error();
    SSL_free(ssl);
    ::close(*tcp);
    // A zero error code means the peer ended the connection without a TLS error.
    const char* why = e ? ERR_reason_error_string(e) : nullptr;
    return base::Fail("tls handshake with {}:{}: {}", host, port, why ? why : "connection closed");
  }
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
    int e = errno;
    SSL_free(ssl);
    ::close(*tcp);
    return base::Fail("socketpair: {}", std::strerror(e));
  }
  // Switched only after the handshake, so the handshake blocks while the pump never does; sp[0]
  // stays blocking for the caller.
  SetNonBlocking(*tcp);
  SetNonBlocking(sp[1]);
  // The thread owns ssl, the TCP descriptor and sp[1]; closing sp[0] makes its recv return 0 and
  // starts the shutdown.
  std::thread(Pump, ssl, *tcp, sp[1]).detach();
  return sp[0];
}

}  // namespace vm
