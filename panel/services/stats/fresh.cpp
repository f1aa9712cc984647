/*
 * Keeps two process-wide maps, one for VMs and one for containers, from a name to the unix time it
 * was last marked. Each Mark overwrites the stored time, so the latest call wins. ClearFreshVM
 * erases a VM directly, and the tracker's two listings read the maps through its clock.
 */
#include "panel/services/stats/fresh.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace stats {
namespace {

struct FreshMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, int64_t> lastWriteUnix;

  void Mark(const std::string& name, int64_t unix) {
    std::unique_lock lock(mu);
    lastWriteUnix[name] = unix;
  }
  // Listing also forgets the entries too old to matter again.
  std::vector<std::string> List(int64_t now) {
    // Taken exclusively, not shared, because listing also erases entries.
    std::unique_lock lock(mu);
    std::vector<std::string> out;
    for (auto it = lastWriteUnix.begin(); it != lastWriteUnix.end();) {
      if (it->second >= now - kFreshWindow) out.push_back(it->first);
      // Forget (172800) exceeds window (300), so a listed entry is never erased. With
      // now=1700000000, a time of now-172801 is erased, and now-172800 is kept but not listed.
      it = it->second < now - kFreshForget ? lastWriteUnix.erase(it) : std::next(it);
    }
    return out;
  }
};

FreshMap& VMs() {
  static FreshMap m;
  return m;
}
FreshMap& Containers() {
  static FreshMap m;
  return m;
}

}  // namespace

void MarkFreshVM(const std::string& vm, int64_t unix) { VMs().Mark(vm, unix); }
void MarkFreshContainer(const std::string& name, int64_t unix) { Containers().Mark(name, unix); }

void ClearFreshVM(const std::string& vm) {
  std::unique_lock lock(VMs().mu);
  VMs().lastWriteUnix.erase(vm);
}

std::vector<std::string> FreshVMTracker::VMsWithFreshData() const { return VMs().List(clock_()); }
std::vector<std::string> FreshVMTracker::ContainersWithFreshData() const { return Containers().List(clock_()); }

}  // namespace stats
