// What the operation files of vmops share and nobody else calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "panel/db/value.h"
#include "panel/services/node/monitor/cells.h"
#include "panel/services/vmops/vmops.h"
#include "panel/services/vmscript/builder.h"

namespace vmops {

// "database error: <cause>", recognisable as ErrDatabase; the cause's text
// only.
base::Error DbError(const base::Error& cause);
// "database error: <context>: <cause>".
base::Error WrapDB(std::string_view context, const base::Error& cause);

// A cell as text, whichever type the row stored it as.
using servermon::CellText;
// Whether a pool's comma-separated server list (entries trimmed) names node.
bool Serves(const std::string& servers, const std::string& node);

// The node commands that set and remove the DNAT rule of one forward in the
// node's one forwarding chain, the chain every VM start fills too. The
// removal goes by protocol and port alone: the node holds one rule for
// each, whatever address it was made for.
std::string ForwardAddCommand(const models::Node& node, const std::string& proto, int64_t port, const std::string& ip,
                              int64_t dst);
using vmscript::ForwardDelCommand;

// The tail every queuing operation shares: the owner as the task's admin,
// the task, its audit row and the stored row. A failed task creation is
// DbError of the cause, or the cause wrapped with task_error when given.
base::Result<models::Task> QueueVMTask(const models::VM& vm, const std::string& desc, const std::string& audit,
                                       const std::string& script, const std::string& vars = "",
                                       const std::string& task_error = "", const tasks::TaskSecrets& secrets = {});

// Whether the caller may give a VM the plan of that name: an admin any, a
// reseller its own (plans::Owns, as the plan routes decide), nobody else
// one at all.
base::Status MayChoosePlan(const std::string& plan, bool is_admin, bool can_create, const std::string& caller);

// A VM's share of its account's VM, memory (MB) and disk (GB) limits, as
// the account's usage counts it.
struct VMFigures {
  int64_t vms = 0, memory_mb = 0, disk_gb = 0;
};
VMFigures FiguresOf(const models::VM& vm);

// Whether owner's VM, memory and disk limits hold count VMs of each's
// figures in place of replaced (the figures a plan change gives up), over
// the VMs it owns already. Creation, plan change and owner change of a
// non-admin go through it. ErrOwnerLimit, wrapped with the limit.
base::Status CheckAccountLimits(const std::string& owner, int64_t count, VMFigures each, VMFigures replaced = {});

// The password rules of the VM operations: at least 8 bytes, and a letter
// (a-z, A-Z), a digit and any other character among its UTF-8 characters.
bool LongEnough(std::string_view password);
bool HasAllClasses(std::string_view password);

// The pattern, for grep -E, of the template volumes of tmpl: "tpl_", the
// name with blanks as "-", and the date the download gave it, if any.
std::string TemplateVolumePattern(std::string_view tmpl);

// Gives vm a block of pool of its own: the lowest index n that no row of
// the pool holds, base + n blocks of the assigned prefix length, inserted
// only while that stays true. None when the pool is full or its numbers
// make no blocks.
base::Result<std::optional<std::string>> ClaimIPv6Block(const std::string& vm, int64_t pool, const std::string& base,
                                                        int64_t cidr, int64_t assignments);

}  // namespace vmops
