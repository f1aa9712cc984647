/*
 * Keeps each host's most recent Stats behind a reader-writer lock. Update stamps the record, wraps
 * it in a shared pointer to const and replaces the host's entry. Get copies the pointer out, so a
 * reader keeps its record even after a newer one replaces it.
 */
#include "panel/services/node/stats/serverstats.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace serverstats {
namespace {

struct Store {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const Stats>, std::less<>> latest;
};

Store& TheStore() {
  static Store* s = new Store();  // node jobs may report during exit
  return *s;
}

}  // namespace

void Update(const std::string& hostname, Stats record) {
  record.UpdatedAt = std::chrono::system_clock::now();
  auto shared = std::make_shared<const Stats>(std::move(record));
  Store& s = TheStore();
  std::unique_lock lock(s.mu);
  s.latest[hostname] = std::move(shared);
}

std::shared_ptr<const Stats> Get(const std::string& hostname) {
  Store& s = TheStore();
  std::shared_lock lock(s.mu);
  auto it = s.latest.find(hostname);
  return it == s.latest.end() ? nullptr : it->second;
}

}  // namespace serverstats
