// What the container route tests share: the accounts of every role (root
// the admin, res and res2 resellers, plain and other users) and two nodes
// of a server pool without owner, which both resellers may use.
// Tests only, header-only.
#pragma once

#include <string>
#include <vector>

#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"

namespace apiv1::testing {

class ContainerRouteTest : public RouteTest {
 protected:
  static void SetUpTestSuite() { Env(); }
  // Empties the container tables and adds the accounts and nodes.
  void SetUpAccounts() {
    Env().Configure();
    for (const char* t :
         {"DELETE FROM logs_vmaction", "DELETE FROM tasks", "DELETE FROM image_registries",
          "DELETE FROM container_volumes", "DELETE FROM containers", "DELETE FROM nodes", "DELETE FROM server_pools"})
      ASSERT_TRUE(db::Exec(t));
    Env().Reset();
    ASSERT_TRUE(db::Exec(
        "INSERT INTO users (id, username, level, can_create_resources, login_status, allow_unowned_pools) VALUES "
        "(1, 'root', 'admin', 0, '', NULL), (2, 'res', 'reseller', 1, '', 1), (3, 'res2', 'reseller', 1, '', 1), "
        "(4, 'plain', 'user', 0, '', NULL), (5, 'other', 'user', 0, '', NULL)"));
    ASSERT_TRUE(db::Exec("INSERT INTO server_pools (name) VALUES ('shared')"));
    ASSERT_TRUE(db::Exec(
        "INSERT INTO nodes (id, hostname, arch, pool) VALUES (1, 'n1', 'x86_64', 'shared'), (2, 'n2', '', 'shared')"));
  }
};

}  // namespace apiv1::testing
