// The accounts behind sessions: panel accounts from `users`, and the login
// accounts of VMs (a VM's own username and password), which a session holds
// as a User of level "vm". Plain reads of the shared pool, safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "panel/models/models.h"
#include "pkg/base/error.h"

namespace middleware {

// The account of that username: a `users` row, else a VM's login account
// (level "vm", carrying the VM's id, username, password, e-mail and its
// login status and reason, so a suspended VM's session ends like a suspended
// account's). None without error when neither exists.
base::Result<std::optional<models::User>> LoadUser(std::string_view username);

// The VM of that username as the account may reach it (acl::LoadVM).
// None without error when there is no such VM or it is out of reach.
base::Result<std::optional<models::VM>> LoadVM(std::string_view vm_username, const models::User& user);

}  // namespace middleware
