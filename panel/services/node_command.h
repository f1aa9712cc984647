// How every service runs a one-off command on a node. The process has one
// NodeShell, the SSH pool's by default; tests put their own in its place
// (services::testing::FakeNodes) and the services never know.
#pragma once

#include <string>

#include "panel/services/node/ssh/sshpool.h"
#include "pkg/base/error.h"

namespace services {

class NodeShell {
 public:
  virtual ~NodeShell() = default;

  // The command's answer. An exit status other than 0 is no error (the
  // answer's Status says so); only connection, session and time-out
  // failures are.
  virtual base::Result<sshpool::SSHResponse> Run(const std::string& node, const std::string& command) = 0;
  // The same with input on the command's standard input, which is closed
  // after it: the only road for secrets, which never stand on a command
  // line.
  virtual base::Result<sshpool::SSHResponse> RunWithInput(const std::string& node, const std::string& command,
                                                          const std::string& input) = 0;

  // The command's words as one text, for the services that only want
  // those: the standard output lines, then the standard error lines,
  // joined by "\n", whatever the exit status. The command is trimmed first
  // and a blank one is refused ("cmd is empty") without reaching the node;
  // a failure to run it is "SSH error for <node>: <cause>".
  base::Result<std::string> Output(const std::string& node, const std::string& command);
  // The same with input on the command's standard input (RunWithInput).
  base::Result<std::string> Output(const std::string& node, const std::string& command, const std::string& input);
};

// Over one SSH pool; the process's shell runs over sshpool::GetPool().
class PoolShell final : public NodeShell {
 public:
  explicit PoolShell(sshpool::Pool& pool) : pool_(pool) {}
  base::Result<sshpool::SSHResponse> Run(const std::string& node, const std::string& command) override;
  base::Result<sshpool::SSHResponse> RunWithInput(const std::string& node, const std::string& command,
                                                  const std::string& input) override;

 private:
  sshpool::Pool& pool_;
};

// The process's shell.
NodeShell& Nodes();
// Puts shell in the process's place (null: the pool's again) and answers the
// one it replaces. The shell must outlive its use; a production process
// never calls this.
NodeShell* SetNodeShell(NodeShell* shell);

// Nodes().Output(node, command).
base::Result<std::string> NodeCommandOutput(const std::string& node, const std::string& command);

// Puts a shell in the process's place for its own life, as tests over a
// pool of their own need.
class ScopedNodeShell {
 public:
  explicit ScopedNodeShell(NodeShell& shell) : saved_(SetNodeShell(&shell)) {}
  ~ScopedNodeShell() { SetNodeShell(saved_); }
  ScopedNodeShell(const ScopedNodeShell&) = delete;
  ScopedNodeShell& operator=(const ScopedNodeShell&) = delete;

 private:
  NodeShell* saved_;
};

}  // namespace services
