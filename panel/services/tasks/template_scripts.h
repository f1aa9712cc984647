// The bash scripts of the template queue: the download of one template into
// a node's thin volume groups and the re-check of a copy already there, plus
// the names both derive from a template. Every inserted value goes through
// base::ShellQuoteIfNeeded as one shell word; printed values stand next to the
// fixed message text, never inside a double-quoted one.
//
// A node keeps one copy per thin volume group G: the volume
//   G/tpl_<safe name>_<created date>   in the thin pool G/thin_G,
// seen by the node as <dev dir>/G/<volume>. The mirror serves the image as
// <mirror>/<arch>/<safe name>.lzo, an lzop-compressed raw disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tasks {

// The name with every blank replaced by "-".
std::string TemplateSafeName(std::string_view name);
// "<safe name>.lzo".
std::string TemplateImageFile(std::string_view name);
// "tpl_<safe name>_YYYY-MM-DD", the date of created in the panel's local zone.
std::string TemplateVolumeName(std::string_view name, int64_t created);
// Bytes in whole MiB, rounded down.
int64_t TemplateSizeMiB(int64_t disk_size);

// The names after "lvmthin:" of a node's comma-separated disk locations,
// without empties or repeats, in their first order. Pieces are taken as
// written: " lvmthin:vg1" is not a thin group.
std::vector<std::string> ParseLVMThinVGs(std::string_view diskpaths);

// The download task's script; the empty text when there is no group. The
// image goes into the first group, is checked there and then copied into the
// others. Every stage of the download pipe must succeed; with a sha256 the
// compressed image's digest must match before the volume counts as written.
std::string BuildTemplateDownloadCmd(std::string_view mirror, std::string_view arch, std::string_view image_file,
                                     std::string_view volume, int64_t size_mib, int rate_limit_mib,
                                     const std::vector<std::string>& groups, std::string_view sha256 = "",
                                     std::string_view dev_dir = "/dev");

// The re-verification task's script: checks the first group that holds the
// volume; with no thin group on the node it only says so and succeeds.
std::string BuildReVerifyCmd(std::string_view name, std::string_view node, std::string_view volume,
                             std::string_view diskpaths, int64_t size_mib, std::string_view dev_dir = "/dev");

// The stage line printed after a re-verification script: an empty line and
// the marker of the stage "ReVerify <name>".
std::string ReVerifyStageLine(std::string_view name);

}  // namespace tasks
