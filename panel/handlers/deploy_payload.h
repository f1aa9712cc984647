// The push notification a git host sends the deploy webhook.
#pragma once

#include <optional>
#include <string_view>

#include "panel/services/container/deploy/deploy.h"

namespace handlers {

// A JSON object whose "after", "ref" and "repository"."clone_url" are texts
// when present (null counts as absent); other keys are not read. None when
// the text is not such an object.
std::optional<deploy::PushPayload> DecodePushPayload(std::string_view body);

}  // namespace handlers
