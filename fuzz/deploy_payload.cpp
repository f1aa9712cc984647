// The deploy webhook's push notification.
//
// Input: one request body.
#include <cstdint>
#include <string_view>

#include "panel/handlers/deploy_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)handlers::DecodePushPayload(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
