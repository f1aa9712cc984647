// The deploy webhook on "/api/vm/<container id>/deploy", outside the REST
// API and its envelope: a git host's push notification, authenticated by the
// shared secret PAAS_WEBHOOK_SECRET of the panel's environment (read on
// every request; unset or empty refuses everything) in the header
// X-Webhook-Secret. The apps of the container whose git source is the
// pushed repository are rebuilt after the answer, by the deployer's worker.
#pragma once

#include "pkg/net/http.h"

namespace deploy {
class Deployer;
}

namespace handlers {

struct DeployWebhookOptions {
  deploy::Deployer* deployer = nullptr;  // null: deploy::GetDeployer()
};

net::Handler NewDeployWebhook(DeployWebhookOptions options = {});
void HandleDeployWebhook(net::Request& r, net::ResponseWriter& w);

}  // namespace handlers
