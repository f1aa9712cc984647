/*
 * Runs one update pass and the program's command-line entry. Without -resume, Main calls RunOnce,
 * which reads the update URL and channel, fetches and validates the manifest, and stops early when
 * updates are off, the release is not newer, or an alpha release would reach a stable or beta
 * channel. Otherwise RunOnce downloads the archive for kArch into a fresh private work folder,
 * checks its outer checksum, extracts it and checks each file. It then either hands over to a
 * replaced updater or installs from the tree. With -resume, Main installs from an
 * already-extracted tree and then removes it and its work folder.
 */
#include "updater/update.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/strings.h"
#include "updater/fsutil.h"
#include "updater/http.h"
#include "updater/install.h"
#include "updater/log.h"
#include "updater/manifest.h"
#include "updater/release.h"
#include "updater/semver.h"

namespace updater {
namespace {

constexpr const char* kResumeUsage =
    "Resume install from already-extracted directory (internal use, set after self-update exec)";

// Printed for -h or -help, which exit 0, and for flag errors, which exit 2.
void Usage() {
  std::fprintf(stderr,
               "Usage of tavrinx-updater:\n"
               "  -resume string\n"
               "    \t%s\n",
               kResumeUsage);
}

// The version as it may stand in a file name: one path element.
std::string PathPart(std::string_view version) { return base::ReplaceAll(Cut(version, 40), "/", "_"); }

// Streams the body into a newly created file at dest; the descriptor is closed in every case, and
// a close error is reported only when the download succeeded, so it never hides a transfer error.
base::Status Download(const Settings& s, const std::string& url, const std::string& dest) {
  auto fd = CreateFreshFile(dest);
  if (!fd) return base::Fail(fd.error());
  auto r = HttpGetToFd(url, {s.download_limit, s.ca_bundle}, *fd);
  if (close(*fd) != 0 && r) return base::Fail(ErrnoError("close", dest, errno));
  return r;
}

}  // namespace

// Removes leftovers in tmp_dir, both work folders and extract trees, once their modification time
// lies more than stale_after_seconds behind the clock (86400 by default, one day).
void CleanStaleTemp(const Settings& s) {
  int64_t now = s.clock();
  // tavrinx-update-* holds the work folders (and the archives of older
  // updaters, which kept them and their trees directly in tmp_dir).
  for (const std::string& pattern : {s.tmp_dir + "/tavrinx-update-*", s.tmp_dir + "/tavrinx-extract-*"}) {
    glob_t g{};
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        struct stat st;
        // lstat does not follow symbolic links, so a link is judged by its own owner and age.
        if (lstat(g.gl_pathv[i], &st) != 0) continue;
        // Only our own leftovers: a name anyone could have made in /tmp is
        // not followed into someone else's tree.
        if (st.st_uid != geteuid()) continue;
        // Example: with now at 100000 and an mtime of 10000, the age of 90000 exceeds 86400 and
        // the entry is removed; a failed removal is ignored.
        if (now - st.st_mtime > s.stale_after_seconds) (void)RemoveTree(g.gl_pathv[i]);
      }
    }
    globfree(&g);
  }
}

// Each early skip returns success; each failure comes back wrapped with the stage it came from,
// such as "manifest fetch" or "download".
base::Status RunOnce(const Settings& s) {
  std::string base_url = ReadUpdateURL(s.config_path);
  if (base_url.empty()) {
    Step("skip", {"reason", "no_update_url_in_config"});
    Logf("Auto-updates disabled (update_url not set in config)");
    return base::Ok();
  }
  std::string channel = ReadUpdateChannel(s.config_path);
  std::string url = BuildManifestURL(base_url, channel);
  Step("fetch_manifest", {"url", url, "channel", channel});
  Logf("Release channel: {}", channel);

  auto body = HttpGet(url, {s.manifest_limit, s.ca_bundle});
  if (!body) return base::Fail(body.error().Wrap("manifest fetch"));
  auto m = DecodeManifest(*body);
  if (!m) return base::Fail(m.error().Wrap("parse").Wrap("manifest fetch"));

  std::string installed = ReadCurrentMoxelVersion(s.version_path);
  if (auto v = ValidateManifest(*m, s.own_version, installed); !v)
    return base::Fail(v.error().Wrap("manifest validation"));
  Step("manifest_ok", {"version", m->version, "min_updater", m->min_updater_version, "min_moxel", m->min_moxel_version});
  Step("current", {"moxel", Cut(installed, 12), "updater", Cut(s.own_version, 12)});

  auto cmp = SemverCompare(m->version, installed);
  if (!cmp) return base::Fail(cmp.error().Wrap("version compare"));
  // Equal or older manifests are skipped; an installed "dev" compares below any manifest version
  // and is never skipped here, while an installed text that does not parse fails the pass.
  if (*cmp <= 0) {
    Step("skip", {"reason", "not_newer", "manifest", m->version, "current", installed});
    Logf("Already up to date (manifest {} <= running {})", Cut(m->version, 12), Cut(installed, 12));
    return base::Ok();
  }
  // Checked only after the version test, so an alpha release on a stable or beta channel is
  // skipped without error.
  if (m->channel == "alpha" && (channel == "stable" || channel == "beta")) {
    Step("skip", {"reason", "channel_downgrade_blocked", "manifest_channel", m->channel, "running_channel", channel});
    return base::Ok();
  }
  auto art = m->artifacts.find(kArch);
  if (art == m->artifacts.end()) return base::Fail("no artifact for arch {} in manifest", Quote(kArch));
  auto files = m->files.find(kArch);
  if (files == m->files.end()) return base::Fail("no per-file manifest for arch {}", Quote(kArch));

  std::string os_id = DetectOSID(s);
  std::vector<std::string> commands;
  // Commands for this OS id are optional; with no entry the list stays empty.
  if (auto it = m->system_update.find(os_id); it != m->system_update.end()) commands = it->second;
  Step("system_update", {"os_id", os_id, "commands", std::to_string(commands.size())});

  CleanStaleTemp(s);
  // Everything of this run lives in one folder that only root can enter and
  // whose name nobody knows beforehand.
  auto work = MakePrivateWorkDir(s.tmp_dir, kWorkDirPrefix);
  if (!work) return base::Fail(work.error().Wrap("work folder"));
  // Example: version "1.2.0" gives <work>/tavrinx-update-1.2.0.tar.gz and
  // <work>/tavrinx-extract-1.2.0.
  std::string archive = fmt::format("{}/tavrinx-update-{}.tar.gz", *work, PathPart(m->version));
  std::string dir = fmt::format("{}/tavrinx-extract-{}", *work, PathPart(m->version));
  // Failures up to the self-replacement step remove the whole work folder before returning.
  auto fail = [&](const base::Error& e) {
    (void)RemoveTree(*work);
    return base::Fail(e);
  };

  Step("download", {"url", art->second.tarball_url, "dest", archive});
  if (auto r = Download(s, art->second.tarball_url, archive); !r) return fail(r.error().Wrap("download"));

  Step("verify_outer_sha256", {"expected", art->second.sha256});
  if (auto r = VerifyChecksum(archive, art->second.sha256); !r) return fail(r.error().Wrap("outer sha256"));

  Step("extract", {"src", archive, "dest", dir});
  auto extracted = MakeFreshDir(dir);
  // Extraction runs only if the fresh folder was made; the archive is deleted either way, before
  // the result is checked.
  if (extracted) extracted = ExtractTar(archive, dir);
  unlink(archive.c_str());
  if (!extracted) return fail(extracted.error().Wrap("extract"));

  Step("verify_per_file", {"expected_count", std::to_string(files->second.size())});
  if (auto r = VerifyExtractedFiles(dir, files->second); !r) return fail(r.error().Wrap("per-file verification"));

  auto replaced = SelfReplaceIfChanged(s, dir, commands);
  if (!replaced) return fail(replaced.error());
  // When the updater was replaced, success is returned at once and the work folder with its tree
  // is left in place for the -resume path in Main.
  if (*replaced) return base::Ok();

  // Install errors are returned as they are, without the fail helper.
  if (auto r = InstallFromDir(s, dir, commands); !r) {
    Step("error", {"where", "install", "msg", r.error().message()});
    return r;
  }
  Step("complete", {"from", Cut(installed, 12), "to", Cut(m->version, 12)});
  Logf("Successfully updated {} -> {}", Cut(installed, 12), Cut(m->version, 12));
  (void)RemoveTree(*work);
  return base::Ok();
}

// Accepts -name, --name, -name=value and -name value; only resume and h/help are defined, and an
// unknown flag or a trailing -resume without a value prints usage and returns 2.
int Main(const std::vector<std::string>& args, const Settings& s) {
  std::string resume;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (!a.starts_with('-') || a == "-") break;  // the first non-option ends the options
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    // name stops at '=', so "-resume=/x" yields name "resume" and value "/x".
    std::string_view name = a.substr(0, a.find('='));
    if (name == "h" || name == "help") {
      Usage();
      return 0;
    }
    if (name != "resume") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", int(name.size()), name.data());
      Usage();
      return 2;
    }
    if (a.find('=') != std::string_view::npos) {
      resume = std::string(a.substr(a.find('=') + 1));
    } else if (i + 1 < args.size()) {
      resume = args[++i];
    } else {
      std::fprintf(stderr, "flag needs an argument: -resume\n");
      Usage();
      return 2;
    }
  }

  // An empty value, as from "-resume=", leaves resume empty, so the normal pass runs instead.
  if (!resume.empty()) {
    Step("resume", {"dir", resume});
    // Resume runs with no system-update commands.
    if (auto r = InstallFromDir(s, resume, {}); !r) {
      Step("error", {"where", "resume", "msg", r.error().message()});
      Logf("Resume failed: {}", r.error().message());
      return 1;
    }
    Step("complete", {"mode", "resume"});
    (void)RemoveTree(resume);
    // The staged program sits beside the tree in the run's work folder; an
    // older updater that handed over staged it at the fixed path instead.
    std::string parent = DirName(CleanPath(resume));
    // Example: for resume /tmp/tavrinx-update-Ab12/tavrinx-extract-1.2.0 the parent is
    // tavrinx-update-Ab12, so that whole folder goes; otherwise only the fixed path
    // /tmp/tavrinx-updater-new is unlinked.
    if (BaseName(parent).starts_with(kWorkDirPrefix))
      (void)RemoveTree(parent);
    else
      unlink(s.StagedUpdaterPath().c_str());
    return 0;
  }
  // Exit codes: 0 on success or skip, 1 on a failed pass or resume, 2 on bad flags.
  if (auto r = RunOnce(s); !r) {
    Step("error", {"where", "main", "msg", r.error().message()});
    Logf("Update check failed: {}", r.error().message());
    return 1;
  }
  return 0;
}

}  // namespace updater
