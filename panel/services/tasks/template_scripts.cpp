/*
 * Builds the bash scripts the task engine runs on a node, one to download a template image into
 * LVM thin volumes and one to re-check an existing volume, plus the naming helpers that the queue
 * and the scripts share. Values placed into the shell text go through Q. The download script
 * checks the mirror, creates the first volume, streams curl into lzop, pv and dd, optionally
 * compares a SHA-256, runs the size, zero and filesystem checks, and copies into each further
 * group. The re-verify script runs the same checks on the first device that exists. Both scripts
 * print " Complete" at the end and report failures with exit 1; they use bash arrays, PIPESTATUS
 * and process substitution.
 */
#include "panel/services/tasks/template_scripts.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace tasks {
namespace {

std::string Q(std::string_view s) { return base::ShellQuoteIfNeeded(s); }

// The size checks both scripts share, on $verify_lv and $verify_size.
void AppendSizeChecks(std::string& s, int64_t size_mib) {
  s += "verify_size=$(blockdev --getsize64 \"$verify_lv\" 2>/dev/null) || { echo \"VERIFICATION FAILED: LV "
       "$verify_lv does not exist\"; exit 1; }\n";
  s += "if [ \"$verify_size\" -eq 0 ] 2>/dev/null; then echo \"VERIFICATION FAILED: LV $verify_lv has zero "
       "size\"; exit 1; fi\n";
  s += fmt::format("verify_expected=$(({} * 1024 * 1024))\n", size_mib);
  s += "if [ \"$verify_size\" -lt \"$((verify_expected / 2))\" ] 2>/dev/null; then echo \"VERIFICATION FAILED: "
       "LV size $verify_size is less than half expected $verify_expected\"; exit 1; fi\n";
}

// Deletes the NUL bytes from the first 10 MiB and counts what is left; a count of 0 means those
// bytes were all zero. The what argument names the failure in the message.
void AppendZeroCheck(std::string& s, std::string_view what) {
  s += "# Check first 10MB are not all zeros (detects truncated/empty downloads)\n";
  s += "verify_zeros=$(dd if=\"$verify_lv\" bs=1M count=10 2>/dev/null | tr -d '\\0' | wc -c)\n";
  s += fmt::format(
      "if [ \"$verify_zeros\" -eq 0 ] 2>/dev/null; then echo \"VERIFICATION FAILED: LV $verify_lv first 10MB are "
      "all zeros ({})\"; exit 1; fi\n",
      what);
}

// A volume without a filesystem signature still passes; only the wording of the VERIFIED line
// changes.
void AppendFilesystemCheck(std::string& s) {
  s += "# Check filesystem magic via blkid (works for non-partitioned images)\n";
  s += "verify_fstype=$(blkid -s TYPE -o value \"$verify_lv\" 2>/dev/null)\n";
  s += "if [ -n \"$verify_fstype\" ]; then echo \"VERIFIED: LV $verify_lv ok (fs=$verify_fstype, "
       "size=$verify_size)\"; else echo \"VERIFIED: LV $verify_lv ok (size=$verify_size, no fs sig)\"; fi\n";
}

// Removes an old volume and creates the thin volume in group g.
std::string CreateVolume(std::string_view g, std::string_view volume, int64_t size_mib) {
  std::string target = fmt::format("{}/{}", g, volume);
  return fmt::format(
      "lvremove -f {0} 2>/dev/null; lvcreate -n {1} -V {2}M --thinpool {3} || {{ echo \"Failed to create\" {0}; "
      "exit 1; }}",
      Q(target), Q(volume), size_mib, Q(fmt::format("{0}/thin_{0}", g)));
}

// With dev_dir "/dev", group vg0 and volume v, the path is /dev/vg0/v.
std::string Device(std::string_view dev_dir, std::string_view g, std::string_view volume) {
  return fmt::format("{}/{}/{}", dev_dir, g, volume);
}

}  // namespace

// Only spaces are replaced: "Debian 12" becomes "Debian-12".
std::string TemplateSafeName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), ' ', '-');
  return s;
}

std::string TemplateImageFile(std::string_view name) { return TemplateSafeName(name) + ".lzo"; }

// The date comes from local time, so the time zone can change the volume name.
std::string TemplateVolumeName(std::string_view name, int64_t created) {
  return "tpl_" + TemplateSafeName(name) + "_" + base::FormatLocal(created, "%Y-%m-%d");
}

// Integer division rounds down: 12 << 20 bytes gives 12, and anything under 1 MiB gives 0.
int64_t TemplateSizeMiB(int64_t disk_size) { return disk_size / (1024 * 1024); }

// An entry needs the exact prefix "lvmthin:". Empty names and duplicates are dropped and
// first-seen order is kept: "lvmthin:vg0,lvm:x,lvmthin:vg0,lvmthin:vg1" gives {vg0, vg1}.
std::vector<std::string> ParseLVMThinVGs(std::string_view diskpaths) {
  constexpr std::string_view kPrefix = "lvmthin:";
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(std::string(diskpaths), ",")) {
    if (!piece.starts_with(kPrefix)) continue;
    std::string vg = piece.substr(kPrefix.size());
    if (vg.empty() || std::find(out.begin(), out.end(), vg) != out.end()) continue;
    out.push_back(std::move(vg));
  }
  return out;
}

std::string BuildTemplateDownloadCmd(std::string_view mirror, std::string_view arch, std::string_view image_file,
                                     std::string_view volume, int64_t size_mib, int rate_limit_mib,
                                     const std::vector<std::string>& groups, std::string_view sha256,
                                     std::string_view dev_dir) {
  // An empty script tells the queue that the node has no thin group to write into.
  if (groups.empty()) return "";
  const std::string url = fmt::format("{}/{}/{}", mirror, arch, image_file);
  const std::string& g1 = groups.front();
  const std::string target1 = fmt::format("{}/{}", g1, volume);
  const std::string dev1 = Device(dev_dir, g1, volume);
  const bool check_sum = !sha256.empty();

  std::string rate;
  // With rate_limit_mib 25 the text " --rate-limit 25m" is added to pv; zero or less adds nothing.
  if (rate_limit_mib > 0) rate = fmt::format(" --rate-limit {}m", rate_limit_mib);
  // -f: an HTTP error status is a failed download, not a page of text fed
  // to lzop; each stage's status counts, not only the first one's.
  std::string s = fmt::format("curl -fsI {} >/dev/null || {{ echo \"Template file not found on mirror\"; exit 1; }}; ",
                              Q(url));
  s += CreateVolume(g1, volume, size_mib) + "; ";
  if (check_sum) {
    // tee feeds the compressed stream to sha256sum in a process substitution, whose digest lands
    // in the temporary file.
    s += "sum_file=$(mktemp) || { echo \"Failed to create a checksum file\"; exit 1; }; ";
    s += fmt::format("curl -f -L -s {} | tee >(sha256sum >\"$sum_file\") | lzop -d | pv -n -i 5{} | ", Q(url), rate);
  } else {
    s += fmt::format("curl -f -L -s {} | lzop -d | pv -n -i 5{} | ", Q(url), rate);
  }
  s += fmt::format("dd bs=1M conv=sparse iflag=fullblock oflag=direct of={}; ", Q(dev1));
  // PIPESTATUS is copied at once, because the next command overwrites it.
  s += "pipe_status=(\"${PIPESTATUS[@]}\"); ";
  s += fmt::format(
      "for s in \"${{pipe_status[@]}}\"; do if [ \"$s\" -ne 0 ]; then echo \"Failed to write template "
      "({} exited ${{pipe_status[*]}})\"; exit 1; fi; done\n",
      check_sum ? "curl/tee/lzop/pv/dd" : "curl/lzop/pv/dd");
  if (check_sum) {
    // The digest is of the file as the mirror serves it; the volume never
    // counts as a template unless it matches.
    s += "wait $!; read -r got_sum _ <\"$sum_file\"; rm -f \"$sum_file\"\n";
    s += fmt::format(
        "if [ \"$got_sum\" != {0} ]; then lvremove -f {1} 2>/dev/null; echo \"VERIFICATION FAILED: image checksum\" "
        "\"$got_sum\" \"does not match\" {0}; exit 1; fi\n",
        Q(base::ToLower(sha256)), Q(target1));
  }

  s += "# Verify LV\n";
  s += fmt::format("verify_lv={}\n", Q(dev1));
  AppendSizeChecks(s, size_mib);
  AppendZeroCheck(s, "corrupt download");
  AppendFilesystemCheck(s);

  // Each further group gets its own volume and a dd copy from the first device. Only a size check
  // follows each copy, not the zero or filesystem checks.
  for (size_t k = 1; k < groups.size(); ++k) {
    const std::string devk = Device(dev_dir, groups[k], volume);
    s += CreateVolume(groups[k], volume, size_mib) + "\n";
    s += fmt::format(
        "dd bs=1M iflag=fullblock,direct oflag=direct if={} of={} || {{ echo \"Failed to copy template to\" {}; "
        "exit 1; }}\n",
        Q(dev1), Q(devk), Q(fmt::format("{}/{}", groups[k], volume)));
    s += fmt::format(
        "verify_sz=$(blockdev --getsize64 {0} 2>/dev/null) || {{ echo \"VERIFICATION FAILED: copied LV\" {0} \"does "
        "not exist\"; exit 1; }}; if ! [ \"$verify_sz\" -gt 0 ] 2>/dev/null; then echo \"VERIFICATION FAILED: "
        "copied LV\" {0} \"has zero size\"; exit 1; fi; echo \"VERIFIED: LV\" {0} \"copy ok ($verify_sz bytes)\"\n",
        Q(devk));
  }
  s += "echo \" Complete\"\n";
  return s;
}

std::string BuildReVerifyCmd(std::string_view name, std::string_view node, std::string_view volume,
                             std::string_view diskpaths, int64_t size_mib, std::string_view dev_dir) {
  auto groups = ParseLVMThinVGs(diskpaths);
  std::string s;
  // Without thin groups the script prints a skip message and still ends with " Complete", so it
  // finishes as a success.
  if (groups.empty()) {
    s += fmt::format("printf 'ReVerify %s: no lvmthin VGs on %s (skipping LV probe)\\n' {} {}\n", Q(name), Q(node));
    s += "echo \" Complete\"\n";
    return s;
  }
  // An array, so a path is never split or globbed.
  std::vector<std::string> paths;
  for (const auto& g : groups) paths.push_back(Q(Device(dev_dir, g, volume)));
  s += fmt::format("verify_paths=({})\n", base::Join(paths, " "));
  // Only the first path that exists is checked; the groups are tried in diskpaths order.
  s += "verify_lv=\"\"; for p in \"${verify_paths[@]}\"; do if [ -e \"$p\" ]; then verify_lv=\"$p\"; break; fi; "
       "done;\n";
  s += "if [ -z \"$verify_lv\" ]; then echo \"VERIFICATION FAILED: none of ${verify_paths[*]} exist on $(hostname) "
       "(template LV missing on all configured VGs)\"; exit 1; fi\n";
  AppendSizeChecks(s, size_mib);
  AppendZeroCheck(s, "corrupt");
  AppendFilesystemCheck(s);
  s += "echo \" Complete\"\n";
  return s;
}

// Appended after the re-verify checks; it prints a blank line and then a coloured stage header
// naming the template.
std::string ReVerifyStageLine(std::string_view name) {
  // printf rather than echo -e: the name is printed as it is, whatever
  // backslashes it holds.
  return fmt::format("printf '\\n\\033[94mTavrinx\\033[0m> ReVerify %s\\n' {}\n", Q(name));
}

}  // namespace tasks
