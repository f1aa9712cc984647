/*
 * Turns a Message into the JSON object sent as a live event. Its time is written as UTC RFC 3339
 * text, and the token is left out.
 */
#include "panel/services/syslog/message.h"

#include <boost/json/object.hpp>

#include "pkg/base/time.h"

namespace syslog {

std::string RFC3339UTC(int64_t unix_seconds) { return base::FormatUTC(unix_seconds, "%Y-%m-%dT%H:%M:%SZ"); }

boost::json::value LogEntry(const Message& m) {
  return boost::json::object{
      {"time", RFC3339UTC(m.Time)}, {"server_id", m.ServerID}, {"hostname", m.Hostname},
      {"facility", m.Facility},     {"severity", m.Severity},  {"app_name", m.AppName},
      {"proc_id", m.ProcID},        {"message", m.Message},    {"subsystem", m.Subsystem},
  };
}

}  // namespace syslog
