// Test fixture for the bring-up and setup tests: one fake node registered as
// host (by default "a") in a panel installation, a Server record for it, and commands run on
// the node as the test's own view of it. Tests only, header-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "panel/services/node/monitor/fleet_test.h"
#include "panel/services/node/monitor/server.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"

namespace servermon::testing {

class OneNode {
 public:
  // Call under ASSERT_NO_FATAL_FAILURE.
  void Start(const std::string& columns = "installed = 100") {
    ASSERT_TRUE(node.Start()) << node.LogText();
    ASSERT_NO_FATAL_FAILURE(fleet.Start());
    ASSERT_NO_FATAL_FAILURE(fleet.AddNode(host, node, columns));
    server = std::make_unique<Server>(host);
  }

  // Standard output of a command on the node, lines joined by newlines.
  std::string Run(const std::string& command) {
    auto r = fleet.Pool().Execute(host, command);
    EXPECT_TRUE(r) << command << ": " << r.error().message();
    EXPECT_TRUE(r && r->Status.empty()) << command << ": " << (r ? r->Status + " " + base::Join(r->StdErr, "\n") : "");
    return r ? base::Join(r->StdOut, "\n") : "";
  }
  // The node's file, or "<none>".
  std::string File(const std::string& path) { return Run("cat " + path + " 2>/dev/null || echo '<none>'"); }
  std::string Sum(const std::string& path) { return Run("sha256sum " + path + " | cut -d' ' -f1"); }
  std::string Mode(const std::string& path) { return Run("stat -c %a " + path); }

  size_t CallsOf(const std::string& cmd, const std::string& joined_args) {
    size_t n = 0;
    for (const auto& c : node.Calls(cmd)) n += base::Join(c.args, " ") == joined_args;
    return n;
  }

  std::string host = "a";
  harness::TestNode node{{.own_network = true}};
  Fleet fleet;
  std::unique_ptr<Server> server;
};

}  // namespace servermon::testing
