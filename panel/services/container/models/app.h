// Applications: software that belongs to one container, comes from a source
// (a git repository, an uploaded archive, a static artifact or a Dockerfile)
// and is built on the panel host by a template's kind of build.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "panel/db/record.h"
#include "pkg/base/error.h"

namespace container::models {

// The app's run settings, the JSON object of the apps "settings" column.
struct ContainerServiceSettings {
  double CPUPercent = 0;
  std::string MemoryLimit;
  std::string RestartPolicy;
  int64_t RestartDelaySecs = 0;
  std::string HealthCheckType;
  std::string HealthCheckURL;
  int64_t HealthCheckSecs = 0;
  int64_t StartupDelaySecs = 0;
  std::map<std::string, std::string> EnvVars;
};
std::string EncodeSettings(const ContainerServiceSettings& s);
// An empty text is "{}": every setting at its zero value.
base::Result<ContainerServiceSettings> DecodeSettings(std::string_view text);

// One apps row (its "enabled" column is not part of the record). The row
// operations run on the shared database pool.
struct App {
  int64_t ID = 0;
  int64_t VMID = 0;  // the container's container_id
  std::string Name;
  std::string Runtime;
  std::string Status;
  std::string ServiceName;
  int64_t Port = 0;
  int64_t ProxyPort = 0;
  int64_t TemplateID = 0;  // 0: none
  std::string UnitContent;
  ContainerServiceSettings Settings;
  int64_t CreatedAt = 0;

  // Inserts the row (unit text and settings take the table's defaults) and
  // sets ID and CreatedAt.
  base::Status Insert();
  base::Status SaveSettingsWithTemplateAndUnit(const std::string& unit);
  base::Status SaveSettings();
  base::Status LoadSettings();
  base::Status SetStatus(const std::string& status);
  base::Status Delete();
  base::Status Reload();
  // "paas-<prefix>-<name>"; no database work.
  std::string FullName(std::string_view prefix) const;
};
base::Result<App> LoadApp(int64_t id);

// An app name is one path component of the app's working directory and a
// part of its image tag: lower-case letters, digits and inner dashes, at
// most 63. Container manager names that stand beside it pass the same rule.
bool ValidAppName(std::string_view name);

// One app_sources row.
struct AppSource {
  int64_t ID = 0;
  int64_t AppID = 0;
  std::string Type;  // a TemplateType
  std::string GitURL;
  std::string GitRef;     // the branch
  std::string CommitSHA;  // the last commit deployed
  std::string ArtifactPath;
  int64_t UploadedAt = 0;
};
constexpr auto Fields(std::type_identity<AppSource>) {
  return std::tuple{
      db::F("id", &AppSource::ID),           db::F("app_id", &AppSource::AppID),
      db::F("type", &AppSource::Type),       db::F("git_url", &AppSource::GitURL),
      db::F("git_ref", &AppSource::GitRef),  db::F("commit_sha", &AppSource::CommitSHA),
      db::F("artifact_path", &AppSource::ArtifactPath), db::F("uploaded_at", &AppSource::UploadedAt),
  };
}

// Template types, which select the kind of build.
inline constexpr std::string_view kTemplateGit = "git", kTemplateUpload = "upload",
                                  kTemplateDockerfile = "dockerfile", kTemplateStatic = "static";

// One app_templates row as the builder reads it.
struct Template {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::string Type;
  std::string GitURL;
  std::string GitBranch;
  std::string BuildCommand;  // run in the source's folder after it is in place; empty: none
  std::string StartCommand;
  int64_t InternalPort = 0;
  std::string BaseImage;
  std::map<std::string, std::string> EnvVars;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
base::Result<Template> LoadTemplate(int64_t id);

// The deploy pipeline's view of a containers row.
struct PaaSContainer {
  int64_t VMID = 0;
  std::string IncusName;
  int64_t ProxyPort = 0;
  std::string StoragePool;
  std::string Status;
  std::string SocketDir;
  int64_t CreatedAt = 0;
};
constexpr auto Fields(std::type_identity<PaaSContainer>) {
  return std::tuple{
      db::F("container_id", &PaaSContainer::VMID),   db::F("incus_name", &PaaSContainer::IncusName),
      db::F("proxy_port", &PaaSContainer::ProxyPort), db::F("storage_pool", &PaaSContainer::StoragePool),
      db::F("status", &PaaSContainer::Status),        db::F("socket_dir", &PaaSContainer::SocketDir),
      db::F("created_at", &PaaSContainer::CreatedAt),
  };
}

}  // namespace container::models
