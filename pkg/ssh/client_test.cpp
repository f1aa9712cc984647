/*
 * Exercises Client and Session against a fresh harness::TestNode that SetUp starts for each test.
 * Most tests dial through ConfigFor, whose host key callback accepts any key, then drive commands
 * through Run (open, Start, Collect) or through ReadUntil when output must be watched as it
 * arrives. The threaded tests check the cross-thread rules from client.h: Close from another
 * thread must wake a blocked Read, twenty commands share one connection, and a killed or stopped
 * server process must fail everything with ErrConnectionLost. EchoServer gives DialTCP a loopback
 * target to tunnel to.
 */
#include "pkg/ssh/client.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "tests/harness/test_node.h"

namespace ssh {
namespace {

using namespace std::chrono_literals;

// Builds a Config aimed at the node, logging in with the node's own key; the host key callback
// returns Ok for every key, so only HostKeyCallbackSeesTheKeyAndCanRefuse checks the key.
Config ConfigFor(const harness::TestNode& node) {
  Config c;
  c.host = node.Address();
  c.port = std::to_string(node.Port());
  c.user = node.User();
  c.key = PrivateKey::Parse(node.PrivateKeyPEM()).value();
  c.host_key_callback = [](const std::string&, const std::string&, const HostKey&) { return base::Ok(); };
  return c;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node_.Start()) << node_.LogText(); }
  // A failed dial is recorded as a non-fatal failure and yields nullptr, so the caller's
  // ASSERT_TRUE(client) is what stops the test.
  std::shared_ptr<Client> Dial(Config c) {
    auto client = Client::Dial(std::move(c));
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
  }
  std::shared_ptr<Client> Dial() { return Dial(ConfigFor(node_)); }

  // Opens a session, starts the command and collects both streams and the exit status; any step's
  // error is passed back unchanged for the caller to report.
  base::Result<Session::Output> Run(Client& client, const std::string& command) {
    auto s = client.NewSession();
    if (!s) return base::Fail(s.error());
    if (auto st = (*s)->Start(command); !st) return base::Fail(st.error());
    return (*s)->Collect(std::chrono::steady_clock::now() + 60s);  // room for a loaded machine
  }

  // Reads stdout until `want` has appeared, or gives up after a while.
  static std::string ReadUntil(Session& s, const std::string& want) {
    std::string seen;
    char buf[1024];
    // A Read waits for data as long as it takes: past the deadline (room for
    // a loaded machine) the watchdog closes the session, so a missing answer
    // fails the test instead of hanging it.
    std::jthread watchdog([&s](std::stop_token stop) {
      // The predicate is always false, so the wait ends only at the 30 s limit or when the
      // jthread's destructor requests a stop as ReadUntil returns.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, 30s, [] { return false; });
      // Only a timed-out wait closes the session; a stop request means ReadUntil already returned
      // and s must not be touched.
      if (!stop.stop_requested()) s.Close();
    });
    // Stops on a read error, at end of stream or once want has appeared; seen may hold bytes past
    // want, and what it holds is returned either way.
    while (seen.find(want) == std::string::npos) {
      auto n = s.Read(Stream::kStdout, buf, sizeof buf);
      if (!n || *n == 0) break;
      seen.append(buf, *n);
    }
    return seen;
  }

  // A plain account: OpenSSH refuses signal requests on root logins.
  harness::TestNode node_{{.user = "node"}};
};

TEST_F(ClientTest, KeepsOutputErrorAndExitStatusApart) {
  auto client = Dial();
  ASSERT_TRUE(client);
  // Each case pairs a command with the exact stdout, stderr and exit code expected from it.
  struct Case {
    std::string command, out, err;
    int code;
  } cases[] = {
      {"printf 'x\\n'; printf 'e\\n' >&2; exit 1", "x\n", "e\n", 1},
      {"true", "", "", 0},
      {"printf 'a\\n\\nb\\n'; exit 7", "a\n\nb\n", "", 7},
      {"printf 'only error' >&2", "", "only error", 0},
  };
  for (const auto& c : cases) {
    auto out = Run(*client, c.command);
    ASSERT_TRUE(out) << c.command << ": " << out.error().message();
    EXPECT_EQ(out->out, c.out) << c.command;
    EXPECT_EQ(out->err, c.err) << c.command;
    EXPECT_EQ(out->exit.code, c.code) << c.command;
  }
}

TEST_F(ClientTest, MovesLargeStreamsBothWays) {
  auto client = Dial();
  ASSERT_TRUE(client);
  // 3,000,000 bytes on stdout and 1,000,000 on stderr: Collect must drain both streams, since
  // unread data on one holds the sender back through the SSH window.
  auto out = Run(*client, "head -c 3000000 /dev/zero; head -c 1000000 /dev/zero >&2");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out.size(), 3000000u);
  EXPECT_EQ(out->err.size(), 1000000u);

  auto s = client->NewSession();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start("sha256sum | cut -c1-64"));
  // 2 << 20 is 2 MiB; changing every 4093rd byte gives the hash something other than a uniform run
  // to check.
  std::string input(2 << 20, 'q');
  for (size_t i = 0; i < input.size(); i += 4093) input[i] = static_cast<char>('a' + i % 26);
  // Write returns once the bytes are sent, so the whole input is out before CloseStdin gives
  // sha256sum its end of input.
  ASSERT_TRUE((*s)->Write(input));
  ASSERT_TRUE((*s)->CloseStdin());
  auto got = (*s)->Collect(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->out, base::HexEncode(crypto::Sha256(input)) + "\n");
}

// A command that ends without reading its input: more than the channel's
// window is written, so the write is still waiting when the server closes
// the channel. The write says so by its sentinel, and the command's own
// status and output stay readable.
TEST_F(ClientTest, CommandThatEndsBeforeItsInputKeepsItsResult) {
  auto client = Dial();
  ASSERT_TRUE(client);
  auto s = client->NewSession();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start("printf said; printf 'no input\\n' >&2; exit 3"));
  // 8 << 20 is 8 MiB, far past one window, so the remote exit reaches the Write while it still
  // waits to send.
  auto wrote = (*s)->Write(std::string(8 << 20, 'q'));
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(base::Is(wrote.error(), ErrInputClosed)) << wrote.error().message();
  // Once the command has ended, every later Write fails with the same sentinel.
  auto again = (*s)->Write("more");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrInputClosed)) << again.error().message();
  // CloseStdin still succeeds on a channel whose command has ended.
  ASSERT_TRUE((*s)->CloseStdin());
  auto got = (*s)->Collect(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->out, "said");
  EXPECT_EQ(got->err, "no input\n");
  EXPECT_EQ(got->exit.code, 3);
}

TEST_F(ClientTest, SignalEndsSleep) {
  auto client = Dial();
  ASSERT_TRUE(client);
  auto s = client->NewSession();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start("sleep 60"));
  auto t0 = std::chrono::steady_clock::now();
  // A 300 ms deadline against sleep 60 must end in ErrTimeout, with the command left running for
  // the signal below.
  auto early = (*s)->Collect(t0 + 300ms);
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), ErrTimeout));
  ASSERT_TRUE((*s)->Signal("KILL"));
  auto exit = (*s)->Wait();
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->signal, "KILL");
  // Well under the 60 s sleep, so the exit came from the KILL and not from the command ending.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(ClientTest, CloseWakesAReadBlockedOnAnotherThread) {
  auto client = Dial();
  ASSERT_TRUE(client);
  auto s = client->NewSession();
  ASSERT_TRUE(s);
  // Says when it runs, then stays silent with the stream open.
  ASSERT_TRUE((*s)->Start("echo ready; exec sleep 60"));
  ASSERT_EQ(ReadUntil(**s, "ready\n"), "ready\n");
  std::atomic<bool> returned{false};
  // Written by the reader thread and read here only after join.
  base::Result<size_t> got = size_t{0};
  std::thread reader([&] {
    char buf[64];
    got = (*s)->Read(Stream::kStdout, buf, sizeof buf);
    returned = true;
  });
  // Gives the reader time to enter Read and block; the command stays silent after "ready".
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned) << "the read had nothing to return yet";
  auto t0 = std::chrono::steady_clock::now();
  (*s)->Close();
  // Well under the minute the command would take to end on its own, and far
  // more than a loaded machine needs.
  auto until = t0 + 30s;
  while (!returned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  if (!returned) {
    // Unblock the reader some other way so the test can end.
    client->Close();
    reader.join();
    FAIL() << "Close left the read blocked";
  }
  reader.join();
  ASSERT_FALSE(got);
  // The read ends with the session-closed error, not with end of stream or ErrConnectionLost.
  EXPECT_EQ(got.error().message(), "ssh: session is closed");
  EXPECT_FALSE(client->Closed()) << "closing a session leaves the link";
  // A fresh command on the same client shows the connection survived the session's close.
  EXPECT_TRUE(Run(*client, "true"));
}

TEST_F(ClientTest, PtyEchoesAndFollowsWindowChanges) {
  auto client = Dial();
  ASSERT_TRUE(client);
  auto s = client->NewSession();
  ASSERT_TRUE(s);
  // 80 columns by 24 rows; stty size prints rows then columns, hence "24 80" below.
  ASSERT_TRUE((*s)->RequestPty("xterm-256color", 80, 24));
  ASSERT_TRUE((*s)->Start("bash --norc --noprofile -i"));
  // Typed before the shell set its terminal up, a line can be flushed away.
  ASSERT_NE(ReadUntil(**s, "$ ").find("$ "), std::string::npos);
  ASSERT_TRUE((*s)->Write("echo pty-$((40+2))\n"));
  // The terminal echoes the typed line before bash answers it.
  std::string seen = ReadUntil(**s, "pty-42\r\n");
  EXPECT_NE(seen.find("echo pty-$((40+2))"), std::string::npos) << seen;
  EXPECT_NE(seen.find("pty-42\r\n"), std::string::npos) << seen;

  ASSERT_TRUE((*s)->Write("stty size\n"));
  EXPECT_NE(ReadUntil(**s, "24 80\r\n").find("24 80\r\n"), std::string::npos);
  // WindowChange takes rows first: 40 rows by 132 columns, so stty size now prints "40 132".
  ASSERT_TRUE((*s)->WindowChange(40, 132));
  ASSERT_TRUE((*s)->Write("stty size\n"));
  EXPECT_NE(ReadUntil(**s, "40 132\r\n").find("40 132\r\n"), std::string::npos);
  ASSERT_TRUE((*s)->Write("exit 5\n"));
  // The exit 5 typed into the shell becomes the channel's exit status.
  auto exit = (*s)->Wait();
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->code, 5);
}

// A one-connection-at-a-time echo server on loopback.
class EchoServer {
 public:
  // Binds loopback with port 0 so the kernel picks a free port, then reads it back with
  // getsockname.
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts down and closes the listening socket, which ends
        // the thread.
        if (c < 0) return;
        char buf[65536];
        ssize_t n;
        // Echoes each read in full, retrying short writes, until the client's end of input or an
        // error.
        while ((n = read(c, buf, sizeof buf)) > 0) {
          for (ssize_t off = 0; off < n;) {
            ssize_t w = write(c, buf + off, n - off);
            if (w <= 0) break;
            off += w;
          }
        }
        // Counts connections that have been served to their end; the tunnel test waits on this
        // count.
        ++finished_;
        close(c);
      }
    });
  }
  ~EchoServer() {
    // Shutting down the listening socket is what makes the blocked accept return so join can
    // finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  int Finished() const { return finished_; }

 private:
  int fd_;
  int port_;
  std::atomic<int> finished_{0};
  std::thread thread_;
};

TEST_F(ClientTest, TunnelReachesALocalEchoServer) {
  EchoServer echo;
  auto client = Dial();
  ASSERT_TRUE(client);
  auto fd = client->DialTCP("127.0.0.1", echo.Port());
  ASSERT_TRUE(fd) << fd.error().message();

  // 1 MiB, with one byte in every 511 varied so a reordered or dropped piece would not compare
  // equal.
  std::string sent(1 << 20, 'z');
  for (size_t i = 0; i < sent.size(); i += 511) sent[i] = static_cast<char>(i % 251);
  // Writing on its own thread while this thread reads keeps both directions moving; writing
  // everything before reading could fill the tunnel in both directions and stall.
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size();) {
      ssize_t w = write(*fd, sent.data() + off, sent.size() - off);
      if (w <= 0) break;
      off += w;
    }
    // The half-close carries end of input through the tunnel, so the echo server finishes and the
    // read loop below ends at 0.
    shutdown(*fd, SHUT_WR);
  });
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(*fd, buf, sizeof buf)) > 0) got.append(buf, n);
  writer.join();
  close(*fd);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  // The tunnel's end reaches the echo server a moment later.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (echo.Finished() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(echo.Finished(), 1);

  // A port nobody listens on: the server refuses the channel, the link stays.
  auto closed = harness::FreePort();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(client->DialTCP("127.0.0.1", *closed));
  EXPECT_FALSE(client->Closed());
  EXPECT_TRUE(Run(*client, "true"));
}

TEST_F(ClientTest, HostKeyCallbackSeesTheKeyAndCanRefuse) {
  std::string dialled, peer, fingerprint;
  Config c = ConfigFor(node_);
  c.host_key_callback = [&](const std::string& d, const std::string& p, const HostKey& k) {
    dialled = d;
    peer = p;
    fingerprint = Fingerprint(k.wire);
    return base::Ok();
  };
  ASSERT_TRUE(Dial(c));
  EXPECT_EQ(dialled, fmt::format("127.0.0.1:{}", node_.Port()));
  EXPECT_EQ(peer, dialled);
  EXPECT_EQ(fingerprint, node_.HostKeyFingerprint());
  // 51 characters: "SHA256:" is 7, and the padded Base64 of a 32-byte hash is 44.
  EXPECT_EQ(fingerprint.size(), 51u);

  c.host_key_callback = [](const std::string&, const std::string&, const HostKey&) {
    return base::Fail("not this key");
  };
  auto refused = Client::Dial(c);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("not this key"), std::string::npos);
}

TEST_F(ClientTest, WrongKeyAndDeadPortFail) {
  Config c = ConfigFor(node_);
  harness::TestNode other;
  ASSERT_TRUE(other.Start()) << other.LogText();
  // The other node's key, which node_ does not accept, so login fails with an error that mentions
  // authenticating.
  c.key = PrivateKey::Parse(other.PrivateKeyPEM()).value();
  auto denied = Client::Dial(c);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("authenticate"), std::string::npos) << denied.error().message();

  c = ConfigFor(node_);
  c.port = std::to_string(harness::FreePort().value());
  EXPECT_FALSE(Client::Dial(c));
  EXPECT_FALSE(PrivateKey::Parse("not a key"));
}

// Twenty commands against a cap of ten sessions, so about half wait in NewSession for a slot; each
// thread writes only its own errors entry, so no lock is needed.
TEST_F(ClientTest, TwentyConcurrentCommandsOnOneConnection) {
  auto client = Dial();
  ASSERT_TRUE(client);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::vector<std::string> errors(20);
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      auto out = Run(*client, fmt::format("sleep 0.3; echo {}", i));
      if (!out)
        errors[i] = out.error().message();
      else if (out->out == fmt::format("{}\n", i) && out->exit.code == 0)
        ++ok;
      else
        errors[i] = "unexpected output " + out->out;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  for (auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_FALSE(client->Closed());
}

TEST_F(ClientTest, QueuesBehindAServerThatAllowsFewerSessions) {
  // The configured cap is higher than this server's: the refused opens wait
  // for a free session instead of failing or closing the link.
  harness::TestNode small({.max_sessions = 3, .user = "node"});
  // The server allows 3 sessions while the client would open up to 10.
  ASSERT_TRUE(small.Start()) << small.LogText();
  Config c = ConfigFor(small);
  c.max_sessions = 10;
  auto client = Dial(c);
  ASSERT_TRUE(client);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // 8 threads against 3 server slots: refused opens must wait and retry until all 8 finish.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto out = Run(*client, "sleep 0.2; echo done");
      if (out && out->out == "done\n") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
}

TEST_F(ClientTest, KilledServerProcessLosesTheLink) {
  auto client = Dial();
  ASSERT_TRUE(client);
  auto s = client->NewSession();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start("sleep 60"));
  // Kills the server's processes for this client's connection, so Wait cannot get an exit status
  // and must fail with ErrConnectionLost.
  node_.SignalConnections(SIGKILL);
  auto exit = (*s)->Wait();
  ASSERT_FALSE(exit);
  EXPECT_TRUE(base::Is(exit.error(), ErrConnectionLost)) << exit.error().message();
  EXPECT_TRUE(client->Closed());
  auto again = client->NewSession();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrConnectionLost));
}

TEST_F(ClientTest, StoppedServerFailsTheKeepaliveWithinTheLimit) {
  Config c = ConfigFor(node_);
  c.reply_timeout = 500ms;
  auto client = Dial(c);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Keepalive());
  // A stopped server keeps the socket open but never answers, so only the 500 ms reply limit can
  // end the keepalive; 5 s leaves room for a loaded machine.
  node_.SignalConnections(SIGSTOP);
  auto t0 = std::chrono::steady_clock::now();
  auto st = client->Keepalive();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrConnectionLost)) << st.error().message();
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(client->Closed());
  // Lets the stopped processes run again so the node can be shut down.
  node_.SignalConnections(SIGCONT);
}

TEST_F(ClientTest, ClosingTheClientEndsItsSessions) {
  auto client = Dial();
  ASSERT_TRUE(client);
  auto s = client->NewSession();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start("sleep 60"));
  // Closes the client 100 ms later, while the Wait below is blocked on the sleep.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    client->Close();
  });
  auto exit = (*s)->Wait();
  closer.join();
  EXPECT_FALSE(exit);
  EXPECT_TRUE(client->Closed());
}

}  // namespace
}  // namespace ssh
