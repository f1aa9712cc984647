// Which names a new VM or container may take on a node. Both become things
// of their name there: a VM an account and group with the home folder
// /home/<name>, a container the folder /home/<name> mounted into it. So a
// name on a node belongs to one instance of one tenant, and never to one of
// the node's own accounts: a second holder would be handed the first one's
// home. Plain reads of the shared pool, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace naming {

// Carried by every refusal of CheckFreeOnNode; its text names the clash.
inline const base::Sentinel ErrNameTaken{"name taken on the node", base::Kind::kAlreadyExists};

// Whether each of names is free for a new instance on the node of that host
// name: no VM and no container of the node bears it, and it is none of the
// node's own accounts or groups (the usual system ones, those the node's
// set-up and the VM scripts make, the account the panel logs in as). The
// first clash is refused in words that name it, such as
// `a VM named "vmx" already exists on this node`.
base::Status CheckFreeOnNode(std::string_view host, const std::vector<std::string>& names);

}  // namespace naming
