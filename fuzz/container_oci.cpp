// What image inspection reads from a registry, and the reference it builds
// from a user's image spec. The first input line says which: "manifest"
// (second line: the Content-Type), "config", or "ref"; the rest is the
// document. A reference that parses must print to text that parses back to
// the same reference; every digest a manifest yields must be well formed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/support.h"
#include "panel/services/container/oci.h"

using namespace container;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view kind = fuzz::Line(rest);
  if (kind == "manifest") {
    std::string_view type = fuzz::Line(rest);
    auto doc = oci::ParseManifest(rest, type);
    if (!doc) return 0;
    if (doc->is_index) {
      for (const auto& m : doc->manifests)
        if (!oci::ValidDigest(m.digest) || m.size < 0) std::abort();
      (void)oci::ChoosePlatform(*doc, "linux", "amd64");
    } else if (!oci::ValidDigest(doc->config.digest) || doc->config.size < 0) {
      std::abort();
    }
  } else if (kind == "config") {
    (void)oci::ParseConfigVolumes(rest);
  } else if (kind == "ref") {
    auto ref = oci::ParseReference(rest, "index.docker.io");
    if (!ref) return 0;
    auto again = oci::ParseReference(ref->String(), "index.docker.io");
    if (!again || again->registry != ref->registry || again->repository != ref->repository ||
        again->digest != ref->digest || (ref->digest.empty() && again->tag != ref->tag))
      std::abort();
  }
  return 0;
}
