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
inline TaskQueue EngineQueue(tasks::Manager& engine, bool tcg) {
  return [&engine, tcg](const TaskRequest& r) -> base::Result<int64_t> {
    std::string script = r.script;
    if (tcg) {
      script = base::ReplaceAll(script, "accel=kvm", "accel=tcg");
      script = base::ReplaceAll(script, "-cpu host", "-cpu max");
      script = base::ReplaceAll(script, "vhost=on", "vhost=off");
    }
    tasks::AddTaskRequest a;
    a.Cmd = base::Base64Encode(script);
    a.Desc = r.desc;
    a.Owner = r.owner;
    a.Admin = r.admin;
    a.Status = tasks::kScheduled;
    a.Type = r.type;
    a.Server = r.node;
    a.Vars = r.vars;
    a.Secrets = r.secrets;
    auto t = engine.CreateTask(a);
    if (!t) return base::Fail(t.error());
    return t->Id;
  };
}

}  // namespace vmops::testing
