// The administrators' overview:
//   GET /api/v1/dashboard/summary        counts of nodes, VMs, accounts and containers (any account)
//   GET /api/v1/dashboard/graph          a metrics graph of the cluster or an owner
//   GET /api/v1/dashboard/backup-graph   daily backup throughput
//   GET /api/v1/dashboard/audit-log      a page of the VM and container action log
// The route table checks the method, the sign-in and the administrator
// before these run.
#pragma once

#include "panel/handlers/apiv1/context.h"

namespace apiv1 {

void Summary(net::Request& r, net::ResponseWriter& w, Context& ctx);
void Graph(net::Request& r, net::ResponseWriter& w, Context& ctx);
void BackupGraph(net::Request& r, net::ResponseWriter& w, Context& ctx);
void AuditLog(net::Request& r, net::ResponseWriter& w, Context& ctx);

}  // namespace apiv1
