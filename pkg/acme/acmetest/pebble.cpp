/*
 * Runs a private ACME test authority: the pebble and pebble-challtestsrv programs as child
 * processes, plus an in-process HTTP server for HTTP-01 validations. The constructor makes a
 * scratch directory, issues a throwaway root and server certificate with openssl, picks a random
 * loopback address and free ports, writes the pebble config, spawns both programs and waits until
 * they accept connections. Serve runs on its own thread, reading the shared listen socket and
 * stop_ flag. The destructor stops that thread before closing the socket, then terminates and
 * reaps the children and deletes the directory.
 */
#include "pkg/acme/acmetest/pebble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "pkg/acme/client.h"

namespace acmetest {
namespace fs = std::filesystem;

namespace {

// Returns a listening TCP socket on addr:port, or -1 if bind or listen fails; port 0 lets the
// kernel choose.
int Listen(const std::string& addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port actually bound, which is how a port 0 bind learns its number.
int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Binds port 0 to learn a currently free port, then closes the socket so a child process can bind
// that number itself.
int FreePort(const std::string& addr) {
  int fd = Listen(addr, 0);
  int p = PortOf(fd);
  close(fd);
  return p;
}

bool CanConnect(const std::string& addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Runs cmd through the shell with all output discarded and reports whether it exited with status
// 0.
bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

// Forks; the parent gets the child's pid, or -1 if fork failed.
pid_t Pebble::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child is killed if the test process dies, so no authority is left running after a crashed
  // test.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Both stdout and stderr of the child go to the log file, which is truncated on every start.
  dup2(fd, 1);
  dup2(fd, 2);
  // putenv keeps pointers to these strings, which remain valid in the child's copy of the vector
  // until execvp replaces the process.
  for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Reached only if execvp fails; _exit skips the parent's atexit handlers and stdio flushing in
  // the child.
  _exit(127);
}

Pebble::Pebble(PebbleOptions opts) : opts_(opts) {
  char tmpl[] = "/tmp/pebble-test-XXXXXX";
  dir_ = mkdtemp(tmpl);
  webroot_ = dir_ + "/webroot";
  fs::create_directories(webroot_);

  // A loopback address of its own keeps parallel tests from meeting on a port.
  std::random_device rd;
  // The first and last octets stay within 1 to 254, which keeps the address clear of .0 and .255
  // in each.
  addr_ = fmt::format("127.{}.{}.{}", 1 + rd() % 254, rd() % 256, 1 + rd() % 254);

  // The authority's own HTTPS endpoint gets a root made for this run only.
  const std::string d = dir_;
  std::ofstream(d + "/ext") << "subjectAltName=IP:" << addr_ << "\n";
  // Three steps: a self-signed CA root, a server key and request, then the request signed by the
  // root with the ext file applied.
  if (!Sh(fmt::format("(cd {0} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
                      "-out ca.pem -days 2 -subj /CN=acmetest-root -addext basicConstraints=critical,CA:TRUE "
                      "-addext keyUsage=critical,keyCertSign && "
                      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
                      "-subj /CN=localhost && "
                      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out srv.pem "
                      "-extfile ext)",
                      d))) {
    error_ = "openssl could not make the test root";
    return;
  }

  // This socket stays open for Serve; the other ports are only reserved by number and handed to
  // the children.
  listen_fd_ = Listen(addr_, 0);
  http_port_ = PortOf(listen_fd_);
  acme_port_ = FreePort(addr_);
  mgmt_port_ = FreePort(addr_);
  int dns_port = FreePort(addr_), chall_mgmt = FreePort(addr_), tls_port = FreePort(addr_);
  // With a validation_address set, the fake DNS points every name there and pebble fetches HTTP-01
  // from validation_http_port; otherwise both point at this fixture's own server.
  const bool elsewhere = !opts_.validation_address.empty();
  const std::string answer = elsewhere ? opts_.validation_address : addr_;
  const int validation_port = elsewhere ? opts_.validation_http_port : http_port_;
  std::ofstream(d + "/pebble.json") << fmt::format(
      R"({{"pebble":{{"listenAddress":"{}:{}","managementListenAddress":"{}:{}",)"
      R"("certificate":"{}/srv.pem","privateKey":"{}/srv.key","httpPort":{},"tlsPort":{},)"
      R"("ocspResponderURL":"","externalAccountBindingRequired":false}}}})",
      addr_, acme_port_, addr_, mgmt_port_, d, d, validation_port, tls_port);

  // The empty values for -http01, -https01, -tlsalpn01 and -defaultIPv6 switch those parts off,
  // leaving only DNS answers and the management API.
  chall_ = Spawn({"pebble-challtestsrv", "-dns01", fmt::format("{}:{}", addr_, dns_port), "-http01", "", "-https01", "",
                  "-tlsalpn01", "", "-management", fmt::format("{}:{}", addr_, chall_mgmt), "-defaultIPv4", answer,
                  "-defaultIPv6", ""},
                 {}, d + "/challtestsrv.log");
  // PEBBLE_VA_NOSLEEP removes the validation delay; the other two set how often pebble rejects
  // nonces and reuses authorizations, as percentages from the options.
  pebble_ = Spawn({"pebble", "-config", d + "/pebble.json", "-dnsserver", fmt::format("{}:{}", addr_, dns_port)},
                  {"PEBBLE_VA_NOSLEEP=1", fmt::format("PEBBLE_WFE_NONCEREJECT={}", opts_.nonce_reject_percent),
                   fmt::format("PEBBLE_AUTHZREUSE={}", opts_.authz_reuse_percent)},
                  d + "/pebble.log");

  // Started before the wait so validations can be answered as soon as pebble is up.
  server_ = std::thread([this] { Serve(); });

  // Polls every 50 ms for up to 20 seconds until both the ACME port and the DNS port accept
  // connections.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(CanConnect(addr_, acme_port_) && CanConnect(addr_, dns_port))) {
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "pebble did not start; see " + d + "/pebble.log";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Ok() turns true only here; every earlier return leaves Error() with the reason.
  ok_ = true;
}

// Also runs after a constructor that returned early: an unstarted thread is not joinable, and -1
// fds and pids are skipped.
Pebble::~Pebble() {
  stop_ = true;
  // stop_ is seen by Serve within one 50 ms poll; the socket is closed only after the join so the
  // thread never polls a closed fd.
  if (server_.joinable()) server_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  // Each child is sent SIGTERM and then waited for, so no zombie process remains.
  for (pid_t p : {pebble_, chall_}) {
    if (p <= 0) continue;
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
  // Setting ACMETEST_KEEP leaves the scratch directory and its logs in place for inspection.
  if (!dir_.empty() && !getenv("ACMETEST_KEEP")) fs::remove_all(dir_);
}

std::string Pebble::DirectoryUrl() const { return fmt::format("https://{}:{}/dir", addr_, acme_port_); }

// Fetches root 0 from pebble's management port over HTTPS, trusted through ca.pem; curl -f turns
// an HTTP error into empty output, so a failure returns an empty string.
std::string Pebble::IssuingRootPem() const {
  std::string cmd = fmt::format("curl -sf --cacert {} https://{}:{}/roots/0", CaBundle(), addr_, mgmt_port_);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Rereads the whole log on each call, so counts include everything logged since start.
int Pebble::CountLog(const std::string& text) const {
  std::ifstream in(dir_ + "/pebble.log");
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) n++;
  return n;
}

// One request per connection: enough for the validation authority.
void Pebble::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stop_ even when no connection arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A 2 second read timeout keeps a silent client from blocking the loop for long.
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[2048];
    // Reads until the end of the headers, end of stream, error or timeout; a request body, if any,
    // is not needed.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    // Method and path are the first two words of the request line; a malformed request leaves path
    // empty and gets 404.
    std::istringstream first(req.substr(0, req.find("\r\n")));
    std::string method, path;
    first >> method >> path;
    const std::string prefix = "/.well-known/acme-challenge/";
    std::string status = "404 Not Found", body = "not found";
    // ValidToken allows only letters, digits, '-' and '_', so the path cannot contain '/' or '.'
    // and the file read stays directly inside the challenge directory.
    if (opts_.serve_challenges && path.starts_with(prefix) && acme::ValidToken(path.substr(prefix.size()))) {
      // Counted for every valid challenge path, whether or not its file exists.
      challenge_requests_++;
      std::ifstream f(webroot_ + path, std::ios::binary);
      if (f) {
        std::stringstream ss;
        ss << f.rdbuf();
        status = "200 OK";
        body = ss.str();
      }
    }
    // Any answer closes the connection.
    std::string resp = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, body.size(), body);
    (void)!write(c, resp.data(), resp.size());
    close(c);
  }
}

}  // namespace acmetest
