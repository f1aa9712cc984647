// The server side of bench/net/run.sh.
//   net_bench_server files <port> <dir> [<cert> <key>]  ServeFile from dir (disk), over TLS with a pair
//   net_bench_server embedded <port> <file> ServeStatic with file as /index.html
//   net_bench_server streams <port> [<cert> <key>]  event streams; a hub thread pings them
//   net_bench_server open <port> <n>        opens n idle event streams, holds them
//   net_bench_server open-tls <port> <n>    opens n idle event streams over TLS
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "panel/static/static.h"
#include "pkg/base/file.h"
#include "pkg/net/event_stream.h"
#include "pkg/net/server.h"
#include "pkg/net/websocket.h"

namespace {

// Lifts the soft open-file limit to the hard limit, so the server can accept and the open modes
// can hold many sockets at once; the return codes are ignored, so on failure the limit stays as it
// was.
void RaiseFdLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

void WaitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // SIGINT and SIGTERM are blocked in this thread's mask so that sigwait below takes them, instead
  // of their default action ending the process at once.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
}

// Listens on the given loopback port, starts, prints "ready" for the caller to wait on, then
// blocks until a signal and closes the server; returns 1 with the error if listening or starting
// fails.
int Serve(net::Handler h, int port, net::ServerOptions o = {}) {
  net::Server s(std::move(h), o);
  if (auto st = s.Listen("127.0.0.1:" + std::to_string(port)); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  if (auto st = s.Start(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  WaitForSignal();
  s.Close();
  return 0;
}

// The server speaks TLS with the pair in these files.
bool UseTls(net::ServerOptions& o, const char* cert_file, const char* key_file) {
  auto cert = base::ReadFile(cert_file);
  auto key = base::ReadFile(key_file);
  if (!cert || !key) {
    std::cerr << "cannot read the certificate or key\n";
    return false;
  }
  auto id = net::TlsIdentity::FromPEM(*cert, *key);
  if (!id) {
    std::cerr << id.error().message() << "\n";
    return false;
  }
  // Every handshake gets the same identity whatever name it asks for; the lambda holds its own
  // copy of it.
  o.certificate = [id = *id](const std::string&) -> base::Result<std::shared_ptr<const net::TlsIdentity>> {
    return id;
  };
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseFdLimit();
  std::string mode = argc > 1 ? argv[1] : "";
  int port = argc > 2 ? std::atoi(argv[2]) : 0;
  // Four arguments serve plain HTTP; six add a certificate and key for TLS.
  if (mode == "files" && (argc == 4 || argc == 6)) {
    std::string root = argv[3];
    net::ServerOptions o;
    if (argc == 6 && !UseTls(o, argv[4], argv[5])) return 1;
    // Besides the main handler, the options get a loop handler; both serve from root by the
    // request path.
    o.loop_handler = [root](net::Request& r, net::ResponseWriter& w) {
      return webstatic::ServeCachedFile(w, r, root, r.path);
    };
    return Serve([root](net::Request& r, net::ResponseWriter& w) { webstatic::ServeFile(w, r, root, r.path); }, port,
                 o);
  }
  if (mode == "embedded" && argc == 4) {
    std::ifstream f(argv[3], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // Static, so the file's bytes last for the whole process, for as long as the file tree
    // registered next may refer to them.
    static std::string data = ss.str();
    webstatic::SetStaticFS(webstatic::FileTree{{"index.html", data}});
    return Serve([](net::Request& r, net::ResponseWriter& w) { webstatic::ServeStatic(w, r, r.path); }, port);
  }
  // Three arguments serve plain event streams; five add a certificate and key.
  if (mode == "streams" && (argc == 3 || argc == 5)) {
    net::ServerOptions o;
    if (argc == 5 && !UseTls(o, argv[3], argv[4])) return 1;
    // One hub thread owns every stream and writes to them, as the panel's
    // event hub does; the streams themselves hold no thread.
    std::mutex mu;
    std::vector<std::shared_ptr<net::EventStream>> streams;
    std::atomic<bool> stop{false};
    std::thread hub([&] {
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::lock_guard l(mu);
        // Closed streams are dropped before each ping, so pings go only to open ones and the
        // vector does not grow with departed clients.
        std::erase_if(streams, [](auto& s) { return s->Closed(); });
        for (auto& s : streams) s->Write(": ping\n\n");
      }
    });
    int rc = Serve(
        [&](net::Request&, net::ResponseWriter& w) {
          w.Header().Set("Content-Type", "text/event-stream");
          w.Header().Set("Cache-Control", "no-cache");
          auto es = w.StartEventStream({.buffer_frames = 64});
          if (!es) return;
          (*es)->Write("event: connected\ndata: {}\n\n");
          // The handler runs on the server's threads while the hub walks the same vector, so both
          // take this lock.
          std::lock_guard l(mu);
          streams.push_back(*es);
        },
        port, o);
    // Serve has returned after a signal; the hub sees stop within about a second and then exits,
    // so join can wait that long.
    stop = true;
    hub.join();
    return rc;
  }
  // Client side: opens n connections, each sending one GET /events, and keeps every socket and SSL
  // object open and idle until a signal.
  if ((mode == "open" || mode == "open-tls") && argc == 4) {
    int n = std::atoi(argv[3]);
    bool tls = mode == "open-tls";
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    std::vector<int> fds;
    std::vector<SSL*> ssls;
    std::string req = "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int i = 0; i < n; i++) {
      // The first failed dial ends the run, reporting how many connections were already open.
      auto fd = net::DialTCP("127.0.0.1", uint16_t(port), std::chrono::seconds(5));
      if (!fd) {
        std::cerr << "opened " << i << ": " << fd.error().message() << "\n";
        return 1;
      }
      SSL* ssl = nullptr;
      if (tls) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, *fd);
        if (SSL_connect(ssl) != 1 || SSL_write(ssl, req.data(), int(req.size())) != int(req.size())) {
          std::cerr << "handshake " << i << " failed\n";
          return 1;
        }
      } else {
        (void)!::write(*fd, req.data(), req.size());
      }
      fds.push_back(*fd);
      ssls.push_back(ssl);
    }
    // Every stream must have answered before we report.
    int answered = 0;
    for (size_t i = 0; i < fds.size(); i++) {
      char b[512];
      // Bytes already decrypted into the SSL buffer do not show on the socket to poll, so they
      // count as an answer here.
      if (ssls[i] && SSL_pending(ssls[i]) > 0) {
        answered++;
        continue;
      }
      pollfd p{fds[i], POLLIN, 0};
      // Each stream gets up to 10 s; a timeout or error leaves it unanswered and the scan goes on,
      // so with n silent streams this takes about n times 10 s.
      if (poll(&p, 1, 10000) != 1) continue;
      if (ssls[i] ? SSL_read(ssls[i], b, sizeof b) > 0 : ::recv(fds[i], b, sizeof b, 0) > 0) answered++;
    }
    std::cout << "open " << fds.size() << " answered " << answered << std::endl;
    WaitForSignal();
    return 0;
  }
  // An unknown mode or a wrong argument count ends here with exit code 2.
  std::cerr << "usage: net_bench_server files|embedded|streams|open|open-tls <port> [arg...]\n";
  return 2;
}
