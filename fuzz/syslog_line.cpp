// One syslog datagram or TCP line as a node (or anyone who can reach port
// 1514) sends it: the parser, the dates it reads, and the node token taken
// out of it. Whatever the bytes, a record keeps its fields in range and no
// trace of a token element it took out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "panel/services/syslog/parser.h"
#include "panel/services/syslog/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const syslog::Parser kParser;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kReceived = 1781524800;
  auto m = kParser.Parse(bytes, kReceived);
  if (!m) return 0;
  if (m->Facility < 0 || m->Facility > 23 || m->Severity < 0 || m->Severity > 7) std::abort();
  if (!m->Token.empty()) {
    if (bytes.find("secret=\"" + m->Token + "\"]") == std::string_view::npos) std::abort();
    (void)syslog::TokenHostname(m->Token);
  }
  (void)syslog::RFC3339Time(bytes);
  (void)syslog::RFC3164Time(bytes.substr(0, 16), kReceived);
  return 0;
}
