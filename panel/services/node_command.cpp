/*
 * Runs shell commands on nodes and turns each answer into one text. Nodes picks the shell: an
 * installed override, or else a PoolShell over the process's pool. NodeShell::Output trims the
 * command, runs it, and joins stdout followed by stderr; Status is dropped, so only transport
 * failures become errors. PoolShell::Run hands the command to the pool, while RunWithInput opens
 * its own session on the pool's client so that it can write the command's stdin.
 */
#include "panel/services/node_command.h"

#include <atomic>

#include "pkg/base/strings.h"
#include "pkg/ssh/client.h"

namespace services {
namespace {

// Holds the shell installed by SetNodeShell, or null for the pool-backed shell. The pointer is not
// owned here.
std::atomic<NodeShell*>& Override() {
  static std::atomic<NodeShell*> shell{nullptr};
  return shell;
}

}  // namespace

namespace {

// Stdout lines are joined with newlines, and stderr lines follow after one separating newline only
// when both parts are non-empty. For example, StdOut {"a"} and StdErr {"e"} give "a\ne".
base::Result<std::string> Words(const std::string& node, base::Result<sshpool::SSHResponse> response) {
  if (!response) return base::Fail(response.error().Wrap(fmt::format("SSH error for {}", node)));
  std::string text = base::Join(response->StdOut, "\n");
  if (!response->StdErr.empty()) {
    if (!text.empty()) text += "\n";
    text += base::Join(response->StdErr, "\n");
  }
  return text;
}

}  // namespace

base::Result<std::string> NodeShell::Output(const std::string& node, const std::string& command) {
  // A whitespace-only command is rejected before any connection is touched.
  std::string trimmed = base::Trim(command);
  if (trimmed.empty()) return base::Fail("cmd is empty");
  return Words(node, Run(node, trimmed));
}

base::Result<std::string> NodeShell::Output(const std::string& node, const std::string& command,
                                            const std::string& input) {
  std::string trimmed = base::Trim(command);
  if (trimmed.empty()) return base::Fail("cmd is empty");
  return Words(node, RunWithInput(node, trimmed, input));
}

base::Result<sshpool::SSHResponse> PoolShell::Run(const std::string& node, const std::string& command) {
  return pool_.Execute(node, command);
}

base::Result<sshpool::SSHResponse> PoolShell::RunWithInput(const std::string& node, const std::string& command,
                                                           const std::string& input) {
  // Uses the pool's client rather than Execute, because only a session of its own lets the input
  // reach the command's stdin.
  auto client = pool_.GetSSHClient(node);
  if (!client) return base::Fail("SSH connection for {} failed to start", node);
  auto session = client->NewSession();
  if (!session) return base::Fail(session.error().Wrap("failed to create session"));
  ssh::Session& s = **session;
  if (auto st = s.Start(command); !st) return base::Fail(st.error().Wrap("SSH session error"));
  // A command may end without reading all of its input (one that takes no
  // secret, or one that failed first): its own status and output are then
  // the answer, not the write that found it gone.
  if (auto st = s.Write(input); !st && !base::Is(st.error(), ssh::ErrInputClosed))
    return base::Fail(st.error().Wrap("SSH session error"));
  if (auto st = s.CloseStdin(); !st) return base::Fail(st.error().Wrap("SSH session error"));
  // Waits on this session up to the default command timeout of 300 s.
  auto out = s.Collect(std::chrono::steady_clock::now() + sshpool::Options{}.command_timeout);
  if (!out) {
    if (base::Is(out.error(), ssh::ErrTimeout)) {
      (void)s.Signal("KILL");
      return base::Fail("command timeout for {}", node);
    }
    return base::Fail(out.error().Wrap("SSH session error"));
  }
  sshpool::SSHResponse response;
  // A command that died of a signal has no exit code of its own.
  int code = out->exit.signal.empty() ? out->exit.code : -1;
  if (code != 0) response.Status = fmt::format("exit code: {}", code);
  response.StdOut = sshpool::SplitLines(out->out);
  response.StdErr = sshpool::SplitLines(out->err);
  return response;
}

NodeShell& Nodes() {
  if (NodeShell* shell = Override().load()) return *shell;
  // Built on first use, when no override is installed.
  static PoolShell pool(sshpool::GetPool());
  return pool;
}

// Returns the previous override so a caller can restore it; passing null returns Nodes to the pool
// shell.
NodeShell* SetNodeShell(NodeShell* shell) { return Override().exchange(shell); }

base::Result<std::string> NodeCommandOutput(const std::string& node, const std::string& command) {
  return Nodes().Output(node, command);
}

}  // namespace services
