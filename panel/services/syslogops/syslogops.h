// The administrator's mark on the syslog: how many records came since they
// last marked it seen, and the mark itself (users.last_seen_syslog).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "panel/models/models.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace syslogops {

inline const base::Sentinel ErrNoUser{"No user in context", base::Kind::kUnauthenticated};

// Records newer than the mark; without a mark, those of the last 24 hours.
base::Result<int64_t> Unread(const std::optional<models::User>& user, const base::Clock& clock = base::SystemClock());
// Sets the mark to now; answers "ok".
base::Result<std::string> MarkSeen(const std::optional<models::User>& user,
                                   const base::Clock& clock = base::SystemClock());

}  // namespace syslogops
