// The release manifest as the release server publishes it, and the lines the
// updater picks out of the panel's configuration file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "updater/manifest.h"
#include "updater/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = updater::DecodeManifest(text)) {
    (void)updater::ValidateManifest(*m, "1.4.0", "1.3.2");
    (void)updater::ParseSemver(m->version);
    (void)updater::ParseSemver(m->min_updater_version);
  }

  const std::string config = fuzz::Scratch() + "/config";
  FILE* f = std::fopen(config.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string channel = updater::ReadUpdateChannel(config);
  (void)updater::BuildManifestURL(updater::ReadUpdateURL(config), channel);
  (void)updater::ReadCurrentMoxelVersion(config);
  return 0;
}
