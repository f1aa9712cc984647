// One update pass, and the program's entry point around it.
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "updater/settings.h"

namespace updater {

// Reads the channel, fetches and validates the manifest, and when the release
// is newer downloads, verifies, extracts and installs it (or hands over to
// the release's own updater). Ends normally when there is nothing to do.
base::Status RunOnce(const Settings& s);

// Removes archives and extraction folders under tmp_dir that are more than a
// day old.
void CleanStaleTemp(const Settings& s);

// The program: argv as given to main; returns the exit status.
int Main(const std::vector<std::string>& args, const Settings& s);

}  // namespace updater
