// A throw-away node for tests: a private sshd (Debian's openssh-server) with
// its own host key, its own client key in authorized_keys, and a folder of
// stand-in commands first on PATH. By default it listens on a loopback
// address; with own_network it is a whole fake node in namespaces of its own
// (see TestNodeOptions and the README).
//
//   harness::TestNode node;
//   ASSERT_TRUE(node.Start());
//   node.AddStandIn("incus", "echo \"$@\" >> \"$STANDIN_STATE/incus.calls\"");
//   ... dial node.Address():node.Port() as node.User() with node.PrivateKeyPEM()
//
// sshd runs as root inside its own PID and mount namespaces, so Stop (or the
// destructor) ends the listener and every connection and command under it at
// once; the namespace also dies with the thread that called Start if the test
// crashes. Inside, the login's home is an empty folder of the node (the
// machine's own dot files never run) and /etc/passwd may hold the account.
// Everything lives in one temporary folder, removed by the destructor.
// Not safe from several threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "pkg/base/error.h"

namespace harness {

struct TestNodeOptions {
  // Any 127.0.0.0/8 address works on Linux loopback, so tests can run
  // several nodes with distinct addresses. Ignored with own_network.
  std::string address = "127.0.0.1";
  // A fake node: its own network namespace joined to the test's by a veth
  // pair (an address of its own, sshd on port 22), an overlay of / as its
  // root (/etc writable, fresh /tmp, /run, /home and /var/log) and the
  // fleet stand-ins first on PATH (systemctl, the LVM tools, dmidecode,
  // smartctl, lsblk, lspci, incus, apt-get, modprobe, qemu-system-x86_64), each
  // recording its calls.
  bool own_network = false;
  int max_sessions = 10;  // as a real node's sshd
  // The login. "root" as on a real node; any other name gets a plain
  // account (uid 4242) that exists only inside the node's namespace. Note
  // that OpenSSH refuses signal requests on root logins, so tests of
  // signals log in as a plain account.
  std::string user = "root";
  // How long Start waits for sshd to listen; a loaded CI machine is slow.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(30)};
};

class TestNode {
 public:
  explicit TestNode(TestNodeOptions options = {});
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  // Generates keys on the first call, starts sshd and waits until it listens.
  // A later Start after Stop reuses the folder, the keys and the port.
  base::Status Start();
  // Kills sshd with every connection and process under it, and waits.
  void Stop();
  bool Running() const { return pid_ > 0; }

  // A new host key for the next Start (a reinstalled node).
  base::Status ReplaceHostKey();
  // Stop, a new host key, Start: the same address and port, another key.
  base::Status Reinstall();

  const std::string& Address() const { return options_.address; }
  // own_network only: the test's end of the veth pair, which the node
  // reaches (its default route goes there).
  const std::string& HostAddress() const { return host_address_; }
  int Port() const { return port_; }
  const std::string& User() const { return options_.user; }
  const std::string& PrivateKeyPEM() const { return client_key_; }
  const std::string& PublicKeyLine() const { return client_pub_; }
  // The current host key: SSH wire bytes and "SHA256:" + padded Base64.
  const std::string& HostKeyWire() const { return host_key_wire_; }
  std::string HostKeyFingerprint() const;

  // Writes an executable <name> into the folder that comes first on PATH
  // for every command run through this node's sshd. A script without "#!"
  // gets "#!/bin/bash" in front. Stand-ins keep their state under
  // $STANDIN_STATE (StateDir()).
  base::Status AddStandIn(const std::string& name, const std::string& script);
  // Lets a further client key log in: an authorized-keys line, such as
  // the key the panel made for a node it registered. Takes effect at the
  // next login.
  base::Status Authorize(const std::string& public_line);
  std::string Dir() const { return dir_; }
  std::string BinDir() const { return dir_ + "/bin"; }
  std::string StateDir() const { return dir_ + "/state"; }
  std::string LogText() const;  // sshd's own log so far

  // The sshd listener, and the processes serving connections under it.
  pid_t ListenerPid() const;
  std::vector<pid_t> ConnectionPids() const;
  // Sends sig to every connection process (SIGKILL: links drop; SIGSTOP:
  // links hang with TCP still up). The listener keeps accepting.
  void SignalConnections(int sig);

  // own_network only: takes the node's end of the veth pair down, so every
  // packet to the node is lost (open links hang, new ones time out), and up
  // again.
  base::Status DropLink();
  base::Status RestoreLink();

  // The standard output of a shell command run on the node as User(), over
  // an SSH connection of its own that trusts the node's key; a failed dial
  // or session, or no end within limit, is an error.
  base::Result<std::string> Shell(const std::string& command,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // own_network only: the shared stand-in script (standin.py) under a name
  // a fake node does not have by default, such as the agent "vm" whose
  // backup catalogue it fakes until the node runs the real agent.
  base::Status AddFleetStandIn(const std::string& name);
  // Removes a stand-in, so the real program of that name runs.
  void RemoveStandIn(const std::string& name);

  // One recorded call of a fleet stand-in; stdin_text is none when the
  // command read the SSH session's own input rather than a pipe.
  struct Call {
    std::string cmd;
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
  };
  // The calls so far, in order; only those of cmd when it is not empty.
  std::vector<Call> Calls(const std::string& cmd = "") const;

 private:
  base::Status Prepare();
  base::Status WriteConfig();
  base::Status ClaimLoopbackPort();
  base::Status ClaimNetwork();
  base::Status JoinNetwork();
  base::Status SetNodeLink(const char* state);
  std::string InnerScript() const;

  TestNodeOptions options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;  // the namespace's launcher (unshare)
  std::string client_key_, client_pub_, host_key_wire_;
  // The claim on the port (loopback) or the veth slot (own network), held
  // for the node's life so no other node of any test process takes it.
  int claim_fd_ = -1;
  std::string link_, host_address_;  // own network: the test's end of the veth pair
};

// A TCP port on the address that nothing listened on a moment ago.
base::Result<int> FreePort(const std::string& address = "127.0.0.1");

// True while the process exists and is not a zombie.
bool ProcessAlive(pid_t pid);

}  // namespace harness
