// The administrators' log listings: task history, logins, VM actions, SMART
// alerts and the stored syslog of the last seven days, newest first, a page
// at a time. Reads only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace logs {

inline const base::Sentinel ErrUnknownType{"logs: unknown type", base::Kind::kInvalidArgument};

// Only syslog records newer than this are listed or counted.
inline constexpr int64_t kSyslogWindow = 604800;

// One listed row: {"id", "time", "extra"}. time is the row's time in UTC
// ("2006-01-02T15:04:05Z"), left out when the row has none; extra holds
// every other column by its name.
struct Entry {
  int64_t id = 0;
  std::string time;
  boost::json::object extra;
};

struct Page {
  std::vector<Entry> rows;
  int64_t total = 0;  // rows the listing selects, before limit and offset
};
boost::json::value ToJSON(const Page& page);

// type: "task", "login", "action" or "alerts"; limit >= 1, offset >= 0.
base::Result<Page> List(const std::string& type, int64_t limit, int64_t offset);

struct SyslogFilter {
  std::string hostname;   // exact; empty: any
  std::string subsystem;  // exact; empty: any
  int max_severity = 0;   // 1..7 keep that severity and worse; 0: any
  std::string search;     // in the message, any case, "%" and "_" as wildcards
};
base::Result<Page> SyslogList(int64_t limit, int64_t offset, const SyslogFilter& filter,
                              const base::Clock& clock = base::SystemClock());

// The host names of every node, in order.
base::Result<std::vector<std::string>> ListSyslogServers();

}  // namespace logs
