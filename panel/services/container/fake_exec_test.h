// Test double for node commands: replaces container::Execute and
// ExecuteWithInput for its life, records every command line with what it got
// on standard input (empty for none), and answers each from the first rule
// whose text occurs in the command (exit 0 with no output when none does).
// Tests only, header-only.
#pragma once

#include <string>
#include <vector>

#include "panel/services/container/node.h"
#include "panel/services/sshpool/sshpool.h"
#include "pkg/base/error.h"

namespace container::testing {

class FakeExec {
 public:
  FakeExec() {
    saved_ = Execute;
    saved_input_ = ExecuteWithInput;
    Execute = [this](const std::string&, const std::string& command) { return Answer(command, ""); };
    ExecuteWithInput = [this](const std::string&, const std::string& command, const std::string& input) {
      return Answer(command, input);
    };
  }
  ~FakeExec() {
    Execute = saved_;
    ExecuteWithInput = saved_input_;
  }
  FakeExec(const FakeExec&) = delete;
  FakeExec& operator=(const FakeExec&) = delete;

  // status is the exit code, 0 for none.
  void On(std::string match, int status, const std::string& out, const std::string& err = "") {
    sshpool::SSHResponse r;
    if (status != 0) r.Status = "exit code: " + std::to_string(status);
    r.StdOut = sshpool::SplitLines(out);
    r.StdErr = sshpool::SplitLines(err);
    rules_.push_back({std::move(match), r});
  }
  void Broken(std::string match, const std::string& error) {
    rules_.push_back({std::move(match), base::Fail(base::Error(error))});
  }

  std::vector<std::string> commands;
  std::vector<std::string> inputs;

 private:
  base::Result<sshpool::SSHResponse> Answer(const std::string& command, const std::string& input) {
    commands.push_back(command);
    inputs.push_back(input);
    for (const auto& r : rules_)
      if (command.find(r.match) != std::string::npos) return r.answer;
    return sshpool::SSHResponse{};
  }

  struct Rule {
    std::string match;
    base::Result<sshpool::SSHResponse> answer;
  };
  std::vector<Rule> rules_;
  ExecuteFn saved_;
  ExecuteWithInputFn saved_input_;
};

}  // namespace container::testing
