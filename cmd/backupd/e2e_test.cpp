// The program as an operator runs it: started on loopback over TLS with a
// certificate made by openssl, driven with curl and signed tokens,
// stopped with SIGTERM.
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "services/backupd/block_id.h"
#include "services/backupd/test_util.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

// The child is given a copy of this process's environment, read through environ.
extern char** environ;

namespace backupd {
namespace {

using ::testing::HasSubstr;
using testutil::RandomBytes;
using testutil::RunCommand;
using testutil::TempDir;

const std::string kBinary = support::BuildPath("cmd/backupd/tavrinx-backupd");
// The 64 KiB block size used by Image, Upload, the verify offsets and each manifest's chunk_size.
constexpr size_t kChunk = 65536;

// Binds port 0 on loopback and reads back the port the kernel chose. It then closes the socket and
// returns that port for the daemon's listen address.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// True once something on loopback accepts a TCP connection on the port. WaitReady treats that as
// the daemon being ready.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// One run of the program with its own folder, configuration and log.
class Daemon {
 public:
  Daemon(const TempDir& dir, std::string config_text, std::vector<std::string> args = {},
         std::vector<std::string> env = {})
      : log_(dir.Path() + "/daemon.log") {
    std::string config = dir.Path() + "/backupd.ini";
    testutil::WriteFile(config, config_text);
    std::vector<std::string> argv_s = {kBinary};
    if (args.empty()) args = {"--config", config};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    // Inherited BACKUPD_SERVER_ variables are dropped, so the only servers the daemon can register
    // are those passed in env.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("BACKUPD_SERVER_")) env_s.push_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // EXPECT is used here rather than ASSERT because ASSERT cannot return from a constructor; a
    // failed spawn leaves pid_ at -1, and Exited then reports the child as gone.
    EXPECT_EQ(posix_spawn(&pid_, kBinary.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Kills and reaps a child that is still running. Exited sets pid_ to -1 once it has reaped the
  // child, so the child is never waited for twice.
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Makes up to 1200 tries 25 ms apart, about 30 s in all, and answers false at once if the
  // process has already exited.
  bool WaitReady(int port) {
    // Generous: a sanitizer build starts slowly on a loaded machine.
    for (int i = 0; i < 1200; ++i) {
      if (CanConnect(port)) return true;
      if (Exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // A non-blocking reap. After a signal death code_ is 128 plus the signal number, so SIGKILL
  // gives 137.
  bool Exited() {
    if (pid_ <= 0) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }
  // Exit status, waiting up to a minute.
  int Wait() {
    // Waits up to 2400 × 25 ms = 60 s, and answers -1 if the child is still running after that.
    for (int i = 0; i < 2400 && !Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return code_;
  }
  void Signal(int sig) { kill(pid_, sig); }
  std::string Log() const { return base::ReadFile(log_).value_or(""); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int code_ = -1;
};

struct Reply {
  int status = 0;
  std::string body;
  std::string headers;  // as sent, lower-cased
};

class Client {
 public:
  Client(std::string base, std::string cacert, std::string dir) : base_(base), cacert_(cacert), dir_(dir) {}

  // The token is base64 of "<unix time>:e2e:n<k>:" followed by base64 of that message's
  // HMAC-SHA256 under kSecret. The counter k grows with each call, so two tokens made in the same
  // second still differ, and only a reused token trips the server's replay check.
  std::string Token() {
    // The server's check was tested against openssl's signatures already.
    std::string msg = fmt::format("{}:e2e:n{}", time(nullptr), ++nonce_);
    return base::Base64Encode(msg + ":" + base::Base64Encode(crypto::HmacSha256(kSecret, msg)));
  }

  // body is sent as given; out, when set, receives the answer's body.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& out = "", const std::string& token = "") {
    // -w '%{http_code}' prints just the status code on stdout, because the body goes to a file
    // through -o. Without -f, an HTTP error status still gives curl exit code 0, so the tests can
    // check statuses such as 404.
    std::string cmd = "curl -sS -X " + method + " -H 'X-Tavrinx-Server: e2e' -H " +
                      base::ShellQuote("X-Tavrinx-Token: " + (token.empty() ? Token() : token)) + " -w '%{http_code}'";
    if (!cacert_.empty()) cmd += " --cacert " + base::ShellQuote(cacert_);
    if (method == "HEAD") cmd += " -I";
    // PUT and POST always send a body file, even when it is empty.
    if (!body.empty() || method == "PUT" || method == "POST") {
      std::string file = dir_ + "/request.body";
      testutil::WriteFile(file, body);
      cmd += " --data-binary @" + base::ShellQuote(file);
    }
    // Restores pass their own out path, so the image lands straight in a file that cmp can
    // compare; the body is then not read back.
    std::string body_file = out.empty() ? dir_ + "/reply.body" : out;
    std::string head_file = dir_ + "/reply.head";
    cmd += " -D " + base::ShellQuote(head_file);
    cmd += " -o " + base::ShellQuote(body_file) + " " + base::ShellQuote(base_ + path);
    auto [code, rc] = RunCommand(cmd);
    EXPECT_EQ(rc, 0) << cmd;
    Reply r;
    r.status = std::atoi(code.c_str());
    if (out.empty()) r.body = base::ReadFile(body_file).value_or("");
    r.headers = base::ReadFile(head_file).value_or("");
    // Headers are lower-cased, so the HasSubstr checks match whatever case the server uses.
    for (char& ch : r.headers) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return r;
  }

  // The same secret reaches the daemon through the BACKUPD_SERVER_E2E environment variable and
  // signs every token.
  static constexpr char kSecret[] = "e2e shared secret";

 private:
  std::string base_, cacert_, dir_;
  int nonce_ = 0;
};

// Block i is all zeros when i % 4 == 1, half a repeated letter and half random when i % 4 == 3,
// and fully random otherwise. Each random part is seeded with seed + i, so for 12 blocks, blocks
// 1, 5 and 9 are the zero ones.
std::string Image(uint32_t seed, int blocks) {
  std::string img;
  for (int i = 0; i < blocks; ++i) {
    if (i % 4 == 1) img += std::string(kChunk, '\0');
    else if (i % 4 == 3) img += std::string(kChunk / 2, char('a' + i % 26)) + RandomBytes(kChunk / 2, seed + i);
    else img += RandomBytes(kChunk, seed + i);
  }
  return img;
}

// Uploads the image's blocks that differ from `base` (all non-zero ones when
// base is empty) and answers the manifest text naming them at their offsets.
std::string Upload(Client& c, const std::string& img, const std::string& base, const std::string& type,
                   const std::string& parent, int64_t ts) {
  std::string refs;
  for (size_t off = 0; off < img.size(); off += kChunk) {
    std::string block = img.substr(off, kChunk);
    // With no base, all-zero blocks are treated as holes and not sent. With a base, only blocks
    // that differ from the base at the same offset are sent.
    bool changed = base.empty() ? block != std::string(kChunk, '\0') : block != base.substr(off, kChunk);
    if (!changed) continue;
    std::string id = HashBlock(block).String();
    Reply r = c.Do("PUT", "/v1/blocks/" + id, block);
    EXPECT_TRUE(r.status == 201 || r.status == 200) << r.status << " " << r.body;
    refs += fmt::format("{}{{\"offset\":{},\"id\":\"{}\",\"compressed_size\":0}}", refs.empty() ? "" : ",", off, id);
  }
  return fmt::format(R"({{"version":1,"type":"{}","timestamp":{},"parent":"{}","chunk_size":{},"source_size":{},)"
                     R"("block_count":0,"ranges":[{{"start_block":0,"count":0,"type":"data","blocks":[{}]}}]}})",
                     type, ts, parent, kChunk, img.size(), refs);
}

TEST(Program, BackupRestoreVerifyMergeCollectOverTLS) {
  TempDir dir;
  std::string cert = dir.Path() + "/cert.pem", key = dir.Path() + "/key.pem";
  ASSERT_EQ(RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost"
                       " -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>&1")
                .second,
            0);
  int port = FreePort();
  std::string storage = dir.Path() + "/storage";
  // A grace_period of 0s lets the collection below remove orphaned blocks right away.
  Daemon d(dir,
           fmt::format("[server]\nlisten = 127.0.0.1:{}\ntls_cert = {}\ntls_key = {}\n[storage]\npath = {}\n"
                       "[gc]\ngrace_period = 0s\n",
                       port, cert, key, storage),
           {}, {std::string("BACKUPD_SERVER_E2E=") + Client::kSecret});
  ASSERT_TRUE(d.WaitReady(port)) << d.Log();
  Client c(fmt::format("https://127.0.0.1:{}", port), cert, dir.Path());

  EXPECT_EQ(c.Do("GET", "/health").body, "{\"status\":\"ok\"}\n");
  // The same token is used twice: the first use answers 200, and the second is rejected as a
  // replay.
  std::string token = c.Token();
  EXPECT_EQ(c.Do("GET", "/health", "", "", token).status, 200);
  Reply replay = c.Do("GET", "/health", "", "", token);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body, "{\"error\": \"authentication failed: token replay detected\"}\n");

  std::string img1 = Image(1, 12);
  std::string img2 = img1;
  // Blocks 0, 1, 6 and 11 get new content, and block 1 was a hole in img1.
  for (int b : {0, 1, 6, 11}) img2.replace(b * kChunk, kChunk, RandomBytes(kChunk, 900 + b));
  img2.replace(2 * kChunk, kChunk, std::string(kChunk, '\0'));  // a block zeroed since the full backup
  EXPECT_EQ(c.Do("PUT", "/v1/manifests/vm1/full", Upload(c, img1, "", "full", "", 100)).status, 201);
  EXPECT_EQ(c.Do("PUT", "/v1/manifests/vm1/inc", Upload(c, img2, img1, "incremental", "full", 200)).status, 201);

  // What the routes answer over the wire, beyond the bodies.
  std::string some = HashBlock(img1.substr(0, kChunk)).String();
  Reply head = c.Do("HEAD", "/v1/blocks/" + some);
  EXPECT_EQ(head.status, 200);
  EXPECT_THAT(head.headers, HasSubstr("x-block-compressed-size: "));
  Reply wrong = c.Do("DELETE", "/v1/blocks/" + some);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_THAT(wrong.headers, HasSubstr("allow: get, head, put"));
  EXPECT_EQ(c.Do("GET", "/v1/nothing").status, 404);
  // An encoded ".." as the VM name is rejected with 400.
  EXPECT_EQ(c.Do("GET", "/v1/manifests/%2E%2E/full").status, 400);
  // Deleting a manifest that does not exist still answers 204.
  EXPECT_EQ(c.Do("DELETE", "/v1/manifests/vm1/never").status, 204);
  Reply got = c.Do("GET", "/v1/blocks/" + some);
  EXPECT_EQ(got.body, img1.substr(0, kChunk));
  EXPECT_THAT(got.headers, HasSubstr("content-type: application/octet-stream"));

  std::string want1 = dir.Path() + "/img1", want2 = dir.Path() + "/img2";
  testutil::WriteFile(want1, img1);
  testutil::WriteFile(want2, img2);
  auto restore = [&](const std::string& name, const std::string& want) {
    std::string got = dir.Path() + "/restored-" + name;
    EXPECT_EQ(c.Do("GET", "/v1/restore/vm1/" + name, "", got).status, 200);
    EXPECT_EQ(RunCommand("cmp " + want + " " + got).second, 0) << name;
  };
  restore("full", want1);
  restore("inc", want2);

  // Hashes of img2's blocks 0 to 3, each at its byte offset.
  std::string verify = "{\"blocks\":[";
  for (int b = 0; b < 4; ++b)
    verify += fmt::format("{}{{\"offset\":{},\"hash\":\"{}\"}}", b ? "," : "", b * kChunk,
                          HashBlock(img2.substr(b * kChunk, kChunk)).String());
  verify += "]}";
  // Against the full backup: block 0 changed, 1 is a hole there, 2 zeroed since, 3 the same.
  EXPECT_EQ(c.Do("POST", "/v1/verify/vm1", verify).body,
            fmt::format("{{\"matching\":[{}],\"mismatched\":[0,{}],\"missing\":[{}]}}\n", 3 * kChunk, 2 * kChunk,
                        kChunk));

  // Merges full and inc into "full" and deletes the sources, so inc is gone and full now restores
  // to img2.
  Reply merged = c.Do("POST", "/v1/merge/vm1",
                      R"({"manifests":["full","inc"],"output_name":"full","delete_source":true})");
  EXPECT_EQ(merged.status, 200);
  EXPECT_THAT(merged.body, HasSubstr("\"manifest\":\"full\""));
  EXPECT_EQ(c.Do("GET", "/v1/manifests/vm1/inc").status, 404);
  restore("full", want2);

  // Blocks only the old full backup used are orphans now, and one never referenced.
  std::string stray = RandomBytes(1000, 77);
  EXPECT_EQ(c.Do("PUT", "/v1/blocks/" + HashBlock(stray).String(), stray).status, 201);
  Reply dry = c.Do("POST", "/v1/gc", R"({"dry_run":true})");
  EXPECT_EQ(dry.status, 200);
  // Five orphans: img1's random blocks 0, 2, 6 and 11, which the merged manifest replaced or
  // zeroed, plus the stray block.
  EXPECT_THAT(dry.body, HasSubstr("\"orphaned_blocks\":5,"));
  Reply gc = c.Do("POST", "/v1/gc", "{}");
  EXPECT_THAT(gc.body, HasSubstr("\"blocks_deleted\":5,"));
  EXPECT_EQ(c.Do("HEAD", "/v1/blocks/" + HashBlock(stray).String()).status, 404);
  restore("full", want2);
  EXPECT_THAT(c.Do("GET", "/v1/stats").body, HasSubstr("\"vm_count\":1"));

  // SIGTERM while a slow client is still reading a restore: the restore
  // finishes whole, then the program ends with status 0.
  std::string slow = dir.Path() + "/restored-slow";
  std::promise<int> slow_rc;
  // At 300 KiB/s, the 768 KiB image (12 × 64 KiB) takes about 2.5 s, which leaves the signal time
  // to arrive mid-transfer. -f turns an HTTP error into a non-zero exit code.
  std::thread reader([&] {
    std::string cmd = fmt::format(
        "curl -sS -f --limit-rate 300K --cacert {} -H 'X-Tavrinx-Server: e2e' -H {} -o {} "
        "https://127.0.0.1:{}/v1/restore/vm1/full",
        base::ShellQuote(cert), base::ShellQuote("X-Tavrinx-Token: " + c.Token()), base::ShellQuote(slow), port);
    slow_rc.set_value(RunCommand(cmd).second);
  });
  // The signal must find the restore under way.
  EXPECT_TRUE(support::WaitUntil([&] { return !base::ReadFile(slow).value_or("").empty(); }));
  d.Signal(SIGTERM);
  reader.join();
  EXPECT_EQ(slow_rc.get_future().get(), 0);
  EXPECT_EQ(RunCommand("cmp " + want2 + " " + slow).second, 0);
  // A daemon stopped by SIGTERM is expected to exit with code 0 once the restore has finished.
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  std::string log = d.Log();
  EXPECT_THAT(log, HasSubstr("Registered server from env: e2e"));
  EXPECT_THAT(log, HasSubstr(fmt::format("Starting backup server on 127.0.0.1:{} (TLS)", port)));
  EXPECT_THAT(log, HasSubstr("Shutting down..."));
  // The shared secret must never appear in the log.
  EXPECT_THAT(log, ::testing::Not(HasSubstr(Client::kSecret)));
}

// tls_cert without tls_key gives plain HTTP: the start line ends right after the port with no "
// (TLS)", and a warning is logged.
TEST(Program, PlainHTTPWarnsAndStops) {
  TempDir dir;
  int port = FreePort();
  Daemon d(dir,
           fmt::format("[server]\nlisten = 127.0.0.1:{}\ntls_cert = only-one.pem\n[storage]\npath = {}/s\n", port,
                       dir.Path()),
           {}, {std::string("BACKUPD_SERVER_E2E=") + Client::kSecret});
  ASSERT_TRUE(d.WaitReady(port)) << d.Log();
  Client c(fmt::format("http://127.0.0.1:{}", port), "", dir.Path());
  EXPECT_EQ(c.Do("GET", "/health").status, 200);
  // SIGINT ends the daemon with code 0, the same as SIGTERM.
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_THAT(d.Log(), HasSubstr(fmt::format("Starting backup server on 127.0.0.1:{}\n", port)));
  EXPECT_THAT(d.Log(), HasSubstr("Warning: TLS is off"));
}

TEST(Program, CommandLineAndStartFailures) {
  TempDir dir;
  {
    // Passing -h replaces the default arguments, prints usage into the log and exits with code 0.
    Daemon help(dir, "", {"-h"});
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_THAT(help.Log(), HasSubstr("Path to configuration file (default \"/etc/tavrinx/backupd.ini\")"));
  }
  {
    Daemon unknown(dir, "", {"--bogus"});
    // An unknown flag ends the process with exit code 2.
    EXPECT_EQ(unknown.Wait(), 2);
  }
  {
    Daemon broken(dir, "[server\n");
    EXPECT_EQ(broken.Wait(), 1);
    EXPECT_THAT(broken.Log(), HasSubstr("Failed to load configuration: "));
  }
  {
    // A regular file sits where the block store directory should be, so creating the store fails.
    testutil::WriteFile(dir.Path() + "/file", "x");
    Daemon nostore(dir, "[storage]\npath = " + dir.Path() + "/file\n");
    EXPECT_EQ(nostore.Wait(), 1);
    EXPECT_THAT(nostore.Log(), HasSubstr("Failed to create server: failed to create block store: "));
  }
  {
    int port = FreePort();
    // The certificate and key files do not exist, so the server fails to start with exit code 1.
    Daemon badtls(dir, fmt::format("[server]\nlisten = 127.0.0.1:{}\ntls_cert = {}/none.pem\ntls_key = {}/none.key\n"
                                   "[storage]\npath = {}/s\n",
                                   port, dir.Path(), dir.Path(), dir.Path()));
    EXPECT_EQ(badtls.Wait(), 1);
    EXPECT_THAT(badtls.Log(), HasSubstr("Server error: failed to load TLS certificates: "));
  }
}

}  // namespace
}  // namespace backupd
