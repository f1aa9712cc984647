// An agent's statistics frame as the panel reads it off the WebSocket. A frame
// that decodes must come back the same after writing it out again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "panel/services/stats/frame.h"
#include "panel/services/stats/frame_encode_test.h"

namespace {

stats::testing::FrameValues Values(const stats::StatsData& d) {
  stats::testing::FrameValues v;
  auto put = [&](const char* field, const stats::StatsData::Values& m) {
    for (const auto& [k, n] : m) v[field][k] = n;
  };
  put("CPU", d.CPU);
  put("DiskRb", d.DiskRb);
  put("DiskWb", d.DiskWb);
  put("DiskRi", d.DiskRi);
  put("DiskWi", d.DiskWi);
  put("BWrxB", d.BWrxB);
  put("BWtxB", d.BWtxB);
  put("BWrxP", d.BWrxP);
  put("BWtxP", d.BWtxP);
  put("RAM", d.RAM);
  put("RAMBuffer", d.RAMBuffer);
  put("Procs", d.Procs);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = stats::DecodeStatsData(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  int64_t unix = d->Unix();
  if (unix * 1000000000 > d->TimeNanos || d->TimeNanos - unix * 1000000000 >= 1000000000) std::abort();
  auto values = Values(*d);
  auto again = stats::DecodeStatsData(stats::testing::EncodeFrame(d->TimeNanos, values));
  if (!again || again->TimeNanos != d->TimeNanos || Values(*again) != values) std::abort();
  return 0;
}
