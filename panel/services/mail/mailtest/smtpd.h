// Test fixture: a real SMTP server (smtpd.py over the system's aiosmtpd) on a
// free port of a loopback address, in one of three modes, with a server
// certificate for that address signed by a root made for this server only.
// Everything it receives is logged; the destructor stops it and removes its
// folder. Tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace mailtest {

struct ServerOptions {
  std::string mode = "plain";  // "plain", "starttls" or "tls" (implicit)
  std::string addr = "127.0.0.1";
  std::string auth;               // "user:password": AUTH offered and checked
  bool auth_require_tls = false;  // offer AUTH only after STARTTLS
  int data_delay_s = 0;           // how long each message's data goes unanswered
};

struct Received {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string content;  // the data as delivered, dot-stuffing removed
  bool tls = false;
  bool authenticated = false;
};

class SMTPServer {
 public:
  explicit SMTPServer(ServerOptions opts = {});
  ~SMTPServer();
  SMTPServer(const SMTPServer&) = delete;
  SMTPServer& operator=(const SMTPServer&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const std::string& Addr() const { return opts_.addr; }
  int Port() const { return port_; }
  std::string CaFile() const { return dir_ + "/ca.pem"; }

  // Commands in arrival order, "WORD arg" ("AUTH PLAIN", "RCPT TO:<a@b>").
  std::vector<std::string> Commands() const;
  std::vector<Received> Messages() const;
  // Waits until n messages arrived (true) or the time is up; the default
  // leaves room for a loaded machine.
  bool WaitMessages(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  ServerOptions opts_;
  bool ok_ = false;
  std::string error_, dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace mailtest
