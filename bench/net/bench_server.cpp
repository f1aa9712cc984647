// The server side of bench/net/run.sh.
//   net_bench_server files <port> <dir>     ServeFile from dir (disk)
//   net_bench_server embedded <port> <file> ServeStatic with file as /index.html
//   net_bench_server streams <port>         event streams; a hub thread pings them
//   net_bench_server open <port> <n>        opens n idle event streams, holds them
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

#include "panel/static/static.h"
#include "pkg/net/event_stream.h"
#include "pkg/net/server.h"
#include "pkg/net/websocket.h"

namespace {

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
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
}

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

}  // namespace

int main(int argc, char** argv) {
  RaiseFdLimit();
  std::string mode = argc > 1 ? argv[1] : "";
  int port = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "files" && argc == 4) {
    std::string root = argv[3];
    return Serve([root](net::Request& r, net::ResponseWriter& w) { webstatic::ServeFile(w, r, root, r.path); }, port);
  }
  if (mode == "embedded" && argc == 4) {
    std::ifstream f(argv[3], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    static std::string data = ss.str();
    webstatic::SetStaticFS(webstatic::FileTree{{"index.html", data}});
    return Serve([](net::Request& r, net::ResponseWriter& w) { webstatic::ServeStatic(w, r, r.path); }, port);
  }
  if (mode == "streams") {
    // One hub thread owns every stream and writes to them, as the panel's
    // event hub does; the streams themselves hold no thread.
    std::mutex mu;
    std::vector<std::shared_ptr<net::EventStream>> streams;
    std::atomic<bool> stop{false};
    std::thread hub([&] {
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::lock_guard l(mu);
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
          std::lock_guard l(mu);
          streams.push_back(*es);
        },
        port);
    stop = true;
    hub.join();
    return rc;
  }
  if (mode == "open" && argc == 4) {
    int n = std::atoi(argv[3]);
    std::vector<int> fds;
    std::string req = "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int i = 0; i < n; i++) {
      auto fd = net::DialTCP("127.0.0.1", uint16_t(port), std::chrono::seconds(5));
      if (!fd) {
        std::cerr << "opened " << i << ": " << fd.error().message() << "\n";
        return 1;
      }
      (void)!::write(*fd, req.data(), req.size());
      fds.push_back(*fd);
    }
    // Every stream must have answered before we report.
    int answered = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) == 1) {
        char b[512];
        if (::recv(fd, b, sizeof b, 0) > 0) answered++;
      }
    }
    std::cout << "open " << fds.size() << " answered " << answered << std::endl;
    WaitForSignal();
    return 0;
  }
  std::cerr << "usage: net_bench_server files|embedded|streams|open <port> [arg]\n";
  return 2;
}
