// An agent's statistics frame as the panel reads it off the WebSocket. A frame
// that decodes must come back the same after writing it out again, in the
// agent's own form and in the widest one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/agentwire/agentwire.h"
#include "pkg/agentwire/encode_test.h"

namespace {

agentwire::testing::FrameValues Values(const agentwire::StatsRecord& d) {
  agentwire::testing::FrameValues v;
  for (const auto& f : agentwire::kFigureKeys<agentwire::StatsRecord::Values>)
    for (const auto& [k, n] : d.*f.member) v[std::string(f.key)][k] = n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = agentwire::DecodeStatsRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  int64_t unix = d->Unix();
  if (unix * 1000000000 > d->TimeNanos || d->TimeNanos - unix * 1000000000 >= 1000000000) std::abort();
  auto values = Values(*d);
  auto again = agentwire::DecodeStatsRecord(agentwire::testing::EncodeFrame(d->TimeNanos, values));
  if (!again || again->TimeNanos != d->TimeNanos || Values(*again) != values) std::abort();
  auto own = agentwire::DecodeStatsRecord(agentwire::EncodeStatsRecord(*d));
  if (!own || own->TimeNanos != d->TimeNanos || Values(*own) != values) std::abort();
  return 0;
}
