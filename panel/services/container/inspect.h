// Image inspection: before a container is made from a registry image, the
// panel reads the image's configuration for the node's architecture and
// suggests one persistent volume per path the image declares. It never
// fails: when nothing can be suggested it answers why instead.
//
// Fetches go only to the public hub (for the "docker" remote) or to a
// registry the panel has registered (by its name as a remote), never to an
// address taken from the image spec itself, and none of them, whether to the
// registry's address, a redirect's or a token realm's, connects to this
// machine. Runs on the caller's thread; the whole fetch is bounded by
// InspectOptions::deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "panel/services/container/registries.h"
#include "pkg/base/error.h"

namespace container {

using namespace std::chrono_literals;

struct SuggestedVolume {
  std::string name, path, reason;
};

// suggested_volumes is JSON null when reason is set.
struct InspectResult {
  std::vector<SuggestedVolume> suggested_volumes;
  std::string reason;
};
std::string ToJSON(const InspectResult& r);

inline constexpr const char* kHubIndexHost = "index.docker.io";
inline constexpr const char* kHubShortHost = "docker.io";

struct InspectOptions {
  std::chrono::milliseconds deadline = 30s;
  // Where the hub's registry API answers.
  std::string hub_url = "https://registry-1.docker.io";
  // Extra certificate authorities (PEM file) beside the system's; empty: the
  // system's only.
  std::string ca_file;
  // Endpoints of this machine ("127.0.0.1:5000", "[::1]:5000": the address
  // and port connected to) that requests may reach all the same: the
  // registries tests start beside the panel. Empty in production: a
  // registry's address, or one a registry answers with, could otherwise aim
  // the panel at services that trust loopback.
  std::vector<std::string> local_endpoints;
};

// reseller scopes the registries a spec may name (RegistryByName).
InspectResult InspectImage(const std::string& spec, const std::string& arch, Reseller reseller,
                           const InspectOptions& options = {});

// The platform architecture for a node's recorded architecture.
std::string ArchPlatform(const std::string& arch);
// The path's volume name: "/" trimmed, inner "/" as "-", the last 32 bytes.
std::string DeriveVolumeName(const std::string& path);

struct Credentials {
  std::string username, password;
};
// The login stored with the registry; none when it has no username.
base::Result<std::optional<Credentials>> RegistryCredentials(const models::ImageRegistry& reg);

}  // namespace container
