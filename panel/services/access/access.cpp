/*
 * Decides what a user may reach, see or change among VMs, containers, accounts, pools, nodes and
 * live events. Each rule tests the administrator first, then the reseller (CanCreate) case, then
 * plain accounts and VM logins. LoadVM and LoadSeenVM share one loader that reads the vm row and
 * then applies the chosen predicate, so a refusal and a missing row both come back as an empty
 * optional. The event helpers build an EventSubject that MaySeeEvent later tests per user without
 * further queries.
 */
#include "panel/services/access/access.h"

#include <algorithm>

#include "panel/db/db.h"

namespace acl {

bool MayReachVM(const models::User& u, const models::VM& vm) {
  if (u.IsAdmin()) return true;
  // A reseller reaches only VMs it owns, even one that shares its name.
  if (u.CanCreate) return vm.Owner == u.Username;
  // Past here u is a plain account or a VM login. Either needs the VM of its own name. A login of
  // level "vm" needs nothing more, while an account must also own it.
  if (vm.Username != u.Username) return false;
  return u.Level == "vm" || vm.Owner == u.Username;
}

bool MaySeeVM(const models::User& u, const models::VM& vm) {
  if (u.IsAdmin()) return true;
  if (u.CanCreate) return vm.Owner == u.Username;
  return vm.Username == u.Username;
}

namespace {

base::Result<std::optional<models::VM>> LoadVMIf(std::string_view vm_username, const models::User& u,
                                                 bool (*may)(const models::User&, const models::VM&)) {
  // A name the caller could never reach costs no query.
  if (!u.IsAdmin() && !u.CanCreate && vm_username != u.Username) return std::optional<models::VM>();
  auto vm = db::Get<models::VM>("SELECT * FROM vm WHERE username = ?", vm_username);
  if (!vm) {
    // A missing row is not an error; it reads like a refusal.
    if (base::Is(vm.error(), db::ErrNoRows)) return std::optional<models::VM>();
    return base::Fail(vm.error());
  }
  // The predicate runs only after the row is loaded, since Owner is needed for the reseller and
  // plain-account cases.
  if (!may(u, *vm)) return std::optional<models::VM>();
  return std::optional<models::VM>(std::move(*vm));
}

}  // namespace

base::Result<std::optional<models::VM>> LoadVM(std::string_view vm_username, const models::User& u) {
  return LoadVMIf(vm_username, u, MayReachVM);
}

base::Result<std::optional<models::VM>> LoadSeenVM(std::string_view vm_username, const models::User& u) {
  return LoadVMIf(vm_username, u, MaySeeVM);
}

bool MayChangeVMDevices(const models::User& u, const models::VM& vm) {
  if (u.IsAdmin()) return true;
  return u.CanCreate && vm.Owner == u.Username;
}

std::string ShownDeviceHolder(const models::User& u, const models::VM& holder) {
  return MaySeeVM(u, holder) ? holder.Username : std::string(kUnnamedHolder);
}

VMScope VMScopeOf(const models::User& u) {
  if (u.IsAdmin()) return {.all = true};
  if (u.CanCreate) return {.owner = u.Username};
  return {.username = u.Username};
}

std::optional<int64_t> ContainerOwnerOf(const models::User& u) {
  if (u.IsAdmin()) return std::nullopt;
  return u.AccountID();
}

bool MayReachContainer(const models::User& u, int64_t owner_id) {
  if (u.IsAdmin()) return true;
  // Without the zero check, a user with no account (AccountID 0) would match a container whose
  // owner_id is 0.
  return u.AccountID() != 0 && u.AccountID() == owner_id;
}

base::Result<bool> MaySeeAccount(const models::User& u, std::string_view username) {
  if (u.IsAdmin()) return true;
  // Both placeholders bind owner, so the count is nonzero only when username is u's own name and
  // that account owns at least one VM.
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM vm WHERE owner = ? AND owner = ?", username, u.Username);
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

bool MayManageAccount(const models::User& u, std::string_view username) {
  return u.IsAdmin() || (!username.empty() && username == u.Username);
}

base::Result<std::vector<serverpools::Pool>> UsablePools(const models::User& u) {
  // An unset flag or any value other than 1 keeps unowned pools out.
  const bool unowned = u.AllowUnownedPools && *u.AllowUnownedPools == 1;
  return serverpools::List(u.IsAdmin(), u.Username, unowned);
}

base::Result<bool> MayUsePool(const models::User& u, std::string_view pool) {
  if (u.IsAdmin()) return true;
  if (pool.empty()) return false;
  auto pools = UsablePools(u);
  if (!pools) return base::Fail(pools.error());
  return std::ranges::any_of(*pools, [&](const serverpools::Pool& p) { return p.Name == pool; });
}

base::Result<bool> MayUseNode(const models::User& u, int64_t node_id) {
  // A node with no pool yields "", which MayUsePool accepts only for administrators.
  auto pool = db::Get<std::string>("SELECT COALESCE(pool, '') FROM nodes WHERE id = ?", node_id);
  if (!pool) {
    if (base::Is(pool.error(), db::ErrNoRows)) return false;
    return base::Fail(pool.error());
  }
  return MayUsePool(u, *pool);
}

EventSubject VMEvent(std::string username, std::string owner) {
  auto vm = std::make_shared<models::VM>();
  vm->Username = std::move(username);
  vm->Owner = std::move(owner);
  return {.kind = EventSubject::Kind::kVM, .vm = std::move(vm)};
}

EventSubject VMEventOf(std::string_view username) {
  auto owner = db::Get<std::string>("SELECT owner FROM vm WHERE username = ?", username);
  // Any failed read, not only a missing row, leaves the owner empty.
  return VMEvent(std::string(username), owner ? std::move(*owner) : std::string());
}

EventSubject ContainerEvent(int64_t owner_id) {
  return {.kind = EventSubject::Kind::kContainer, .container_owner = owner_id};
}

EventSubject NodeEvent() { return {.kind = EventSubject::Kind::kNodes}; }

bool MaySeeEvent(const models::User& u, const EventSubject& s) {
  switch (s.kind) {
    case EventSubject::Kind::kAnyone:
      return true;
    case EventSubject::Kind::kVM:
      return s.vm && MaySeeVM(u, *s.vm);
    case EventSubject::Kind::kContainer:
      return MayReachContainer(u, s.container_owner);
    case EventSubject::Kind::kNodes:
      return u.IsAdmin();
  }
  // Reached only by a kind value outside the listed enumerators.
  return false;
}

}  // namespace acl
