// Disk locations: where a VM disk's volume or image lives on its node, and
// the device or file path that follows from a location and a file name.
// A location is "<type>:<path>", e.g. "lvmthin:/dev/vg0/" or "qcow2:/srv/img/".
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vmscript {

struct DiskDir {
  std::string type;  // "lvmthin", "lvm", "rbd", "flatfile", "qcow2" or anything else
  std::string path;  // everything after the first ":" (may hold ":" itself)
};

// Splits at the first ":" only; a text without one is all type.
DiskDir ParseDiskDir(std::string_view location);

// The volume group a location's path names: "vg0", "/dev/vg0" and
// "/dev/vg0/" all give "vg0".
std::string VolumeGroup(std::string_view path);

// The device or file path of file on the node.
std::string DiskFilePath(std::string_view location, std::string_view file);

}  // namespace vmscript
