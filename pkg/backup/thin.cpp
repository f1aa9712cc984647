/*
 * Queries a volume's thin pool through outside programs and turns their text into numbers, device
 * paths and chunk ranges. RunProgram starts a program with its input from /dev/null and collects
 * its output through a pipe; a non-zero exit or a signal becomes an error. SnapshotManager sends
 * every command through its replaceable run member. GetBlockChanges holds the pool's lock,
 * reserves the pool's metadata snapshot, runs thin_delta against the metadata device, parses the
 * XML report with ParseThinDelta, and releases the reservation before returning.
 * ValidateThinDeltaRanges then checks the parsed ranges against the volume's size.
 */
#include "pkg/backup/thin.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <pugixml.hpp>

#include "pkg/backup/lock.h"
#include "pkg/backup/stream.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

// Passed to posix_spawnp so each child gets this process's environment.
extern char** environ;

namespace backup {
namespace {

// Succeeds only when the whole text is digits that fit in 64 bits. Leading spaces, a trailing unit
// or newline, and overflow all fail, so callers trim first: "  65536B\n" must become "65536".
base::Result<uint64_t> ParseUnsigned(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return base::Fail("parsing {:?}: invalid unsigned number", s);
  return v;
}

// An absent attribute reads as empty text and so fails. The error names the attribute and element,
// e.g. "begin of same: parsing ...".
base::Result<uint64_t> AttrU64(const pugi::xml_node& n, const char* name) {
  auto r = ParseUnsigned(n.attribute(name).value());
  if (!r) return base::Fail("{} of {}: {}", name, n.name(), r.error().message());
  return r;
}

}  // namespace

// Results are grouped by list, not by position in the report, and Type is overwritten with the
// list's name. Report ranges same 0+1, different 1+2, same 3+4 come back as same 0+1, same 3+4,
// different 1+2.
std::vector<Range> ThinDiff::GetAllRanges() const {
  std::vector<Range> all;
  auto add = [&](const std::vector<Range>& list, const char* type) {
    for (const auto& r : list) all.push_back({r.Begin, r.Length, type});
  };
  add(SameRanges, "same");
  add(DiffRanges, "different");
  add(RightOnlyRanges, "right_only");
  add(LeftOnlyRanges, "left_only");
  return all;
}

base::Result<ThinDiff> ParseThinDelta(std::string_view output) {
  // The report starts at its root element; anything the tool said before is skipped.
  size_t start = output.find("<superblock");
  if (start == std::string_view::npos) return base::Fail("no superblock element");
  std::string_view doc_text = output.substr(start);
  // Cutting at the first closing tag drops trailing text that would make the XML parser reject the
  // buffer. Without a closing tag, the rest is handed to the parser as is.
  if (size_t end = doc_text.find("</superblock>"); end != std::string_view::npos)
    doc_text = doc_text.substr(0, end + std::strlen("</superblock>"));
  pugi::xml_document doc;
  if (auto r = doc.load_buffer(doc_text.data(), doc_text.size()); !r) return base::Fail("{}", r.description());
  // A missing diff element yields null pugixml nodes, so the result is a ThinDiff with empty names
  // and no ranges rather than an error.
  auto diff = doc.child("superblock").child("diff");
  ThinDiff d;
  d.Left = diff.attribute("left").value();
  d.Right = diff.attribute("right").value();
  for (auto n : diff.children()) {
    std::vector<Range>* list = nullptr;
    std::string_view name = n.name();
    if (name == "same") list = &d.SameRanges;
    else if (name == "different") list = &d.DiffRanges;
    else if (name == "right_only") list = &d.RightOnlyRanges;
    else if (name == "left_only") list = &d.LeftOnlyRanges;
    // Unknown elements, and text nodes (whose name is empty), are skipped.
    if (!list) continue;
    auto begin = AttrU64(n, "begin");
    // The first bad begin or length fails the whole report; ranges already collected are
    // discarded.
    if (!begin) return std::unexpected(begin.error());
    auto length = AttrU64(n, "length");
    if (!length) return std::unexpected(length.error());
    list->push_back({*begin, *length, n.attribute("type").value()});
  }
  return d;
}

// Lists are checked in the order same, different, right_only, left_only, and the first bad range
// ends the check. With max 100, begin 90 and length 10 ends at 100 and passes, while length 11
// ends at 101 and fails.
base::Status ValidateThinDeltaRanges(const ThinDiff& diff, uint64_t max) {
  std::pair<const char*, const std::vector<Range>*> lists[] = {{"same", &diff.SameRanges},
                                                                {"different", &diff.DiffRanges},
                                                                {"right_only", &diff.RightOnlyRanges},
                                                                {"left_only", &diff.LeftOnlyRanges}};
  for (const auto& [name, list] : lists) {
    for (size_t i = 0; i < list->size(); ++i) {
      const Range& r = (*list)[i];
      // Zero-length ranges skip the bounds checks entirely.
      if (r.Length == 0) {
        base::Logf("Warning: thin_delta returned zero-length {} range at index {} (begin={})", name, i, r.Begin);
        continue;
      }
      // Tested before the addition so begin + length cannot wrap around. For example, begin =
      // 2^64-1 with length 1 is reported as overflow, not as end 0.
      if (r.Begin > std::numeric_limits<uint64_t>::max() - r.Length)
        return base::Fail("thin_delta {} range {} overflows: begin={} + length={} exceeds uint64 max", name, i,
                          r.Begin, r.Length);
      if (r.Begin + r.Length > max)
        return base::Fail("thin_delta {} range {} exceeds LV size: end block {} > max blocks {}", name, i,
                          r.Begin + r.Length, max);
    }
  }
  return base::Ok();
}

// "my-vg" becomes "my--vg", so the single hyphen that joins group and volume names stays
// unambiguous.
std::string DeviceMapperName(std::string_view name) { return base::ReplaceAll(name, "-", "--"); }

ProgramOutput RunProgram(const std::vector<std::string>& argv, bool combined) {
  ProgramOutput res;
  int fd[2];
  // O_CLOEXEC keeps both pipe ends out of the child's exec. The copies that dup2 makes onto
  // descriptors 1 and 2 do not carry the flag, so the child's output descriptors are the only
  // write ends that survive.
  if (::pipe2(fd, O_CLOEXEC) != 0) {
    res.status = base::Fail("pipe: {}", std::strerror(errno));
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Stdin from /dev/null keeps a program that prompts from waiting forever.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
  // Without combined, the child's stderr stays the parent's stderr and is not captured.
  if (combined) posix_spawn_file_actions_adddup2(&fa, fd[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd[1]);
  if (rc != 0) {
    ::close(fd[0]);
    res.status = base::Fail("exec: {:?}: {}", argv[0], std::strerror(rc));
    return res;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd[0], buf, sizeof buf);
    // Reads until end of file, retrying on EINTR. Any other read error stops reading and keeps
    // what was gathered so far.
    if (n > 0) res.output.append(buf, size_t(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fd[0]);
  int st = 0;
  // Reaps the child, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A zero exit leaves status and exit_code untouched.
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    res.status = base::Fail("exit status {}", WEXITSTATUS(st));
    res.exit_code = WEXITSTATUS(st);
  }
  if (WIFSIGNALED(st)) {
    res.status = base::Fail("signal: {}", strsignal(WTERMSIG(st)));
    res.exit_code = -1;
  }
  return res;
}

void SnapshotManager::Print(std::string_view text) const {
  if (print)
    print(text);
  else
    WriteStdout(text);
}

// lvs prints the size with a "B" unit, e.g. "  65536B\n", which becomes 65536. An lvs failure is
// passed through with its own error text.
base::Result<uint64_t> SnapshotManager::GetChunkSize() const {
  auto r = run({"lvs", "-o", "chunksize", "--noheadings", "--units", "b", VG + "/" + ThinPool}, false);
  if (!r.status) return std::unexpected(r.status.error());
  std::string_view s = base::TrimView(r.output);
  if (s.ends_with('B')) s.remove_suffix(1);
  return ParseUnsigned(s);
}

base::Result<uint64_t> SnapshotManager::GetSnapshotID(const std::string& snapshot) const {
  auto r = run({"lvs", "--noheadings", "-o", "thin_id", VG + "/" + snapshot}, false);
  if (!r.status) return std::unexpected(r.status.error());
  // Empty output trims to "", which fails to parse.
  return ParseUnsigned(base::TrimView(r.output));
}

base::Result<uint64_t> SnapshotManager::GetLVSize(const std::string& vg, const std::string& lv) const {
  auto r = run({"lvs", "--reportformat=json", "--units=b", "--nosuffix", "--options=lv_size", vg + "/" + lv}, false);
  if (!r.status) return std::unexpected(r.status.error());
  boost::system::error_code ec;
  // Expects report[0].lv[0].lv_size. Any missing level, empty array or wrong type ends in "failed
  // to get lv_size".
  auto v = boost::json::parse(r.output, ec);
  if (ec) return base::Fail("{}", ec.message());
  const boost::json::value* size = nullptr;
  if (auto* o = v.if_object())
    if (auto* rep = o->if_contains("report"); rep && rep->is_array() && !rep->as_array().empty())
      if (auto* r0 = rep->as_array()[0].if_object())
        if (auto* lvs = r0->if_contains("lv"); lvs && lvs->is_array() && !lvs->as_array().empty())
          if (auto* l0 = lvs->as_array()[0].if_object()) size = l0->if_contains("lv_size");
  if (!size) return base::Fail("failed to get lv_size");
  // lvs writes the number as a JSON string, e.g. "10737418240", which is printed before being
  // parsed.
  if (!size->is_string()) return base::Fail("lv_size is not text");
  std::string text(size->as_string());
  Print(fmt::format("LV Size: {}\n", text));
  return ParseUnsigned(text);
}

std::string SnapshotManager::GetThinPoolDevice() const {
  // The name dmsetup reports wins. If the query fails or prints nothing, the path is built with
  // hyphens doubled, e.g. "/dev/mapper/my--vg-thin_my--vg-tpool".
  auto r = run({"dmsetup", "info", "-c", "--noheadings", "-o", "name", VG + "-" + ThinPool + "-tpool"}, false);
  if (r.status) {
    std::string name = base::Trim(r.output);
    if (!name.empty()) return "/dev/mapper/" + name;
  }
  return fmt::format("/dev/mapper/{}-{}-tpool", DeviceMapperName(VG), DeviceMapperName(ThinPool));
}

std::string SnapshotManager::GetMetadataDevice() const {
  return fmt::format("/dev/mapper/{}-{}_tmeta", DeviceMapperName(VG), DeviceMapperName(ThinPool));
}

base::Status SnapshotManager::ReserveMetadataSnapshot() const {
  std::string dev = GetThinPoolDevice();
  bool there = exists ? exists(dev) : std::filesystem::exists(dev);
  if (!there) return base::Fail("thin pool device does not exist: {}", dev);
  // Combined output so dmsetup's complaint appears in the error text.
  auto r = run({"dmsetup", "message", dev, "0", "reserve_metadata_snap"}, true);
  if (!r.status) return base::Fail("dmsetup reserve failed: {}, output: {}", r.status.error().message(), r.output);
  return base::Ok();
}

base::Status SnapshotManager::ReleaseMetadataSnapshot() const {
  // Unlike reserve, no existence check is made first.
  auto r = run({"dmsetup", "message", GetThinPoolDevice(), "0", "release_metadata_snap"}, true);
  if (!r.status) return base::Fail("dmsetup release failed: {}, output: {}", r.status.error().message(), r.output);
  return base::Ok();
}

base::Result<ThinDiff> SnapshotManager::GetBlockChanges(uint64_t older_id, uint64_t newer_id) const {
  // The pool has one metadata snapshot: the runs on its volumes take turns,
  // so a reservation found taken while this lock is held is no live run's.
  auto turn = LockThinPool(VG + "/" + ThinPool, lock_dir);
  // turn stays in scope until return, spanning reserve, thin_delta and release.
  if (!turn) return base::Fail("failed to reserve metadata snapshot: {}", turn.error().message());
  auto reserved = ReserveMetadataSnapshot();
  if (!reserved) {
    // A run that crashed between reserving and releasing leaves the pool's
    // metadata snapshot taken, and every later run would fail on it until
    // someone released it by hand: release it and try once more.
    if (auto rel = ReleaseMetadataSnapshot(); rel) {
      base::Logf("Warning: released a metadata snapshot left reserved: {}", reserved.error().message());
      reserved = ReserveMetadataSnapshot();
    }
  }
  if (!reserved) return base::Fail("failed to reserve metadata snapshot: {}", reserved.error().message());

  // The lambda lets every outcome after a successful reservation fall through to the release
  // below. thin_delta's warnings are captured too, and the parser skips them.
  auto result = [&]() -> base::Result<ThinDiff> {
    auto r = run({"thin_delta", "--metadata-snap", "--snap1", std::to_string(older_id), "--snap2",
                  std::to_string(newer_id), GetMetadataDevice()},
                 true);
    if (!r.status) return base::Fail("thin_delta failed: {}, output: {}", r.status.error().message(), r.output);
    auto diff = ParseThinDelta(r.output);
    if (!diff) return base::Fail("failed to parse thin_delta output: {}\nOutput was: {}", diff.error().message(), r.output);
    return diff;
  }();
  // A failed release is only logged; the thin_delta result is still returned.
  if (auto rel = ReleaseMetadataSnapshot(); !rel)
    base::Logf("Warning: failed to release metadata snapshot: {}", rel.error().message());
  return result;
}

base::Status SnapshotManager::FlushThinPool() const {
  std::string dev = GetThinPoolDevice();
  // A failed flush is only logged, sync's result is ignored, and the call always succeeds.
  if (auto r = run({"dmsetup", "message", dev, "0", "flush"}, false); !r.status)
    base::Logf("Warning: thin pool flush failed: {}", r.status.error().message());
  (void)run({"sync"}, false);
  return base::Ok();
}

}  // namespace backup
