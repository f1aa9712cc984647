// Test double for the process's node shell: in its place for its own life,
// it records every command with its node and what it got on standard input
// (empty for none), and answers each from the latest rule that matches it
// (exit 0 with no output when none does). A rule matches a command that
// holds its text (every command for "") on its node (every node for "").
// Safe from any thread. Tests only, header-only.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/node_command.h"
#include "pkg/base/error.h"

namespace services::testing {

class FakeNodes : public NodeShell {
 public:
  struct Call {
    std::string node, command, input;
  };
  using Responder = std::function<base::Result<sshpool::SSHResponse>(const Call&)>;

  FakeNodes() : saved_(SetNodeShell(this)) {}
  ~FakeNodes() override { SetNodeShell(saved_); }
  FakeNodes(const FakeNodes&) = delete;
  FakeNodes& operator=(const FakeNodes&) = delete;

  // A command's answer: status is its exit code, 0 for none.
  static sshpool::SSHResponse Answer(int status, const std::string& out, const std::string& err = "") {
    sshpool::SSHResponse r;
    if (status != 0) r.Status = "exit code: " + std::to_string(status);
    r.StdOut = sshpool::SplitLines(out);
    r.StdErr = sshpool::SplitLines(err);
    return r;
  }

  void On(std::string holds, int status, const std::string& out, const std::string& err = "") {
    OnAt("", std::move(holds), status, out, err);
  }
  void OnAt(std::string node, std::string holds, int status, const std::string& out, const std::string& err = "") {
    auto answer = Answer(status, out, err);
    Add(std::move(node), std::move(holds), [answer](const Call&) { return answer; });
  }
  // The command cannot be run: error is the shell's failure.
  void Broken(std::string holds, const std::string& error) { BrokenAt("", std::move(holds), error); }
  void BrokenAt(std::string node, std::string holds, const std::string& error) {
    Add(std::move(node), std::move(holds),
        [error](const Call&) -> base::Result<sshpool::SSHResponse> { return base::Fail(base::Error(error)); });
  }
  // Answers by respond, for answers that depend on the test's state.
  void Respond(std::string holds, Responder respond) { Add("", std::move(holds), std::move(respond)); }

  base::Result<sshpool::SSHResponse> Run(const std::string& node, const std::string& command) override {
    return RunWithInput(node, command, "");
  }
  base::Result<sshpool::SSHResponse> RunWithInput(const std::string& node, const std::string& command,
                                                  const std::string& input) override {
    Call call{node, command, input};
    Responder respond;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      for (auto r = rules_.rbegin(); r != rules_.rend(); ++r)
        if ((r->node.empty() || r->node == node) && command.find(r->holds) != std::string::npos) {
          respond = r->respond;
          break;
        }
    }
    // Outside the lock: a responder may take its time or ask the fake.
    if (respond) return respond(call);
    return sshpool::SSHResponse{};
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The command lines in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.command);
    return out;
  }
  // What each command got on standard input.
  std::vector<std::string> Inputs() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.input);
    return out;
  }
  // "<node>: <command>" in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.node + ": " + c.command);
    return out;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  struct Rule {
    std::string node, holds;
    Responder respond;
  };
  void Add(std::string node, std::string holds, Responder respond) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(node), std::move(holds), std::move(respond)});
  }

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
  NodeShell* saved_;
};

}  // namespace services::testing
