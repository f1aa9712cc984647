#include "panel/handlers/apiv1/front.h"

#include <gtest/gtest.h>

#include "tests/support/panel_env.h"

namespace apiv1 {
namespace {

// A peer that passes the Cloudflare gate but has no address to give: only a
// local socket peer named "localhost" can be that.
TEST(Front, NoClientAddress) {
  support::PanelEnv::Get().Configure({{"allow_cloudflare", "1"}});
  auto r = net::NewTestRequest("GET", "/api/v1/auth/session");
  r.remote_addr = "localhost:1";
  net::RecordingWriter w;
  ServeAPI(r, w, "panel.test");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(),
            "{\"error\":{\"code\":\"remote_addr_unavailable\",\"message\":\"Could not determine remote address\"}}\n");
}

}  // namespace
}  // namespace apiv1
