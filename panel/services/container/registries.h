// Outside image registries: each is one image_registries row (password
// sealed) and a remote of the same name on the nodes that need it. A
// registry is global (no reseller) or one reseller's; an administrator
// passes no reseller and sees everything, a reseller passes its own id.
//
// The clear password lives only during an addition: it is sealed for the
// row and fed to each node's command on standard input, never on a command
// line, and is never logged. Safe from any thread; the per-node protocol
// answers are the only memory shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/services/container/models/image_registry.h"
#include "pkg/base/error.h"

namespace container {

inline const base::Sentinel ErrRegistryNotFound{"image registry not found", base::Kind::kNotFound};
inline const base::Sentinel ErrRegistryOtherReseller{"image registry belongs to a different reseller",
                                                     base::Kind::kPermissionDenied};
inline const base::Sentinel ErrRegistryInUse{"image registry is still referenced by one or more containers",
                                             base::Kind::kConflict};
// Carried by "image registry named ... already exists".
inline const base::Sentinel ErrRegistryNameTaken{"image registry name taken", base::Kind::kAlreadyExists};

// Carried by "image remote ... is not one of your registries".
inline const base::Sentinel ErrUnknownRemote{"image remote is not a registry of the caller",
                                             base::Kind::kPermissionDenied};

using Reseller = std::optional<int64_t>;

// Remotes every node has of its own; no registry may take their names.
bool IsStandardRemote(std::string_view remote);

// The registry of that name among those the caller may use: its own and the
// global ones (an administrator: every one). None otherwise.
base::Result<std::optional<models::ImageRegistry>> RegistryByName(const std::string& name, Reseller reseller);

// An image spec's remote is usable by the caller: none, a standard remote,
// or one of the caller's registries; otherwise ErrUnknownRemote.
base::Status CheckImageRemote(const std::string& remote, Reseller reseller);

struct NewRegistry {
  std::string name, url, protocol, username, password;
  bool insecure = false;
};

base::Result<models::ImageRegistry> AddRegistry(Reseller reseller, const NewRegistry& in);
base::Result<std::vector<models::ImageRegistry>> ListRegistries(Reseller reseller);
base::Result<models::ImageRegistry> GetRegistry(int64_t id, Reseller reseller);

// On ErrRegistryInUse, *in_use (when given) receives the containers' names.
base::Status RemoveRegistry(int64_t id, Reseller reseller, bool force, std::vector<std::string>* in_use = nullptr);

base::Status PushRegistryToNode(const std::string& host, const std::string& password,
                                const models::ImageRegistry& reg);
base::Status RemoveRegistryFromNode(const std::string& host, const std::string& name);

base::Status ValidateRegistry(const NewRegistry& in);
base::Result<std::vector<std::string>> NodesForReseller(Reseller reseller);
// The containers whose image comes from the registry: those of the account
// owner only when one is given (the caller's scope, acl::ContainerOwnerOf),
// every account's otherwise.
base::Result<std::vector<std::string>> ContainersReferencingRegistry(const std::string& name,
                                                                     std::optional<int64_t> owner);
std::string IncusDockerProtocolFlag(const std::string& host);
base::Status RunIncusWithPassword(const std::string& host, const std::string& command, const std::string& username,
                                  const std::string& password);
// Forgets every node's protocol answer (tests).
void ForgetProtocolAnswers();

}  // namespace container
