// Which VMs and containers wrote per-minute data lately, so the compactor
// works on them only. In memory, empty at every start; sample processing
// marks, the compactor lists, VM deletion clears. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "panel/services/stats/compactor.h"
#include "pkg/base/time.h"

namespace stats {

inline constexpr int64_t kFreshWindow = 300;     // listed when written this recently
inline constexpr int64_t kFreshForget = 172800;  // dropped when older than this at a listing

void MarkFreshVM(const std::string& vm, int64_t unix);
void MarkFreshContainer(const std::string& name, int64_t unix);
void ClearFreshVM(const std::string& vm);

// The compactor's source of entities over both maps.
class FreshVMTracker : public CompactableSource {
 public:
  explicit FreshVMTracker(base::Clock clock = base::SystemClock()) : clock_(std::move(clock)) {}
  std::vector<std::string> VMsWithFreshData() const override;
  std::vector<std::string> ContainersWithFreshData() const override;

 private:
  base::Clock clock_;
};

}  // namespace stats
