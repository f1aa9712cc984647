/*
 * Counts syslog records newer than a user's last_seen_syslog mark, or newer than 86400 seconds
 * before the clock's now when no mark is set. It also sets that mark to the clock's now. Both fail
 * with ErrNoUser when no user is given.
 */
#include "panel/services/syslogops/syslogops.h"

#include "panel/db/db.h"

namespace syslogops {

base::Result<int64_t> Unread(const std::optional<models::User>& user, const base::Clock& clock) {
  if (!user) return base::Fail(ErrNoUser);
  int64_t since = user->LastSeenSyslog ? *user->LastSeenSyslog : clock() - 86400;
  return db::Get<int64_t>("SELECT COUNT(*) FROM syslog WHERE \"time\" > ?", since);
}

base::Result<std::string> MarkSeen(const std::optional<models::User>& user, const base::Clock& clock) {
  if (!user) return base::Fail(ErrNoUser);
  if (auto r = db::Exec("UPDATE users SET last_seen_syslog = ? WHERE id = ?", clock(), user->ID); !r)
    return base::Fail(r.error());
  return std::string("ok");
}

}  // namespace syslogops
