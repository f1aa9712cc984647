// The application builder: turns an app's source into a build on the panel
// host, in the app's working directory. Every tool (git, tar, cp, bash,
// docker, incus) runs as a child process of the panel, found through the
// search path, with its output in the panel's own log; nothing runs on a
// node. A build blocks its caller until its processes end.
//
// Kinds, chosen by the template's type:
//   git         clone (depth 1, the source's branch) into build/repo, or pull
//               into the clone left by an earlier build; then the build command
//   upload      the source's .tar.gz unpacked into build/ (owners not kept);
//               then the build command
//   dockerfile  dockerbuild/Dockerfile built by the container engine and
//               imported into the panel host's container manager
//   static      the source's artifact copied to build/app
#pragma once

#include <optional>
#include <string>

#include "panel/services/container/models/app.h"
#include "pkg/base/error.h"

namespace appbuild {

struct BuildRequest {
  std::string IncusName;  // the container's name in the container manager
  container::models::App App;
  container::models::AppSource Source;
  std::optional<container::models::Template> Template;  // none: the app cannot be built
};

// Success false: a step failed, the reason in Message. What a failed build
// made stays in the working directory; the next build starts from it.
struct BuildResult {
  bool Success = false;
  std::string Message;
  std::string ImageName;  // the imported image's alias (dockerfile)
  std::string CommitSHA;  // the clone's head (git)
};

class Builder {
 public:
  explicit Builder(std::string work_dir) : work_dir_(std::move(work_dir)) {}
  // An error means nothing was attempted: no template, a kind outside the
  // four, a name that cannot stand in a path or image tag, or a folder that
  // cannot be made.
  base::Result<BuildResult> Build(const BuildRequest& req) const;

 private:
  base::Result<BuildResult> FromGit(const BuildRequest& req) const;
  base::Result<BuildResult> FromUpload(const BuildRequest& req) const;
  base::Result<BuildResult> FromDockerfile(const BuildRequest& req) const;
  base::Result<BuildResult> Static(const BuildRequest& req) const;

  std::string work_dir_;
};

// The image tag of a Dockerfile build: "tavrinx-paas/<incus name>-<app>:latest".
std::string ImageTag(const std::string& incus_name, const std::string& app_name);

}  // namespace appbuild
