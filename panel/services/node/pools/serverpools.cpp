/*
 * Lists, creates and deletes rows of `server_pools` through the shared db helpers, and wraps every
 * database error with a "serverpools:" prefix. Create checks the name before inserting and also
 * turns a unique violation on the insert into ErrNameInUse. Delete removes the pool's row first
 * and then blanks `nodes.pool` for that name.
 */
#include "panel/services/node/pools/serverpools.h"

#include "panel/db/db.h"

namespace serverpools {

base::Result<std::vector<Pool>> List(bool all, std::string_view owner, bool unowned) {
  // COALESCE turns a NULL owner into "", so Pool::Owner is never left unset by a NULL column.
  constexpr std::string_view kSelect = "SELECT name, COALESCE(owner, '') AS owner FROM server_pools";
  base::Result<std::vector<Pool>> r;
  // With all set, owner and unowned are ignored; otherwise unowned widens the owner match to NULL
  // and empty owners.
  if (all)
    r = db::Select<Pool>(fmt::format("{} ORDER BY name", kSelect));
  else if (unowned)
    r = db::Select<Pool>(fmt::format("{} WHERE owner = ? OR owner IS NULL OR owner = '' ORDER BY name", kSelect),
                         std::string(owner));
  else
    r = db::Select<Pool>(fmt::format("{} WHERE owner = ? ORDER BY name", kSelect), std::string(owner));
  if (!r) return base::Fail(r.error().Wrap("serverpools: list"));
  return r;
}

base::Status Create(std::string_view name) {
  // The count check catches the usual duplicate without relying on a database constraint.
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM server_pools WHERE name = ?", std::string(name));
  if (!n) return base::Fail(n.error().Wrap("serverpools: name check"));
  if (*n > 0) return base::Fail(ErrNameInUse);
  auto r = db::Exec("INSERT INTO server_pools (name) VALUES (?)", std::string(name));
  if (!r) {
    // Taken between the check and the insert.
    if (base::Is(r.error(), db::ErrUniqueViolation)) return base::Fail(ErrNameInUse);
    return base::Fail(r.error().Wrap("serverpools: insert"));
  }
  return base::Ok();
}

base::Status Delete(std::string_view name) {
  if (auto r = db::Exec("DELETE FROM server_pools WHERE name = ?", std::string(name)); !r)
    return base::Fail(r.error().Wrap("serverpools: delete"));
  // If this step fails, the pool row is already gone while nodes still name it.
  if (auto r = db::Exec("UPDATE nodes SET pool = '' WHERE pool = ?", std::string(name)); !r)
    return base::Fail(r.error().Wrap("serverpools: clear node references"));
  return base::Ok();
}

}  // namespace serverpools
