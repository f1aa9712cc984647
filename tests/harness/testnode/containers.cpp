#include "tests/harness/testnode/containers.h"

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>

#include "panel/config/ini.h"
#include "panel/services/node/incusauth/incusauth.h"
#include "panel/services/secrets.h"
#include "pkg/base/shell.h"

namespace testnode {

namespace {

constexpr const char* kRegistryName = "e2ereg";
constexpr const char* kRepository = "e2e/app";
constexpr const char* kTag = "v1";
constexpr const char* kVolume = "/data";
constexpr const char* kExisting = "e2e-web";
// The pool the panel creates containers in when none is asked for.
constexpr const char* kPool = "tavrinx-pool";

// A container made before the flows begin, as a finished creation leaves it
// on the node; the caller adds the panel's row.
base::Result<boost::json::object> LaunchExisting(harness::TestNode& node, const std::string& image) {
  auto out = node.Shell("incus launch " + base::ShellQuote(image) + " " + kExisting + " -s " + kPool +
                            " && incus info " + kExisting + " --format=json",
                        std::chrono::minutes(1));
  if (!out) return base::Fail(out.error().Wrap("launch"));
  boost::system::error_code ec;
  auto v = boost::json::parse(*out, ec);
  const boost::json::value* address = nullptr;
  if (!ec && v.is_object())
    if (auto* state = v.as_object().if_contains("state"))
      if (auto* net = state->is_object() ? state->as_object().if_contains("network") : nullptr)
        if (auto* eth = net->is_object() ? net->as_object().if_contains("eth0") : nullptr)
          if (auto* all = eth->is_object() ? eth->as_object().if_contains("addresses") : nullptr)
            if (all->is_array() && !all->as_array().empty() && all->as_array()[0].is_object())
              address = all->as_array()[0].as_object().if_contains("address");
  if (!address || !address->is_string()) return base::Fail("launch: no address in {}", *out);
  return boost::json::object{
      {"name", kExisting}, {"image", image}, {"storage_pool", kPool}, {"address", address->as_string()}};
}

// The proxy stand-in on the node's own loopback at the port the panel
// dials, presenting a pair made for the node's name; answers the node row's
// certificate columns, sealed as the panel seals them.
base::Result<boost::json::object> StartProxy(harness::TestNode& node, const PanelSide& panel, ContainerSide& side) {
  config::Document conf;
  if (auto st = conf.LoadFile(panel.config_path); !st) return base::Fail(st.error().Wrap("panel configuration"));
  std::string key = conf.Value("encryption_key");
  if (key.empty()) return base::Fail("{} holds no encryption_key", panel.config_path);
  auto pair = incusauth::Generate(panel.node_name);
  if (!pair) return base::Fail(pair.error().Wrap("certificates"));
  auto client_key = services::Encrypt(pair->ClientKeyPEM, key);
  if (!client_key) return base::Fail(client_key.error().Wrap("seal"));
  auto server_key = services::Encrypt(pair->ServerKeyPEM, key);
  if (!server_key) return base::Fail(server_key.error().Wrap("seal"));
  // The panel dials 127.0.0.1:8443 as the node sees it.
  side.proxy = std::make_unique<harness::IncusProxy>(
      node.Dir() + "/incus-proxy",
      harness::IncusProxyOptions{.server_cert_pem = pair->ServerCertPEM,
                                 .server_key_pem = pair->ServerKeyPEM,
                                 .client_cert_pem = pair->ClientCertPEM,
                                 .port = 8443,
                                 .netns = "/proc/" + std::to_string(node.ListenerPid()) + "/ns/net"});
  if (auto st = side.proxy->Start(); !st) return base::Fail(st.error().Wrap("proxy"));
  return boost::json::object{
      {"client_cert", pair->ClientCertPEM},
      {"client_key", *client_key},
      {"server_cert", pair->ServerCertPEM},
      {"server_key", *server_key},
      {"client_fingerprint", incusauth::FingerprintFromPEM(pair->ClientCertPEM)},
      {"server_fingerprint", incusauth::FingerprintFromPEM(pair->ServerCertPEM)},
  };
}

}  // namespace

base::Status StartContainerSide(harness::TestNode& node, const PanelSide& panel, ContainerSide& side,
                                boost::json::object& info) {
  // A node's set-up leaves the container manager's tool at /usr/bin/incus.
  auto linked = node.Shell("ln -sf " + base::ShellQuote(node.BinDir() + "/incus") + " /usr/bin/incus && echo ok",
                           std::chrono::minutes(1));
  if (!linked) return base::Fail(linked.error().Wrap("incus"));
  if (*linked != "ok\n") return base::Fail("incus: {}", *linked);
  // On the node's own address, as a registry elsewhere would be: the panel
  // refuses to inspect one on its own host.
  side.registry = std::make_unique<harness::OciRegistry>(harness::OciRegistryOptions{
      .address = node.Address(), .netns = "/proc/" + std::to_string(node.ListenerPid()) + "/ns/net"});
  if (auto st = side.registry->Start(); !st) return base::Fail(st.error().Wrap("registry"));
  auto pushed = side.registry->Push(std::string(R"({"repo":")") + kRepository + R"(","tag":")" + kTag +
                                    R"(","platforms":[{"arch":"amd64","volumes":[")" + kVolume + R"("]}]})");
  if (!pushed) return base::Fail(pushed.error().Wrap("push"));
  const std::string image = std::string(kRegistryName) + ":" + kRepository + ":" + kTag;
  auto existing = LaunchExisting(node, image);
  if (!existing) return base::Fail(existing.error());
  boost::json::object out{
      {"registry_name", kRegistryName},
      {"registry_url", side.registry->URL()},
      // The registry's certificate is its own, not one a public root signs.
      {"insecure", true},
      {"image", image},
      {"volume_path", kVolume},
      {"existing", std::move(*existing)},
  };
  if (!panel.node_name.empty() && !panel.config_path.empty()) {
    auto columns = StartProxy(node, panel, side);
    if (!columns) return base::Fail(columns.error());
    out["incus"] = std::move(*columns);
  }
  info["containers"] = std::move(out);
  return base::Ok();
}

}  // namespace testnode
