#include "tests/harness/testnode/containers.h"

#include <chrono>
#include <string>

#include "pkg/base/shell.h"

namespace testnode {

namespace {

constexpr const char* kRegistryName = "e2ereg";
constexpr const char* kRepository = "e2e/app";
constexpr const char* kTag = "v1";
constexpr const char* kVolume = "/data";

}  // namespace

base::Status StartContainerSide(harness::TestNode& node, ContainerSide& side, boost::json::object& info) {
  // A node's set-up leaves the container manager's tool at /usr/bin/incus.
  auto linked = node.Shell("ln -sf " + base::ShellQuote(node.BinDir() + "/incus") + " /usr/bin/incus && echo ok",
                           std::chrono::minutes(1));
  if (!linked) return base::Fail(linked.error().Wrap("incus"));
  if (*linked != "ok\n") return base::Fail("incus: {}", *linked);
  side.registry = std::make_unique<harness::OciRegistry>();
  if (auto st = side.registry->Start(); !st) return base::Fail(st.error().Wrap("registry"));
  auto pushed = side.registry->Push(std::string(R"({"repo":")") + kRepository + R"(","tag":")" + kTag +
                                    R"(","platforms":[{"arch":"amd64","volumes":[")" + kVolume + R"("]}]})");
  if (!pushed) return base::Fail(pushed.error().Wrap("push"));
  info["containers"] = boost::json::object{
      {"registry_name", kRegistryName},
      {"registry_url", side.registry->URL()},
      // The registry's certificate is its own, not one a public root signs.
      {"insecure", true},
      {"image", std::string(kRegistryName) + ":" + kRepository + ":" + kTag},
      {"volume_path", kVolume},
  };
  return base::Ok();
}

}  // namespace testnode
