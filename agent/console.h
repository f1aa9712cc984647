// A VM's serial console for people. QEMU offers the VM's one serial port as
// a listening socket; the logger (`vm console <user>`, one per running VM)
// is its only client, keeps the last 1 MiB of output, and serves any number
// of attach clients on a socket of its own: each gets the kept output first,
// then the live output, and whatever any of them types goes to the VM. The
// attach client (`vm console-attach <user>`) joins the caller's terminal to
// that socket and survives the logger going away. Output is never written
// to a file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace vm {

// The most recent min(bytes written, size) bytes. Safe from any thread.
class RingBuffer {
 public:
  explicit RingBuffer(size_t size = 1 << 20) : data_(size) {}
  size_t Write(std::string_view bytes);
  // Everything held, oldest byte first.
  std::string GetAll() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<char> data_;
  size_t start_ = 0;  // oldest byte
  size_t end_ = 0;    // where the next byte goes
  bool full_ = false;
};

struct ConsoleOptions {
  std::string socket_dir = "/tmp/console";
  std::chrono::milliseconds dial_limit = std::chrono::seconds(5);
  std::chrono::milliseconds first_retry = std::chrono::seconds(1);
  std::chrono::milliseconds max_retry = std::chrono::seconds(30);
  // How long one live chunk may wait for one client. A client that cannot
  // take it in time is let go (it reconnects and gets the kept output), so
  // one stalled viewer never slows the others or the VM's serial port.
  std::chrono::milliseconds client_write_limit = std::chrono::seconds(1);
};

// Threads: the QEMU reader, the acceptor and one per client, all ended by
// Stop. Lock order: clients_mu_ and qemu_mu_ are never held together.
class ConsoleLogger {
 public:
  explicit ConsoleLogger(std::string username, ConsoleOptions opt = {});
  ~ConsoleLogger();

  // Makes the client socket (mode 0600, owned by the VM's account when it
  // has one) and starts the threads.
  base::Status Start();
  // Returns when every thread has ended; the client socket is gone unless
  // another logger has since made its own at the same path.
  void Stop();

  std::string QEMUSocket() const { return opt_.socket_dir + "/" + username_ + ".sock"; }
  std::string ClientSocket() const { return opt_.socket_dir + "/" + username_ + ".client.sock"; }

 private:
  struct Client {
    int fd;
    std::mutex write_mu;  // one chunk at a time
  };
  void ReadFromQEMU();
  void AcceptClients();
  void HandleClient(std::shared_ptr<Client> c);
  // Records the chunk in the history and sends it to every client.
  void Broadcast(std::string_view chunk);
  bool Stopping() const { return stopping_; }
  // Sleeps up to d; false when Stop came first.
  bool Wait(std::chrono::milliseconds d);

  std::string username_;
  ConsoleOptions opt_;
  RingBuffer buffer_;

  std::shared_mutex clients_mu_;
  std::set<std::shared_ptr<Client>> clients_;
  std::mutex qemu_mu_;
  int qemu_fd_ = -1;
  int listener_ = -1;
  // The socket file this logger made. A logger started for the same VM
  // while this one stops replaces the file; the stop then leaves it alone.
  std::pair<uint64_t, uint64_t> socket_file_{};

  std::atomic<bool> stopping_ = false;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  // Threads still running; Stop waits for 0. Client threads are detached,
  // so a long-lived logger does not collect one handle per visit.
  std::mutex running_mu_;
  std::condition_variable running_cv_;
  int running_ = 0;
  void Go(std::function<void()> fn);
};

struct AttachOptions {
  std::string socket_dir = "/tmp/console";
  int attempts = 30;  // per series
  std::chrono::milliseconds retry_every = std::chrono::seconds(1);
  std::chrono::milliseconds reconnect_pause = std::chrono::milliseconds(500);
};

// The subcommands: each takes the VM's user name as its one argument.
void Console(const std::vector<std::string>& args, const ConsoleOptions& opt = {});
void ConsoleAttach(const std::vector<std::string>& args, const AttachOptions& opt = {});

}  // namespace vm
