// Disks for real guests under QEMU: a boot sector of the test's own code is
// enough for a VM whose console or screen a test reads.
#pragma once

#include <string>

namespace harness {

// A 1 MiB raw disk whose first sector holds code (at most 510 bytes, loaded
// at 0x7c00) and the boot signature.
std::string BootDisk(const std::string& code);

}  // namespace harness
