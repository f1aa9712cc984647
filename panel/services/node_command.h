// One-off node commands folded into one text, for the node services that only
// want a command's words: the standard output lines, then the standard error
// lines, joined by "\n". The exit status is not looked at, so a command that
// fails still yields its text and no error; only connection, session and
// time-out failures are errors.
#pragma once

#include <string>

#include "panel/services/sshpool/sshpool.h"
#include "pkg/base/error.h"

namespace services {

base::Result<std::string> NodeCommandOutput(const std::string& hostname, const std::string& command);
base::Result<std::string> NodeCommandOutput(sshpool::Pool& pool, const std::string& hostname, const std::string& command);

}  // namespace services
