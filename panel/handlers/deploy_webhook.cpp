#include "panel/handlers/deploy_webhook.h"

#include <openssl/crypto.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstdlib>

#include "panel/handlers/apiv1/json.h"
#include "panel/handlers/deploy_payload.h"
#include "panel/services/container/deploy/deploy.h"
#include "pkg/base/log.h"

namespace handlers {
namespace {
namespace json = boost::json;

void WriteJSON(net::ResponseWriter& w, int status, const json::object& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  auto text = apiv1::MarshalJSON(v);
  if (!text) return;
  (void)w.Write(*text + "\n");
}

void Refuse(net::ResponseWriter& w, int status, std::string_view error) { WriteJSON(w, status, {{"error", error}}); }

// Equal in length and content, compared in constant time over the content.
bool SecretMatches(std::string_view given) {
  const char* env = std::getenv("PAAS_WEBHOOK_SECRET");
  std::string_view want = env ? env : "";
  if (given.empty() || want.empty() || given.size() != want.size()) return false;
  return CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

// A decimal integer with an optional sign.
std::optional<int64_t> ParseID(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

void Serve(deploy::Deployer& deployer, net::Request& r, net::ResponseWriter& w) {
  if (!SecretMatches(r.Header("X-Webhook-Secret"))) return Refuse(w, 403, "invalid or missing secret");

  auto body = r.Body();
  std::optional<deploy::PushPayload> push;
  if (body) push = DecodePushPayload(*body);
  if (!push) return Refuse(w, 400, "invalid payload");
  if (push->After.empty() || push->CloneURL.empty()) return Refuse(w, 400, "missing after or repository");

  std::string_view rest = r.path;
  constexpr std::string_view kPrefix = "/api/vm/";
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return Refuse(w, 400, "missing vm id");
  auto id = ParseID(rest);
  if (!id) return Refuse(w, 400, "invalid vm id");

  auto matched = deploy::MatchGitSources(*id, push->CloneURL);
  if (!matched) base::Logf("deploy webhook: match sources of container {}: {}", *id, matched.error().message());
  if (!matched || matched->empty()) return WriteJSON(w, 200, {{"status", "no apps matched"}});

  size_t n = matched->size();
  if (auto st = deployer.Enqueue(std::move(*matched), std::move(*push)); !st) {
    base::Logf("deploy webhook: container {}: {}", *id, st.error().message());
    // A flood of pushes waits in no list of ours: the sender may retry.
    if (base::Is(st.error(), deploy::ErrDeployQueueFull)) return Refuse(w, 503, "deploy queue is full");
    return Refuse(w, 503, "deploy unavailable");
  }
  WriteJSON(w, 202, {{"status", "deploy started"}, {"apps", n}});
}

}  // namespace

net::Handler NewDeployWebhook(DeployWebhookOptions options) {
  return [options](net::Request& r, net::ResponseWriter& w) {
    Serve(options.deployer ? *options.deployer : deploy::GetDeployer(), r, w);
  };
}

void HandleDeployWebhook(net::Request& r, net::ResponseWriter& w) { Serve(deploy::GetDeployer(), r, w); }

}  // namespace handlers
