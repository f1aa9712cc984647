// A release archive, unpacked in a scratch folder. The input is the tar
// stream; the target compresses it, so the fuzzer works on the archive's
// own structure rather than on compressed bytes. Whatever the archive holds,
// nothing may appear beside the destination folder and no link left inside
// it may lead out of it.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/support.h"
#include "updater/log.h"
#include "updater/release.h"

namespace fs = std::filesystem;

namespace {

bool Inside(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kQuiet = (updater::SetLogSink([](const std::string&) {}), true);
  (void)kQuiet;
  const fs::path run = fs::path(fuzz::Scratch()) / "run";
  const fs::path archive = run / "release.tar.gz";
  const fs::path dest = run / "dest";
  fs::create_directories(dest);
  gzFile gz = gzopen(archive.c_str(), "wb");
  if (!gz) std::abort();
  if (size > 0 && gzwrite(gz, data, static_cast<unsigned>(size)) != static_cast<int>(size)) std::abort();
  gzclose(gz);

  (void)updater::ExtractTar(archive.string(), dest.string());

  for (const auto& e : fs::directory_iterator(run))
    if (e.path() != archive && e.path() != dest) {
      std::fprintf(stderr, "written outside the destination: %s\n", e.path().c_str());
      std::abort();
    }
  const fs::path root = fs::canonical(dest);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink()) continue;
    auto target = fs::weakly_canonical(it->path(), ec);
    if (ec || !Inside(target, root)) {
      std::fprintf(stderr, "link leads out of the destination: %s -> %s\n", it->path().c_str(),
                   fs::read_symlink(it->path(), ec).c_str());
      std::abort();
    }
  }
  fs::remove_all(run);
  return 0;
}
