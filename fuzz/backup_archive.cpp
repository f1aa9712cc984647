// The changed-block archive as a restore reads it, from a storage object:
// the input is the archive's content, compressed here into the one frame the
// object holds, and written onto a scratch file standing for the device.
// Headers naming chunks above 64 KiB are passed over, only to keep the
// fuzzer's memory small (the reader itself takes up to 1 GiB).
#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "pkg/backup/restore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  if (archive.size() >= 20) {
    uint64_t chunk = 0;
    for (int i = 0; i < 8; ++i) chunk |= uint64_t(uint8_t(archive[12 + i])) << (8 * i);
    if (chunk > 65536) return 0;
  }
  static const std::string kTarget = [] {
    std::string t = fuzz::Scratch() + "/device";
    std::ofstream(t, std::ios::binary) << std::string(1 << 20, '\0');
    return t;
  }();
  std::string z(ZSTD_compressBound(archive.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), archive.data(), archive.size(), 1));

  backup::RestoreManager m;
  m.Target = kTarget;
  m.run = [](const std::vector<std::string>&, bool) { return backup::ProgramOutput{base::Ok(), "1048576\n"}; };
  m.print = [](std::string_view) {};
  backup::StringReader src(z);
  (void)m.RestoreDataFrom(src);
  return 0;
}
