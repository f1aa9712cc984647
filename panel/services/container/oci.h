// The registry documents that image inspection reads: image references,
// manifests and indexes (OCI and the older Docker v2 forms), and an image
// configuration's declared volumes. Pure functions over outside input; no
// network. Only the fields inspection needs are read; everything else in a
// document is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace container::oci {

inline constexpr std::string_view kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";

// A registry host, a repository path and a tag or digest. Without either,
// the tag is "latest".
struct Reference {
  std::string registry;  // host, with ":port" when written
  std::string repository;
  std::string tag;
  std::string digest;  // "sha256:<64 hex>"
  // registry/repository, then ":tag" or "@digest".
  std::string String() const;
  // The tag or digest, as the manifest URL takes it.
  std::string Identifier() const { return digest.empty() ? tag : digest; }
};

// The reference grammar of image names: lower-case path components joined
// by "/", an optional leading host (it holds "." or ":" or is "localhost"),
// then ":tag" and/or "@digest". Text without a host gets default_registry.
base::Result<Reference> ParseReference(std::string_view text, std::string_view default_registry);

struct Descriptor {
  std::string media_type;
  std::string digest;
  int64_t size = 0;
  std::string os, architecture, variant;  // index entries only
};

// An index lists one manifest per platform; a manifest names its config.
struct Document {
  bool is_index = false;
  std::vector<Descriptor> manifests;
  Descriptor config;
};

// content_type is the answer's Content-Type, used when the document does not
// name its own media type.
base::Result<Document> ParseManifest(std::string_view body, std::string_view content_type);

// The index entry for os/architecture; none when no entry fits.
std::optional<Descriptor> ChoosePlatform(const Document& index, std::string_view os, std::string_view architecture);

// Paths of the configuration's "config"."Volumes" object, in document order.
base::Result<std::vector<std::string>> ParseConfigVolumes(std::string_view body);

// "sha256:" and 64 lower-case hex digits.
bool ValidDigest(std::string_view digest);

}  // namespace container::oci
