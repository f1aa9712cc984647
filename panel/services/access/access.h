// Who may reach which VM, container and account: the one home of the rules
// that the session layer, the route table's guards and the handlers apply.
// Administrators reach everything; resellers (accounts with the create
// flag) the VMs they own; a plain account and a VM's own login the VM of
// their own name. A VM's login names no account (User::AccountID() is 0
// for it), so it never reaches a container or an account's page.
// Plain reads of the shared pool, safe from any thread. The namespace is
// acl because access() is the C library's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/models/models.h"
#include "panel/services/node/pools/serverpools.h"
#include "pkg/base/error.h"

namespace acl {

// Whether a route that names vm may act on it for u. A plain account
// reaches only a VM of its name that it also owns, so an account that
// merely shares a VM's name gets nothing; a VM's login reaches its VM.
bool MayReachVM(const models::User& u, const models::VM& vm);

// Whether u may read vm's page and figures: as MayReachVM, except that a
// plain account sees the VM of its own name whoever owns it, as its VM
// list does (VMScopeOf).
bool MaySeeVM(const models::User& u, const models::VM& vm);

// The VM of that username when u may reach it (MayReachVM). None without
// error when there is none or u may not reach it, so a refusal reads like
// a missing VM.
base::Result<std::optional<models::VM>> LoadVM(std::string_view vm_username, const models::User& u);

// The VM of that username when u may see it (MaySeeVM); none as LoadVM.
base::Result<std::optional<models::VM>> LoadSeenVM(std::string_view vm_username, const models::User& u);

// Whether u may give vm a node's PCI device or take one from it: only the
// VM's managers, an administrator or the reseller owning it. A VM's own
// login could otherwise free a device its reseller handed out.
bool MayChangeVMDevices(const models::User& u, const models::VM& vm);

// What u is shown of the VM holding a device: its name when u may see that
// VM (MaySeeVM), else kUnnamedHolder, so another tenant's VM stays unnamed
// while the device still reads as taken.
inline constexpr std::string_view kUnnamedHolder = "(taken)";
std::string ShownDeviceHolder(const models::User& u, const models::VM& holder);

// Whom u's VM lists and usage queries cover: every VM, the VMs one account
// owns, or the one VM of u's name.
struct VMScope {
  bool all = false;
  std::string owner = {}, username = {};
};
VMScope VMScopeOf(const models::User& u);

// The account whose containers u may name; none: every account's.
std::optional<int64_t> ContainerOwnerOf(const models::User& u);

// Whether u may reach a container owned by the account owner_id.
bool MayReachContainer(const models::User& u, int64_t owner_id);

// Whether u may read the account page of username: an administrator any,
// anybody else only its own and only while it owns a VM.
base::Result<bool> MaySeeAccount(const models::User& u, std::string_view username);

// Whether u may act for the account username, as when giving it a VM: an
// administrator for any account, anybody else only for its own. Accounts
// are made by administrators alone, so no other account has made any it
// could manage.
bool MayManageAccount(const models::User& u, std::string_view username);

// The server pools u may use: an administrator every pool, anybody else the
// pools it owns and, when its account allows unowned pools, those without
// an owner; by name. What the pool list shows and where u may place a VM
// or a container.
base::Result<std::vector<serverpools::Pool>> UsablePools(const models::User& u);

// Whether u may place a VM or a container on a node of that pool (the
// node's pool column): an administrator on any node, in a pool or not;
// anybody else only on a node of one of its UsablePools.
base::Result<bool> MayUsePool(const models::User& u, std::string_view pool);

// MayUsePool for the node of that id; false when there is no such node.
base::Result<bool> MayUseNode(const models::User& u, int64_t node_id);

// Whom a live event concerns. Its publisher fixes it once per event, so the
// event hub can hand the event to the streams whose caller may see that
// (MaySeeEvent) without a query per stream. Events of no one in particular
// (task events, which their filters already scope) are left to their filter.
struct EventSubject {
  enum class Kind : uint8_t { kAnyone, kVM, kContainer, kNodes };
  Kind kind = Kind::kAnyone;
  std::shared_ptr<const models::VM> vm = {};  // kVM: its Username and Owner
  int64_t container_owner = 0;                // kContainer: the owning account; 0 none
};

// The events of the VM of that username and owner.
EventSubject VMEvent(std::string username, std::string owner);
// The same with the owner the vm row holds now. Without a readable row the
// VM has no owner, so only administrators and its own login see the event:
// take it before a deletion.
EventSubject VMEventOf(std::string_view username);
// The events of a container of the account owner_id.
EventSubject ContainerEvent(int64_t owner_id);
// The events of the nodes: their figures and state are administrators'.
EventSubject NodeEvent();

// Whether u may see an event about s, by the rules of the routes above.
bool MaySeeEvent(const models::User& u, const EventSubject& s);

}  // namespace acl
