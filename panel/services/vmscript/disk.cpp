/*
 * Turns a disk location of the form "<type>:<path>" plus a file name into the device or image path
 * on the node. The location is split once, and the path is built according to the type.
 */
#include "panel/services/vmscript/disk.h"

namespace vmscript {

DiskDir ParseDiskDir(std::string_view location) {
  auto colon = location.find(':');
  if (colon == std::string_view::npos) return {std::string(location), ""};
  return {std::string(location.substr(0, colon)), std::string(location.substr(colon + 1))};
}

std::string VolumeGroup(std::string_view path) {
  // One trailing slash is dropped before the split, so "/dev/vg0/" gives "vg0" and not the empty
  // text after its last slash.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DiskFilePath(std::string_view location, std::string_view file) {
  auto d = ParseDiskDir(location);
  std::string f(file);
  if (d.type == "lvmthin" || d.type == "lvm") return "/dev/" + VolumeGroup(d.path) + "/" + f;
  if (d.type == "rbd") return "/dev/rbd/" + d.path + "/" + f;
  // The file is appended with no separator, so "flatfile:/srv/raw/" and "vm5" give
  // /srv/raw/vm5.img.
  if (d.type == "flatfile") return d.path + f + ".img";
  if (d.type == "qcow2") return d.path + f + ".qcow2";
  return std::string(location) + f;
}

}  // namespace vmscript
