/*
 * Runs each build as a chain of child processes started with posix_spawnp and reaped with waitpid.
 * Spawn sets up a child's standard streams and directory, Wait turns its exit into a Status, and
 * Run and Output combine the two. Build checks the request and dispatches on the template's type
 * to one of four builders, each working under work_dir_. A failed step comes back as a BuildResult
 * with Success false and a message, while a base error means the request was refused or a folder
 * could not be made. The Dockerfile builder joins two children with a pipe, feeding the saved
 * image straight into the import.
 */
#include "panel/services/container/appbuild/appbuild.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "panel/db/db.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

// Children inherit the panel's environment, including the search path posix_spawnp uses.
extern char** environ;

namespace appbuild {
namespace fs = std::filesystem;
using container::models::kTemplateDockerfile;
using container::models::kTemplateGit;
using container::models::kTemplateStatic;
using container::models::kTemplateUpload;

namespace {

// Where a child's standard streams go; -1 keeps the panel's own.
struct Streams {
  // Each is a descriptor in the panel, duplicated onto the child's stream 0, 1 or 2.
  int in = -1, out = -1, err = -1;
};

// Starts argv[0] from the search path in dir (empty: the panel's own).
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& dir, Streams s) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Without a given input the child reads /dev/null, so no tool can block on the panel's own
  // standard input; output and errors are inherited when not given.
  if (s.in >= 0)
    posix_spawn_file_actions_adddup2(&fa, s.in, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (s.out >= 0) posix_spawn_file_actions_adddup2(&fa, s.out, 1);
  if (s.err >= 0) posix_spawn_file_actions_adddup2(&fa, s.err, 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno, hence strerror(rc); the file
  // actions are destroyed on both paths.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Fail("exec: \"{}\": {}", argv[0], std::strerror(rc));
  return pid;
}

// How the child ended, as a failure text; none when it exited with 0.
base::Status Wait(pid_t pid) {
  int st = 0;
  // Retries when a signal interrupts the wait, so an EINTR is not taken for a failed child.
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return base::Fail("wait: {}", std::strerror(errno));
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return base::Ok();
    return base::Fail("exit status {}", WEXITSTATUS(st));
  }
  // strsignal names the signal that ended the child.
  if (WIFSIGNALED(st)) return base::Fail("signal: {}", strsignal(WTERMSIG(st)));
  return base::Fail("ended abnormally");
}

base::Status Run(const std::vector<std::string>& argv, const std::string& dir = "") {
  auto pid = Spawn(argv, dir, {});
  if (!pid) return base::Fail(pid.error());
  return Wait(*pid);
}

// The child's standard output; its errors stay in the panel's log.
base::Result<std::string> Output(const std::vector<std::string>& argv) {
  int fd[2];
  // Both ends are close-on-exec, so the child keeps only the write end that dup2 places on its
  // stream 1. The panel closes its own write end right after the spawn, so the read below sees end
  // of file once the child exits.
  if (::pipe2(fd, O_CLOEXEC) != 0) return base::Fail("pipe: {}", std::strerror(errno));
  auto pid = Spawn(argv, "", {.out = fd[1]});
  ::close(fd[1]);
  if (!pid) {
    ::close(fd[0]);
    return base::Fail(pid.error());
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd[0], buf, sizeof buf);
    // Retries only when interrupted; any other read error ends the loop like end of file, and Wait
    // then decides the result.
    if (n > 0)
      out.append(buf, size_t(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  ::close(fd[0]);
  if (auto st = Wait(*pid); !st) return base::Fail(st.error());
  return out;
}

base::Status MakeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail("mkdir {}: {}", dir.string(), ec.message());
  // A failure to set the mode is ignored; only the creation decides the result.
  fs::permissions(dir, fs::perms(0755), ec);
  return base::Ok();
}

BuildResult Result(bool success, std::string message) {
  BuildResult r;
  r.Success = success;
  r.Message = std::move(message);
  return r;
}
BuildResult Failed(std::string message) { return Result(false, std::move(message)); }

base::Result<BuildResult> RunBuildCommand(const BuildRequest& req, const fs::path& dir) {
  const std::string& cmd = req.Template->BuildCommand;
  // No command is a success with an empty message.
  if (cmd.empty()) return Result(true, "");
  base::Logf("[build] Running build command: {}", cmd);
  // The command is the template's own shell text, written by an administrator.
  if (auto st = Run({"bash", "-c", cmd}, dir.string()); !st)
    return Failed(fmt::format("build command failed: {}", st.error().message()));
  return Result(true, "");
}

}  // namespace

std::string ImageTag(const std::string& incus_name, const std::string& app_name) {
  return fmt::format("tavrinx-paas/{}-{}:latest", incus_name, app_name);
}

base::Result<BuildResult> Builder::Build(const BuildRequest& req) const {
  if (!req.Template) return base::Fail("app {} has no template to build it", req.App.Name);
  // Both names become path components and parts of an image tag.
  if (!container::models::ValidAppName(req.App.Name)) return base::Fail("invalid app name: {}", db::Quote(req.App.Name));
  if (!container::models::ValidAppName(req.IncusName))
    return base::Fail("invalid container name: {}", db::Quote(req.IncusName));
  const std::string& type = req.Template->Type;
  // Types are compared exactly, so "Git" is an unknown type.
  if (type == kTemplateGit) return FromGit(req);
  if (type == kTemplateUpload) return FromUpload(req);
  if (type == kTemplateDockerfile) return FromDockerfile(req);
  if (type == kTemplateStatic) return Static(req);
  return base::Fail("unknown template type: {}", type);
}

base::Result<BuildResult> Builder::FromGit(const BuildRequest& req) const {
  fs::path build = fs::path(work_dir_) / "build";
  if (auto st = MakeDir(build); !st) return base::Fail(st.error().Wrap("create build dir"));
  const auto& src = req.Source;
  // A ref is handed on to fetch as an argument of its own: one that looks
  // like an option would be read as one.
  if (src.GitRef.starts_with("-")) return Failed(fmt::format("invalid git ref: {}", src.GitRef));
  std::string repo = (build / "repo").string();
  std::error_code ec;
  // When the existence check itself fails, ec is set and the pull branch runs.
  if (!fs::exists(repo, ec) && !ec) {
    base::Logf("[build] Cloning {} (branch {}) into {}", src.GitURL, src.GitRef, repo);
    // The "--" ends the options, so the URL and the target path are always taken as operands.
    if (auto st = Run({"git", "clone", "--depth=1", "-b", src.GitRef, "--", src.GitURL, repo}); !st)
      return Failed(fmt::format("git clone failed: {}", st.error().message()));
  } else {
    base::Logf("[build] Repo already exists at {}, doing git pull", repo);
    if (auto st = Run({"git", "-C", repo, "pull", "--", "origin", src.GitRef}); !st)
      return Failed(fmt::format("git pull failed: {}", st.error().message()));
  }
  auto head = Output({"git", "-C", repo, "rev-parse", "HEAD"});
  // A failed rev-parse leaves the commit empty instead of failing the build.
  std::string commit = head ? base::Trim(*head) : "";
  auto built = RunBuildCommand(req, repo);
  // A refused or failed build command is passed on unchanged, without the commit.
  if (!built || !built->Success) return built;
  auto done = Result(true, fmt::format("Built from git @ {}", commit));
  done.CommitSHA = commit;
  return done;
}

base::Result<BuildResult> Builder::FromUpload(const BuildRequest& req) const {
  fs::path build = fs::path(work_dir_) / "build";
  if (auto st = MakeDir(build); !st) return base::Fail(st.error().Wrap("create build dir"));
  const std::string& artifact = req.Source.ArtifactPath;
  if (artifact.empty()) return Failed("no artifact path provided");
  base::Logf("[build] Extracting tarball: {}", artifact);
  // The panel runs as root: an archive's owners would otherwise be taken as they are.
  if (auto st = Run({"tar", "--no-same-owner", "-xzf", artifact, "-C", build.string()}); !st)
    return Failed(fmt::format("tar extraction failed: {}", st.error().message()));
  auto built = RunBuildCommand(req, build);
  if (!built || !built->Success) return built;
  return Result(true, "Extracted from tarball");
}

base::Result<BuildResult> Builder::FromDockerfile(const BuildRequest& req) const {
  fs::path dir = fs::path(work_dir_) / "dockerbuild";
  if (auto st = MakeDir(dir); !st) return base::Fail(st.error().Wrap("create dockerbuild dir"));
  fs::path dockerfile = dir / "Dockerfile";
  std::error_code ec;
  // The Dockerfile must already be in place; nothing is written into this folder here.
  if (!fs::exists(dockerfile, ec)) return Failed(fmt::format("Dockerfile not found in {}", dir.string()));
  std::string tag = ImageTag(req.IncusName, req.App.Name);

  base::Logf("[build] Building Docker image: {}", tag);
  if (auto st = Run({"docker", "buildx", "build", "--platform", "linux/amd64", "--tag", tag, "--push=false",
                     "--progress", "plain", "-f", dockerfile.string(), "."},
                    dir.string());
      !st)
    return Failed(fmt::format("docker build failed: {}", st.error().message()));

  base::Logf("[build] Importing image into Incus: {}", tag);
  int fd[2];
  if (::pipe2(fd, O_CLOEXEC) != 0) return Failed(fmt::format("docker save setup: pipe: {}", std::strerror(errno)));
  // If /dev/null cannot be opened, devnull is -1 and the save keeps the panel's error stream.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The save writes into fd[1] and the import reads fd[0]. The panel closes its write end at once,
  // so the import sees end of file when the save exits.
  auto save = Spawn({"docker", "save", tag}, "", {.out = fd[1], .err = devnull});
  ::close(fd[1]);
  if (devnull >= 0) ::close(devnull);
  if (!save) {
    ::close(fd[0]);
    return Failed(fmt::format("docker save setup: {}", save.error().message()));
  }
  auto import = Spawn({"incus", "image", "import", "--alias", tag, "/dev/stdin"}, "", {.in = fd[0]});
  // Only the two children hold the pipe now: when the import ends early the
  // saver's next write fails instead of waiting for a reader for ever.
  ::close(fd[0]);
  // An import that could not start counts as a failed import.
  base::Status imported = import ? Wait(*import) : base::Fail(import.error());
  // The save is stopped only when the import failed; it is always waited for to reap it, but its
  // status never decides the result.
  if (!imported) ::kill(*save, SIGTERM);
  (void)Wait(*save);
  if (!imported) return Failed(fmt::format("incus image import failed: {}", imported.error().message()));
  auto done = Result(true, fmt::format("Built and imported image: {}", tag));
  done.ImageName = tag;
  return done;
}

base::Result<BuildResult> Builder::Static(const BuildRequest& req) const {
  fs::path build = fs::path(work_dir_) / "build";
  if (auto st = MakeDir(build); !st) return base::Fail(st.error().Wrap("create build dir"));
  const std::string& artifact = req.Source.ArtifactPath;
  // An empty artifact path skips the copy and still reports success.
  if (!artifact.empty()) {
    base::Logf("[build] Copying static artifact from {}", artifact);
    if (auto st = Run({"cp", "-r", "--", artifact, (build / "app").string()}); !st)
      return Failed(fmt::format("copy artifact failed: {}", st.error().message()));
  }
  return Result(true, "Static build ready");
}

}  // namespace appbuild
