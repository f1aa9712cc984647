/*
 * Runs a Python SMTP server, smtpd.py, as a child process so mail tests can talk to a real server.
 * The constructor makes a temporary directory, creates a fresh root and a server certificate there
 * with openssl, starts the script, and waits for it to write its port file; ok_ and error_ report
 * the outcome. The script writes one JSON object per line to events.jsonl, and Commands, Messages
 * and WaitMessages read that file afresh on every call. The destructor ends the child and removes
 * the directory unless MAILTEST_KEEP is set.
 */
#include "panel/services/mail/mailtest/smtpd.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/base/strings.h"
#include "tests/support/checkout.h"

namespace mailtest {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Output is discarded, and the result is true only for exit status 0.
bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A missing file reads as an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<json::object> Events(const std::string& path) {
  std::vector<json::object> out;
  for (const auto& line : base::Split(Slurp(path), "\n")) {
    if (line.empty()) continue;
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    // Lines that fail to parse, such as a line the server is still writing, are skipped rather
    // than failing the read.
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

// An absent or non-string field reads as "", so callers need no checks.
std::string Str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool Flag(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

SMTPServer::SMTPServer(ServerOptions opts) : opts_(std::move(opts)) {
  char tmpl[] = "/tmp/mailtest-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // The server certificate names both the listen IP and localhost, so a client that checks the
  // name accepts it for the address it dialled.
  std::ofstream(dir_ + "/ext") << "subjectAltName=IP:" << opts_.addr << ",DNS:localhost\n";
  // This makes a self-signed P-256 root, then a server key and request signed by that root, all
  // valid for two days. Tests trust ca.pem through Options::ca_file.
  if (!Sh(fmt::format("(cd {0} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                      "-out ca.pem -days 2 -subj /CN=mailtest-root -addext basicConstraints=critical,CA:TRUE "
                      "-addext keyUsage=critical,keyCertSign && "
                      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
                      "-subj /CN=mailtest && "
                      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out srv.pem "
                      "-extfile ext)",
                      dir_))) {
    error_ = "openssl could not make the test certificates";
    return;
  }

  std::vector<std::string> argv = {"/usr/bin/python3",
                                   support::SourcePath("panel/services/mail/mailtest/smtpd.py"),
                                   "--addr",
                                   opts_.addr,
                                   "--mode",
                                   opts_.mode,
                                   "--cert",
                                   dir_ + "/srv.pem",
                                   "--key",
                                   dir_ + "/srv.key",
                                   "--log",
                                   dir_ + "/events.jsonl",
                                   "--port-file",
                                   dir_ + "/port"};
  if (!opts_.auth.empty()) argv.insert(argv.end(), {"--auth", opts_.auth});
  if (opts_.auth_require_tls) argv.push_back("--auth-require-tls");
  if (opts_.data_delay_s > 0) argv.insert(argv.end(), {"--data-delay", std::to_string(opts_.data_delay_s)});
  std::string out = dir_ + "/smtpd.out";

  pid_ = fork();
  if (pid_ == 0) {
    // The kernel kills the server if the test process dies, so no server is left running after a
    // crash.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stdout and stderr go to smtpd.out, whose text becomes error_ if start-up fails.
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // If execv fails, _exit ends the child at once, without running the parent's exit handlers or
    // destructors.
    _exit(127);
  }

  // python3 and aiosmtpd load slowly on a loaded machine: room to spare.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The port file appearing is the signal that the server is listening. A child that exits first,
  // or a 60 s deadline, ends the wait with the server's output as the error.
  while (!fs::exists(dir_ + "/port")) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has already been reaped, so pid_ is cleared and the destructor does not signal a
      // pid that is no longer ours.
      pid_ = -1;
      error_ = "smtpd.py ended: " + Slurp(out);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "smtpd.py did not start: " + Slurp(out);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = std::atoi(Slurp(dir_ + "/port").c_str());
  // atoi gives 0 for text that is not a number, which counts as a failed start.
  ok_ = port_ > 0;
  if (!ok_) error_ = "smtpd.py wrote no port";
}

SMTPServer::~SMTPServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting after SIGTERM reaps the child, so no zombie is left behind.
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty() && !getenv("MAILTEST_KEEP")) fs::remove_all(dir_);
}

std::vector<std::string> SMTPServer::Commands() const {
  std::vector<std::string> out;
  for (const auto& e : Events(dir_ + "/events.jsonl")) {
    if (Str(e, "event") != "cmd") continue;
    std::string arg = Str(e, "arg");
    // The command name and its argument are joined with one space, so cmd "EHLO" with arg
    // "localhost" gives "EHLO localhost", and "DATA" with no argument stays "DATA".
    out.push_back(arg.empty() ? Str(e, "cmd") : Str(e, "cmd") + " " + arg);
  }
  return out;
}

std::vector<Received> SMTPServer::Messages() const {
  std::vector<Received> out;
  for (const auto& e : Events(dir_ + "/events.jsonl")) {
    if (Str(e, "event") != "message") continue;
    Received r;
    r.mail_from = Str(e, "mail_from");
    if (auto* to = e.if_contains("rcpt_tos"); to && to->is_array())
      for (const auto& t : to->as_array())
        if (t.is_string()) r.rcpt_tos.emplace_back(t.as_string());
    // The log stores the message content base64-encoded. Content that will not decode becomes a
    // marker that no expected text can match.
    auto content = base::Base64Decode(Str(e, "content"));
    r.content = content ? *content : std::string("<undecodable>");
    r.tls = Flag(e, "tls");
    r.authenticated = Flag(e, "authenticated");
    out.push_back(std::move(r));
  }
  return out;
}

bool SMTPServer::WaitMessages(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each check re-reads and re-parses the whole event log, about every 20 ms.
  while (Messages().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace mailtest
