/*
 * Looks up the account behind a username. users rows come first, and vm rows stand in as users
 * with level "vm". A database error is kept apart from a plain miss, which yields an empty
 * optional. VM access checks are passed on to the access service.
 */
#include "panel/middleware/users.h"

#include "panel/db/db.h"
#include "panel/services/access/access.h"

namespace middleware {
namespace {

template <class T>
base::Result<std::optional<T>> Optional(base::Result<T> r) {
  // Turns a query result into three outcomes: a value, an empty optional for ErrNoRows, or a
  // failure for any other error.
  if (r) return std::optional<T>(std::move(*r));
  if (base::Is(r.error(), db::ErrNoRows)) return std::optional<T>();
  return base::Fail(r.error());
}

}  // namespace

base::Result<std::optional<models::User>> LoadUser(std::string_view username) {
  auto user = Optional(db::Get<models::User>("SELECT * FROM users WHERE username = ?", username));
  // Returns at once on a database error or when a users row was found. Only a plain miss goes on
  // to the vm table.
  if (!user || *user) return user;

  auto vm = Optional(db::Get<models::VM>("SELECT * FROM vm WHERE username = ?", username));
  if (!vm) return base::Fail(vm.error());
  if (!*vm) return std::optional<models::User>();
  models::User u;
  u.ID = (*vm)->ID;
  u.Username = (*vm)->Username;
  u.Password = (*vm)->Password;
  u.Email = (*vm)->Email;
  // The fixed level "vm" marks these accounts, which have no users row of their own.
  u.Level = "vm";
  u.LoginStatus = (*vm)->LoginStatus;
  u.SuspendedReason = (*vm)->SuspendedReason;
  return std::optional<models::User>(std::move(u));
}

base::Result<std::optional<models::VM>> LoadVM(std::string_view vm_username, const models::User& user) {
  return acl::LoadVM(vm_username, user);
}

}  // namespace middleware
