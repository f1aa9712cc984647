/*
 * Runs one command on the test node over a fresh SSH connection per call, logging in as the node's
 * user with its client key.
 */
#include "pkg/ssh/client.h"
#include "tests/harness/test_node.h"

namespace harness {

base::Result<std::string> TestNode::Shell(const std::string& command, std::chrono::milliseconds limit) const {
  auto key = ssh::PrivateKey::Parse(client_key_);
  if (!key) return base::Fail(key.error().Wrap("client key"));
  ssh::Config c;
  c.host = options_.address;
  c.port = std::to_string(port_);
  c.user = options_.user;
  c.key = *key;
  // Every host key is accepted, so a replaced host key does not fail the dial.
  c.host_key_callback = [](auto&, auto&, auto&) { return base::Ok(); };
  auto client = ssh::Client::Dial(c);
  if (!client) return base::Fail(client.error().Wrap("dial"));
  auto session = (*client)->NewSession();
  if (!session) return base::Fail(session.error().Wrap("session"));
  if (auto st = (*session)->Start(command); !st) return base::Fail(st.error().Wrap("start"));
  // The deadline bounds collection of output only.
  auto out = (*session)->Collect(std::chrono::steady_clock::now() + limit);
  if (!out) return base::Fail(out.error().Wrap("collect"));
  return out->out;
}

}  // namespace harness
