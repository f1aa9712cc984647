// `vm install [sha256]`: prepares a Debian-family node. With exactly one
// argument it first checks that the installed agent has that digest. Its
// output follows the task conventions (stage markers, heartbeat numbers), so
// it can run as a task; every failure ends the run with status 1 at the step
// where it happens and leaves earlier steps' work in place.
#pragma once

#include <string>
#include <vector>

namespace vm {

struct InstallPaths {
  std::string self = "/usr/bin/vm";
  std::string os_release = "/etc/os-release";
  std::string apt_conf = "/etc/apt/apt.conf.d/local";
};

// The package manager setting written before the upgrade, so package scripts
// never stop to ask about changed configuration files.
inline constexpr std::string_view kAptConf =
    "Dpkg::Options {\n"
    "  \"--force-confdef\";\n"
    "  \"--force-confold\";\n"
    "}\n";

void Install(const std::vector<std::string>& args, const InstallPaths& paths = {});

}  // namespace vm
