// Creating and deleting address pools, for the pool action route. Each works
// on the shared database handle; the fixed failures below are compared by
// identity (base::Is) and their texts are shown to the administrator as
// they are. Safe from any thread; no transaction spans two statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace ippool {

inline const base::Sentinel ErrPoolNameRequired{"Name is required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPoolExists{"An IP Address Pool with that name already exists",
                                          base::Kind::kAlreadyExists};
inline const base::Sentinel ErrPoolNotFound{"Pool not found", base::Kind::kNotFound};
inline const base::Sentinel ErrMissingFields{"Missing required fields", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrBadCIDR{"CIDR must be between 32 and 128", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrBadAssignmentSize{"Assignment size must be between pool CIDR and 128",
                                                 base::Kind::kInvalidArgument};
inline const base::Sentinel ErrMissingPoolID{"Missing pool ID", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPoolHasAssignments{"Cannot delete pool with active assignments"};

// A new IPv4 pool with the name alone (taken as given); its id.
base::Result<int64_t> IPv4Add(const std::string& name);
// The pool of that name with its addresses, unless one is assigned.
base::Status IPv4Delete(const std::string& name);
// A new IPv6 pool; its id. The base is not checked to be an address.
base::Result<int64_t> IPv6Add(const std::string& base_address, int64_t cidr, int64_t assignments,
                              const std::string& servers);
// The pool, unless a block of it is assigned; no error when it is gone.
base::Status IPv6Delete(int64_t id);

struct IPv6PoolForm {
  std::string base;
  int64_t cidr = 0, assignments = 0;  // 0 when unparsable
  std::string servers;
};
IPv6PoolForm ParseIPv6PoolForm(std::string_view base_address, std::string_view cidr, std::string_view assignments,
                               std::string_view servers);

}  // namespace ippool
