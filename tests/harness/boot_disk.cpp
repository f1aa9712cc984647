/*
 * Builds a bootable raw disk: the caller's code at the start of the first sector, the boot
 * signature in its last two bytes, then zeros.
 */
#include "tests/harness/boot_disk.h"

namespace harness {

std::string BootDisk(const std::string& code) {
  std::string sector(512, '\0');
  sector.replace(0, code.size(), code.substr(0, 510));
  sector[510] = '\x55';
  sector[511] = '\xAA';
  return sector + std::string(1024 * 1024 - 512, '\0');
}

}  // namespace harness
