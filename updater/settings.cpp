/*
 * Places absolute host paths under Settings::root, so tests can redirect them.
 */
#include "updater/settings.h"

#include "updater/fsutil.h"

namespace updater {

std::string Settings::HostPath(std::string_view abs) const { return JoinPath(root, abs); }

}  // namespace updater
