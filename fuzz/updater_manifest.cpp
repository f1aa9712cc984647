// The release manifest as the release server publishes it, and the lines the
// updater picks out of the panel's configuration file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/manifest.h"
#include "updater/semver.h"

namespace {

// Never destroyed: the exit handler that removes it runs after statics go.
const std::string& ConfigFile() {
  static const std::string* path = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-updater-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(ConfigFile()).parent_path()); });
    return new std::string(tmpl + "/config");
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = updater::DecodeManifest(text)) {
    (void)updater::ValidateManifest(*m, "1.4.0", "1.3.2");
    (void)updater::ParseSemver(m->version);
    (void)updater::ParseSemver(m->min_updater_version);
  }

  FILE* f = std::fopen(ConfigFile().c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string channel = updater::ReadUpdateChannel(ConfigFile());
  (void)updater::BuildManifestURL(updater::ReadUpdateURL(ConfigFile()), channel);
  (void)updater::ReadCurrentMoxelVersion(ConfigFile());
  return 0;
}
