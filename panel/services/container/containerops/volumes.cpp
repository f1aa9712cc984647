#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/container/node.h"

namespace containerops {

base::Result<std::vector<VolumeRow>> ListVolumeRows(int64_t container_id) {
  auto rows = db::Query(
      "SELECT name, container_path, size_bytes, source, created_at FROM container_volumes WHERE container_id = ? "
      "ORDER BY name",
      container_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<VolumeRow> out;
  for (const auto& r : rows->rows) out.push_back({r[0].Text(), r[1].Text(), r[2].Int(), r[3].Text(), r[4].Int()});
  return out;
}

base::Result<std::optional<VolumeRow>> LoadVolumeRow(int64_t container_id, const std::string& name) {
  auto rows = db::Query(
      "SELECT name, container_path, size_bytes, source, created_at FROM container_volumes WHERE container_id = ? "
      "AND name = ?",
      container_id, name);
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return std::optional<VolumeRow>();
  const auto& r = rows->rows[0];
  return std::optional<VolumeRow>(VolumeRow{r[0].Text(), r[1].Text(), r[2].Int(), r[3].Text(), r[4].Int()});
}

base::Status UpsertVolumeRow(int64_t container_id, const std::string& container, const container::VolumeSpec& spec,
                             int64_t now) {
  auto r = db::Exec(
      "INSERT INTO container_volumes (container_id, name, container_path, incus_volume, size_bytes, source, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (container_id, name) DO UPDATE SET "
      "container_path = excluded.container_path, size_bytes = excluded.size_bytes, "
      "incus_volume = excluded.incus_volume, source = excluded.source",
      container_id, spec.Name, spec.Path, container::StorageVolumeName(container, spec.Name), spec.SizeBytes,
      spec.Source, now);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status UpdateVolumeRow(int64_t container_id, const std::string& name, const std::string& path, int64_t size) {
  auto r = db::Exec("UPDATE container_volumes SET container_path = ?, size_bytes = ? WHERE container_id = ? AND name = ?",
                    path, size, container_id, name);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status DeleteVolumeRow(int64_t container_id, const std::string& name) {
  auto r = db::Exec("DELETE FROM container_volumes WHERE container_id = ? AND name = ?", container_id, name);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status MoveVolumeMount(const std::string& host, const std::string& container, const std::string& name,
                             const std::string& path) {
  // Both go into the command line unquoted, as the other volume commands
  // put them: only values that pass these rules get there.
  if (auto ok = container::ValidateVolumeSpec(name, path, 0, ""); !ok) return base::Fail(ok.error());
  if (!container::ValidContainerName(container)) return base::Fail("invalid container name");
  auto r = container::RunSSH(
      host, fmt::format("{} config device set -- {} vol-{} path={}", container::IncusBinPath(), container, name, path));
  if (!r) return base::Fail(r.error().Wrap("incus config device set vol-" + name));
  return base::Ok();
}

}  // namespace containerops
