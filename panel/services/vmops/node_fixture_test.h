// The fake node of the VM operation tests that run on one: its node row,
// and a task queue that hands operations' scripts to a real task engine.
// Tests only, header-only.
#pragma once

#include <gtest/gtest.h>

#include "panel/services/secrets.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/vmops.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"

namespace vmops::testing {

// The row of node "node1" that lets the panel reach node over SSH, with
// extra columns set or replaced.
inline void AddNodeRow(const harness::TestNode& node, const Columns& extra) {
  auto sealed = services::Encrypt(node.PrivateKeyPEM());
  ASSERT_TRUE(sealed);
  Columns c{{"hostname", "node1"},
            {"ip_address_public", node.Address()},
            {"ssh_user", node.User()},
            {"ssh_port", node.Port()},
            {"ssh_privatekey", *sealed},
            {"interface_public", "eth0"}};
  for (const auto& [k, v] : extra) c.insert_or_assign(k, v);
  ASSERT_NO_FATAL_FAILURE(AddRow("nodes", c));
}

// Queues on engine. tcg changes each script only as a machine without KVM
// needs for a real QEMU: the accelerator, the CPU model and vhost.
inline services::TaskSubmitter EngineSubmitter(tasks::Manager& engine, bool tcg) {
  return [&engine, tcg](tasks::AddTaskRequest r) {
    if (tcg) {
      r.Script = base::ReplaceAll(r.Script, "accel=kvm", "accel=tcg");
      r.Script = base::ReplaceAll(r.Script, "-cpu host", "-cpu max");
      r.Script = base::ReplaceAll(r.Script, "vhost=on", "vhost=off");
    }
    return engine.CreateTask(r);
  };
}

}  // namespace vmops::testing
