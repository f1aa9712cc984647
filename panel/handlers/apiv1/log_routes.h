// The administrators' log routes:
//   GET  /api/v1/logs?type=task|login|action|alerts|syslog&limit&offset
//        (syslog also takes hostname, subsystem, severity and search)
//   GET  /api/v1/syslog/servers     the node filter's host names
//   GET  /api/v1/syslog/unread      records since the account's mark
//   POST /api/v1/syslog/mark-seen   the mark set to now
// The route table checks the method and the administrator before these run;
// HandleSyslogRoute answers every other path under /api/v1/syslog/.
#pragma once

#include "panel/handlers/apiv1/context.h"

namespace apiv1 {

void HandleLogs(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetSyslogServers(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetSyslogUnread(net::Request& r, net::ResponseWriter& w, Context& ctx);
void PostSyslogMarkSeen(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleSyslogRoute(net::Request& r, net::ResponseWriter& w, Context& ctx);

}  // namespace apiv1
