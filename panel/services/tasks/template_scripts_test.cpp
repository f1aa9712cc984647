// The template download and re-verification scripts: exact texts, bash and
// shellcheck over them (odd values included), and the scripts run by bash
// against stand-in LVM tools and a local mirror, one case per way they end.
#include "panel/services/tasks/template_scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "panel/services/tasks/template_fixture_test.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace tasks {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// TemplateVolumeName("Debian 12", kCreated) gives kVolume. Every device path in the run cases, and
// Sandbox::Device, reads that name.
constexpr int64_t kCreated = 1709294400;  // 2024-03-01 12:00 UTC: the same date from UTC-11 to UTC+11
constexpr const char* kVolume = "tpl_Debian-12_2024-03-01";

// The result of one Sandbox::Bash run. status stays -1 when bash did not exit normally, for
// example when a signal ended it. out holds stdout and stderr interleaved, in the order they were
// written.
struct Run {
  int status = -1;
  std::string out;
};

// A scratch folder with the stand-ins on PATH and their state.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/tplscript.XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/state/dev/vg0");
    fs::create_directories(dir_ + "/state/dev/vg1");
    for (const auto& [name, body] : testing::LvmStandIns()) {
      std::string path = dir_ + "/bin/" + name;
      EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/bash\n" + body, 0755));
    }
  }
  ~Sandbox() { fs::remove_all(dir_); }
  std::string Dev() const { return dir_ + "/state/dev"; }
  std::string State() const { return dir_ + "/state"; }

  Run Bash(const std::string& script) {
    EXPECT_TRUE(base::WriteFileAtomic(dir_ + "/script.sh", script, 0644));
    std::string cmd = "cd '" + State() + "' && env PATH='" + dir_ + "/bin':\"$PATH\" STANDIN_STATE='" + State() +
                      "' bash '" + dir_ + "/script.sh' > '" + dir_ + "/out' 2>&1";
    int rc = std::system(cmd.c_str());
    Run r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = base::ReadFile(dir_ + "/out").value_or("");
    return r;
  }
  std::string Calls() { return base::ReadFile(State() + "/lvm.calls").value_or(""); }
  std::string Device(const std::string& vg) { return base::ReadFile(Dev() + "/" + vg + "/" + kVolume).value_or("<none>"); }

 private:
  std::string dir_;
};

// bash -n and shellcheck, both silent. `exclude`: shellcheck codes a case
// means to hit (a literal "$(...)" in a quoted value reads as an expression).
void Lint(const std::string& script, const std::string& exclude = "") {
  char tmpl[] = "/tmp/tpllint.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/s.sh", script, 0644));
  // bash -n runs first, then shellcheck in bash mode; "-e <codes>" is added only when exclude is
  // non-empty. Each tool's non-zero exit fails the test and prints the tool's output and the whole
  // script.
  for (std::string tool : {std::string("bash -n"), "shellcheck -s bash" + (exclude.empty() ? "" : " -e " + exclude)}) {
    std::string cmd = tool + " '" + dir + "/s.sh' > '" + dir + "/out' 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << tool << ":\n" << base::ReadFile(dir + "/out").value_or("") << "\n" << script;
  }
  fs::remove_all(dir);
}

// The size, zero and file-system checks both scripts end with.
std::string Checks(const std::string& mib, const std::string& corrupt) {
  // The tail is rebuilt with mib spliced into the arithmetic and corrupt into the zeros message.
  // For example, mib "12" expects 12 * 1024 * 1024 = 12582912 bytes, so any size under 6291456
  // fails the half check.
  return R"SH(verify_size=$(blockdev --getsize64 "$verify_lv" 2>/dev/null) || { echo "VERIFICATION FAILED: LV $verify_lv does not exist"; exit 1; }
if [ "$verify_size" -eq 0 ] 2>/dev/null; then echo "VERIFICATION FAILED: LV $verify_lv has zero size"; exit 1; fi
verify_expected=$(()SH" +
         mib + R"SH( * 1024 * 1024))
if [ "$verify_size" -lt "$((verify_expected / 2))" ] 2>/dev/null; then echo "VERIFICATION FAILED: LV size $verify_size is less than half expected $verify_expected"; exit 1; fi
# Check first 10MB are not all zeros (detects truncated/empty downloads)
verify_zeros=$(dd if="$verify_lv" bs=1M count=10 2>/dev/null | tr -d '\0' | wc -c)
if [ "$verify_zeros" -eq 0 ] 2>/dev/null; then echo "VERIFICATION FAILED: LV $verify_lv first 10MB are all zeros ()SH" +
         corrupt + R"SH()"; exit 1; fi
# Check filesystem magic via blkid (works for non-partitioned images)
verify_fstype=$(blkid -s TYPE -o value "$verify_lv" 2>/dev/null)
if [ -n "$verify_fstype" ]; then echo "VERIFIED: LV $verify_lv ok (fs=$verify_fstype, size=$verify_size)"; else echo "VERIFIED: LV $verify_lv ok (size=$verify_size, no fs sig)"; fi
)SH";
}

// Each blank becomes one dash, so the double blank gives "--". The MiB count rounds down: 10 MiB
// plus one byte gives 10, and one byte short of 1 MiB gives 0.
TEST(TemplateNames, Derived) {
  EXPECT_EQ(TemplateSafeName("Debian 12  min"), "Debian-12--min");
  EXPECT_EQ(TemplateImageFile("Debian 12"), "Debian-12.lzo");
  EXPECT_EQ(TemplateVolumeName("Debian 12", kCreated), kVolume);
  EXPECT_EQ(TemplateSizeMiB(10 * 1024 * 1024 + 1), 10);
  EXPECT_EQ(TemplateSizeMiB(1024 * 1024 - 1), 0);

  // The date is the panel's local one.
  const char* old = std::getenv("TZ");
  // The value is copied before setenv, because setenv may replace the string getenv pointed at.
  // The prior state is put back exactly, set or unset, so later tests keep their zone.
  std::string saved = old ? old : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
  tzset();
  // 12:00 UTC plus 14 hours is 02:00 on the next day, so the date part moves to 2024-03-02.
  EXPECT_EQ(TemplateVolumeName("a", kCreated), "tpl_a_2024-03-02");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // tzset again, so the restored TZ takes effect for the rest of the process.
  tzset();
}

// The cases cover these rules: a repeated group is kept once in first-seen order, other kinds are
// skipped, empty pieces and an empty name after the prefix are dropped, and the prefix matches
// only in lower case.
TEST(TemplateNames, ThinGroups) {
  struct Case {
    std::string diskpaths, want;
  } cases[] = {
      {"lvmthin:vg0,lvm:vg9,lvmthin:vg1,lvmthin:vg0", "vg0 vg1"},
      {"lvmthin:vg0, lvmthin:vg1", "vg0"},  // a blank after the comma is not the prefix
      {"lvmthin:vg0,,lvmthin:,lvmthin:vg2", "vg0 vg2"},
      {"LVMTHIN:vg0,dir:/var/lib/vz", ""},
      {"", ""},
  };
  // Joining with blanks lets an empty result compare equal to "".
  for (const auto& c : cases) EXPECT_EQ(base::Join(ParseLVMThinVGs(c.diskpaths), " "), c.want) << c.diskpaths;
}

// The single-group text has four parts. A HEAD request checks the mirror, lvremove then lvcreate
// makes the thin volume at size_mib, and the curl|lzop|pv|dd pipe checks every PIPESTATUS entry.
// The shared verification tail follows. Without a sha256 there is no tee stage, and the failure
// message names four stages.
TEST(TemplateScripts, DownloadText) {
  // With no group the script is the empty text, whatever the other arguments are.
  EXPECT_EQ(BuildTemplateDownloadCmd("https://m", "x86_64", "a.lzo", "v", 1, 0, {}), "");

  // One group, no rate limit, no checksum.
  EXPECT_EQ(
      BuildTemplateDownloadCmd("https://mirror.example", "x86_64", "Debian-12.lzo", kVolume, 10240, 0, {"vg0"}),
      R"SH(curl -fsI https://mirror.example/x86_64/Debian-12.lzo >/dev/null || { echo "Template file not found on mirror"; exit 1; }; lvremove -f vg0/tpl_Debian-12_2024-03-01 2>/dev/null; lvcreate -n tpl_Debian-12_2024-03-01 -V 10240M --thinpool vg0/thin_vg0 || { echo "Failed to create" vg0/tpl_Debian-12_2024-03-01; exit 1; }; curl -f -L -s https://mirror.example/x86_64/Debian-12.lzo | lzop -d | pv -n -i 5 | dd bs=1M conv=sparse iflag=fullblock oflag=direct of=/dev/vg0/tpl_Debian-12_2024-03-01; pipe_status=("${PIPESTATUS[@]}"); for s in "${pipe_status[@]}"; do if [ "$s" -ne 0 ]; then echo "Failed to write template (curl/lzop/pv/dd exited ${pipe_status[*]})"; exit 1; fi; done
# Verify LV
verify_lv=/dev/vg0/tpl_Debian-12_2024-03-01
)SH" + Checks("10240", "corrupt download") + R"SH(echo " Complete"
)SH");

  // Two groups, a rate limit and a checksum (given in capitals).
  EXPECT_EQ(BuildTemplateDownloadCmd("https://mirror.example/t", "aarch64", "Debian-12.lzo", kVolume, 4, 50,
                                     {"vg0", "vg1"}, "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789"),
            R"SH(curl -fsI https://mirror.example/t/aarch64/Debian-12.lzo >/dev/null || { echo "Template file not found on mirror"; exit 1; }; lvremove -f vg0/tpl_Debian-12_2024-03-01 2>/dev/null; lvcreate -n tpl_Debian-12_2024-03-01 -V 4M --thinpool vg0/thin_vg0 || { echo "Failed to create" vg0/tpl_Debian-12_2024-03-01; exit 1; }; sum_file=$(mktemp) || { echo "Failed to create a checksum file"; exit 1; }; curl -f -L -s https://mirror.example/t/aarch64/Debian-12.lzo | tee >(sha256sum >"$sum_file") | lzop -d | pv -n -i 5 --rate-limit 50m | dd bs=1M conv=sparse iflag=fullblock oflag=direct of=/dev/vg0/tpl_Debian-12_2024-03-01; pipe_status=("${PIPESTATUS[@]}"); for s in "${pipe_status[@]}"; do if [ "$s" -ne 0 ]; then echo "Failed to write template (curl/tee/lzop/pv/dd exited ${pipe_status[*]})"; exit 1; fi; done
wait $!; read -r got_sum _ <"$sum_file"; rm -f "$sum_file"
if [ "$got_sum" != abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789 ]; then lvremove -f vg0/tpl_Debian-12_2024-03-01 2>/dev/null; echo "VERIFICATION FAILED: image checksum" "$got_sum" "does not match" abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789; exit 1; fi
# Verify LV
verify_lv=/dev/vg0/tpl_Debian-12_2024-03-01
)SH" + Checks("4", "corrupt download") + R"SH(lvremove -f vg1/tpl_Debian-12_2024-03-01 2>/dev/null; lvcreate -n tpl_Debian-12_2024-03-01 -V 4M --thinpool vg1/thin_vg1 || { echo "Failed to create" vg1/tpl_Debian-12_2024-03-01; exit 1; }
dd bs=1M iflag=fullblock,direct oflag=direct if=/dev/vg0/tpl_Debian-12_2024-03-01 of=/dev/vg1/tpl_Debian-12_2024-03-01 || { echo "Failed to copy template to" vg1/tpl_Debian-12_2024-03-01; exit 1; }
verify_sz=$(blockdev --getsize64 /dev/vg1/tpl_Debian-12_2024-03-01 2>/dev/null) || { echo "VERIFICATION FAILED: copied LV" /dev/vg1/tpl_Debian-12_2024-03-01 "does not exist"; exit 1; }; if ! [ "$verify_sz" -gt 0 ] 2>/dev/null; then echo "VERIFICATION FAILED: copied LV" /dev/vg1/tpl_Debian-12_2024-03-01 "has zero size"; exit 1; fi; echo "VERIFIED: LV" /dev/vg1/tpl_Debian-12_2024-03-01 "copy ok ($verify_sz bytes)"
echo " Complete"
)SH");
}

// Without a thin group, name and node go to printf as arguments, the name quoted because of its
// blank. With groups, every candidate path is listed and the first existing one is taken. When
// none exists, the failure message names them all; otherwise the shared tail follows with the word
// "corrupt".
TEST(TemplateScripts, ReVerifyText) {
  EXPECT_EQ(BuildReVerifyCmd("Debian 12", "node1", kVolume, "lvm:vg9", 10240) + ReVerifyStageLine("Debian 12"),
            "printf 'ReVerify %s: no lvmthin VGs on %s (skipping LV probe)\\n' 'Debian 12' node1\n"
            "echo \" Complete\"\n"
            "printf '\\n\\033[94mTavrinx\\033[0m> ReVerify %s\\n' 'Debian 12'\n");
  EXPECT_EQ(BuildReVerifyCmd("Debian 12", "node1", kVolume, "lvmthin:vg0,lvmthin:vg1", 10240),
            R"SH(verify_paths=(/dev/vg0/tpl_Debian-12_2024-03-01 /dev/vg1/tpl_Debian-12_2024-03-01)
verify_lv=""; for p in "${verify_paths[@]}"; do if [ -e "$p" ]; then verify_lv="$p"; break; fi; done;
if [ -z "$verify_lv" ]; then echo "VERIFICATION FAILED: none of ${verify_paths[*]} exist on $(hostname) (template LV missing on all configured VGs)"; exit 1; fi
)SH" + Checks("10240", "corrupt") + R"SH(echo " Complete"
)SH");
}

// Every variant, odd values included, passes bash -n and shellcheck.
TEST(TemplateScripts, Lint) {
  // The plain variants come first: one and three groups, a rate limit with a checksum, and
  // re-verification with and without groups, stage line appended.
  Lint(BuildTemplateDownloadCmd("https://m.example", "x86_64", "a.lzo", "v", 10, 0, {"vg0"}));
  Lint(BuildTemplateDownloadCmd("https://m.example", "x86_64", "a.lzo", "v", 10, 5, {"vg0", "vg1", "vg2"},
                                std::string(64, 'a')));
  Lint(BuildReVerifyCmd("a", "n", "v", "lvmthin:vg0,lvmthin:vg1", 10) + ReVerifyStageLine("a"));
  Lint(BuildReVerifyCmd("a", "n", "v", "", 10) + ReVerifyStageLine("a"));
  // odd holds a single quote, a command substitution, backticks, double quotes and a glob, so any
  // insertion not kept as one shell word would show up in bash -n or shellcheck. SC2016 is
  // excluded only where such text sits inside single quotes.
  const std::string odd = "it's $(rm -rf /) `x` \"q\" *";
  const std::string sum(64, 'a');
  Lint(BuildTemplateDownloadCmd("https://m.example/a b?x=1&y=2", "x86_64", TemplateImageFile(odd),
                                TemplateVolumeName(odd, kCreated), 10, 0, {"vg0"}),
       "SC2016");
  // Blanks, a single quote and a leading dash in group names, and blanks in arch and dev_dir, must
  // lint with no exclusion.
  Lint(BuildTemplateDownloadCmd("https://m.example", "x86 64", "a.lzo", "v", 10, 7, {"vg 0", "vg'1", "-x"}, sum,
                                "/dev dir"));
  // The node carries a semicolon and the volume a single quote; both must still be single words.
  Lint(BuildReVerifyCmd(odd, "node;1", "v'x", "lvmthin:vg0,lvmthin:vg 1", 10, "/d") + ReVerifyStageLine(odd),
       "SC2016");
  Lint(BuildReVerifyCmd(odd, "node;1", "v", "", 10) + ReVerifyStageLine(odd), "SC2016");
}

// The download script run by bash: one case per way it ends.
TEST(TemplateScripts, DownloadRuns) {
  // One sandbox and one mirror serve every case. The loop below clears the state between cases.
  Sandbox box;
  char tmpl[] = "/tmp/tplmirror.XXXXXX";
  std::string root = mkdtemp(tmpl);
  const std::string image = testing::PatternImage(12);
  // 12 << 20 is 12582912 bytes, matching the size_mib of 12 used below. The all-zero image
  // therefore passes the size checks and fails only the zeros check.
  const std::string zeros(12 << 20, '\0');
  fs::create_directories(root + "/x86_64");
  fs::create_directories(root + "/broken/x86_64");
  ASSERT_TRUE(testing::WriteLzo(root + "/x86_64/Debian-12.lzo", image));
  ASSERT_TRUE(testing::WriteLzo(root + "/broken/x86_64/Debian-12.lzo", image));
  ASSERT_TRUE(testing::WriteLzo(root + "/x86_64/Zeros.lzo", zeros));
  // This file is not lzop data, so lzop -d fails while curl exits 0. The corrupt-image case
  // depends on that.
  ASSERT_TRUE(base::WriteFileAtomic(root + "/x86_64/Corrupt.lzo", "this is not lzop data\n", 0644));
  // The digest is taken over the compressed file, the same bytes tee feeds sha256sum. The script
  // lowercases the expected value, so the hex case of sum does not matter.
  const std::string sum = base::HexEncode(crypto::Sha256(*base::ReadFile(root + "/x86_64/Debian-12.lzo")));
  testing::Mirror mirror(root);
  ASSERT_TRUE(mirror.Start());
  const std::string dev0 = box.Dev() + "/vg0/" + kVolume, dev1 = box.Dev() + "/vg1/" + kVolume;
  const std::string create0 = std::string("lvremove -f vg0/") + kVolume + "\nlvcreate -n " + kVolume +
                              " -V 12M --thinpool vg0/thin_vg0\n";

  struct Case {
    std::string name;
    std::string base_suffix = "", image = "Debian-12.lzo";
    std::vector<std::string> groups = {"vg0"};
    std::string sha256 = "";
    std::string lv_size = "";  // the size the stand-in volume reports
    int status = 0;
    std::vector<std::string> lines;  // each must be in the output
    std::optional<std::string> calls = std::nullopt;
    std::string dev0 = "", dev1 = "<none>";
  };
  const std::string verified = "VERIFIED: LV " + dev0 + " ok (size=12582912, no fs sig)";
  // The expectations follow the scripts' order of exits. "not on the mirror" logs no call, because
  // the HEAD check ends the run first. "checksum mismatch" logs a second lvremove and leaves vg0
  // without a device. In "less than half", 1048576 is below 6291456. In "zero size", the zero
  // check fires before the half check.
  std::vector<Case> cases = {
      {.name = "one group", .lines = {verified, " Complete"}, .calls = create0, .dev0 = image},
      {.name = "two groups, checksum and rate limit",
       .groups = {"vg0", "vg1"},
       .sha256 = sum,
       .lines = {verified, "VERIFIED: LV " + dev1 + " copy ok (12582912 bytes)", " Complete"},
       .calls = create0 + "lvremove -f vg1/" + kVolume + "\nlvcreate -n " + kVolume + " -V 12M --thinpool vg1/thin_vg1\n",
       .dev0 = image,
       .dev1 = image},
      {.name = "not on the mirror", .image = "Missing.lzo", .status = 1,
       .lines = {"Template file not found on mirror"}, .calls = "", .dev0 = "<none>"},
      {.name = "no such group", .groups = {"vg9"}, .status = 1,
       .lines = {std::string("Failed to create vg9/") + kVolume}, .dev0 = "<none>"},
      // lzop fails while curl succeeds: only every stage's status shows it.
      {.name = "corrupt image", .image = "Corrupt.lzo", .status = 1,
       .lines = {"Failed to write template (curl/lzop/pv/dd exited 0 "}},
      // The header request passes, the download answers 500: curl -f fails.
      {.name = "HTTP error", .base_suffix = "/broken", .status = 1,
       .lines = {"Failed to write template (curl/lzop/pv/dd exited 22 "}},
      {.name = "checksum mismatch", .sha256 = std::string(64, 'f'), .status = 1,
       .lines = {"VERIFICATION FAILED: image checksum " + sum + " does not match " + std::string(64, 'f')},
       .calls = create0 + "lvremove -f vg0/" + kVolume + "\n", .dev0 = "<none>"},
      {.name = "all zeros", .image = "Zeros.lzo", .status = 1,
       .lines = {"VERIFICATION FAILED: LV " + dev0 + " first 10MB are all zeros (corrupt download)"}},
      {.name = "less than half", .lv_size = "1048576", .status = 1,
       .lines = {"VERIFICATION FAILED: LV size 1048576 is less than half expected 12582912"}},
      {.name = "zero size", .lv_size = "0", .status = 1,
       .lines = {"VERIFICATION FAILED: LV " + dev0 + " has zero size"}},
  };
  // Each case starts from an empty call log and no size override. Both groups lose the device file
  // and its .size sibling, so no case sees what an earlier one wrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(box.State() + "/lvm.calls");
    fs::remove(box.State() + "/lv-size");
    for (const char* vg : {"vg0", "vg1"}) {
      fs::remove(box.Dev() + "/" + vg + "/" + kVolume);
      fs::remove(box.Dev() + "/" + vg + "/" + kVolume + ".size");
    }
    // The override file is written only when a case sets lv_size.
    if (!c.lv_size.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(box.State() + "/lv-size", c.lv_size, 0644));
    }
    // A rate limit of 1000 puts pv's --rate-limit into every pipe; at that limit the 12 MiB
    // transfer is not slowed. Passing box.Dev() as dev_dir makes dd's of= and verify_lv point into
    // the sandbox.
    auto run = box.Bash(BuildTemplateDownloadCmd(mirror.Base() + c.base_suffix, "x86_64", c.image, kVolume, 12, 1000,
                                                 c.groups, c.sha256, box.Dev()));
    EXPECT_EQ(run.status, c.status) << run.out;
    // A line ending in a blank is a prefix, since the list of stage statuses follows it. Any other
    // line must appear whole, so a newline is appended before matching.
    for (const auto& line : c.lines) EXPECT_THAT(run.out, HasSubstr(line + (line.back() == ' ' ? "" : "\n")));
    if (c.status == 0) {
      // On success, " Complete" must be the very last output.
      EXPECT_TRUE(run.out.ends_with(" Complete\n")) << run.out;
    }
    if (c.calls) {
      EXPECT_EQ(box.Calls(), *c.calls);
    }
    if (!c.dev0.empty()) {
      EXPECT_TRUE(box.Device("vg0") == c.dev0) << "vg0 device differs";
    }
    // vg1 is always compared, so a copy made where none was expected fails the case.
    EXPECT_TRUE(box.Device("vg1") == c.dev1) << "vg1 device differs";
  }
  // The mirror stops before its root is deleted.
  mirror.Stop();
  fs::remove_all(root);
}

TEST(TemplateScripts, ReVerifyRuns) {
  Sandbox box;
  const std::string image = testing::PatternImage(12);
  const std::string dev0 = box.Dev() + "/vg0/" + kVolume, dev1 = box.Dev() + "/vg1/" + kVolume;
  // The data is written as the volume, and its length as text into the .size file beside it.
  auto place = [&](const std::string& dev, const std::string& data) {
    ASSERT_TRUE(base::WriteFileAtomic(dev, data, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(dev + ".size", std::to_string(data.size()), 0644));
  };
  const std::string both = "lvmthin:vg0,lvmthin:vg1";

  // No thin group: said, and a success.
  auto r = box.Bash(BuildReVerifyCmd("Debian 12", "node1", kVolume, "lvm:vg0", 12) + ReVerifyStageLine("Debian 12"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "ReVerify Debian 12: no lvmthin VGs on node1 (skipping LV probe)\n Complete\n\n\x1b[94mTavrinx\x1b[0m> "
            "ReVerify Debian 12\n");

  // Nowhere.
  r = box.Bash(BuildReVerifyCmd("Debian 12", "node1", kVolume, both, 12, box.Dev()));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("VERIFICATION FAILED: none of " + dev0 + " " + dev1 + " exist on "));

  // Only in the second group: that one is checked.
  place(dev1, image);
  r = box.Bash(BuildReVerifyCmd("Debian 12", "node1", kVolume, both, 12, box.Dev()));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "VERIFIED: LV " + dev1 + " ok (size=12582912, no fs sig)\n Complete\n");

  // The first group wins; its zeros fail the check whatever the second holds.
  place(dev0, std::string(12 << 20, '\0'));
  r = box.Bash(BuildReVerifyCmd("Debian 12", "node1", kVolume, both, 12, box.Dev()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "VERIFICATION FAILED: LV " + dev0 + " first 10MB are all zeros (corrupt)\n");

  // Names reach the shell as plain words.
  const std::string odd = "x'$(touch pwned1)`touch pwned2`";
  // The stage text gets a trailing \c, which printf's %s prints literally rather than treating as
  // an escape. The node carries a semicolon followed by a command.
  r = box.Bash(BuildReVerifyCmd(odd, "n;touch pwned3", kVolume, "", 12) + ReVerifyStageLine(odd + "\\c"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReVerify " + odd + ": no lvmthin VGs on n;touch pwned3 (skipping LV probe)\n Complete\n\n\x1b[94mTavrinx\x1b[0m> ReVerify " + odd + "\\c\n");
  // The script ran from the state folder, so any executed touch would have left its file there.
  for (const char* f : {"pwned1", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(box.State() + "/" + f)) << f;
}

}  // namespace
}  // namespace tasks
