// The login shell of a VM's console account on a node: whoever logs in
// with the VM's console key lands on the VM's serial console. Kept apart so
// that test nodes carry the very file a node's set-up writes.
#pragma once

namespace servermon {

inline constexpr const char* kConsoleLogin =
    "#!/bin/bash\n"
    "# Tavrinx Console Login Shell\n"
    "# Connects users to their VM's serial console via the console logger\n"
    "\n"
    "set -euo pipefail\n"
    "\n"
    "# Validate username format (alphanumeric and underscore only)\n"
    "if [[ ! \"$USER\" =~ ^[a-zA-Z0-9_]+$ ]]; then\n"
    "    echo \"Invalid username format\"\n"
    "    exit 1\n"
    "fi\n"
    "\n"
    "# Ensure this is a regular user (UID and GID > 1000)\n"
    "USER_ID=$(/usr/bin/id -u \"$USER\" 2>/dev/null || echo \"0\")\n"
    "GROUP_ID=$(/usr/bin/id -g \"$USER\" 2>/dev/null || echo \"0\")\n"
    "if [[ \"$USER_ID\" -le 1000 ]] || [[ \"$GROUP_ID\" -le 1000 ]]; then\n"
    "    echo \"Access denied: system users not allowed\"\n"
    "    exit 1\n"
    "fi\n"
    "\n"
    "echo \"Connected as: $USER\"\n"
    "echo \"Console log replay enabled - you will see output from VM startup.\"\n"
    "echo \"\"\n"
    "\n"
    "# Use vm binary to attach to console logger\n"
    "# This handles: raw terminal mode, log replay, multiplexed input\n"
    "exec /usr/bin/vm console-attach \"$USER\"\n";

}  // namespace servermon
