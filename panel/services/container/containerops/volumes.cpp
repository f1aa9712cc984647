/*
 * Stores a container's named volumes in the container_volumes table and works out which storage
 * volume on the node backs each one. The read functions turn rows into VolumeRow in the column
 * order name, path, size, source, created_at. Every write is keyed by the pair (container_id,
 * name). StorageVolumeOf and CheckVolumeNotShared work through the incus_volume column.
 * MoveVolumeMount is the one function that reaches the node: it changes the mount path of the
 * "vol-<name>" device over SSH. Database errors are passed up as they come.
 */
#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/container/node.h"

namespace containerops {

// Rows come back sorted by volume name, so the listing order is stable. A container with no
// volumes gives an empty vector, not an error.
base::Result<std::vector<VolumeRow>> ListVolumeRows(int64_t container_id) {
  auto rows = db::Query(
      "SELECT name, container_path, size_bytes, source, created_at FROM container_volumes WHERE container_id = ? "
      "ORDER BY name",
      container_id);
  if (!rows) return base::Fail(rows.error());
  std::vector<VolumeRow> out;
  // The field order must match the SELECT list: name, container_path, size_bytes, source,
  // created_at.
  for (const auto& r : rows->rows) out.push_back({r[0].Text(), r[1].Text(), r[2].Int(), r[3].Text(), r[4].Int()});
  return out;
}

base::Result<std::optional<VolumeRow>> LoadVolumeRow(int64_t container_id, const std::string& name) {
  auto rows = db::Query(
      "SELECT name, container_path, size_bytes, source, created_at FROM container_volumes WHERE container_id = ? "
      "AND name = ?",
      container_id, name);
  if (!rows) return base::Fail(rows.error());
  // A missing row is not an error. The caller gets an empty optional and decides what that means.
  if (rows->rows.empty()) return std::optional<VolumeRow>();
  const auto& r = rows->rows[0];
  return std::optional<VolumeRow>(VolumeRow{r[0].Text(), r[1].Text(), r[2].Int(), r[3].Text(), r[4].Int()});
}

// If (container_id, name) already exists, the path, size, storage volume and source are
// overwritten, but created_at keeps the value from the first insert because the update leaves it
// out.
base::Status UpsertVolumeRow(int64_t container_id, const std::string& storage, const container::VolumeSpec& spec,
                             int64_t now) {
  auto r = db::Exec(
      "INSERT INTO container_volumes (container_id, name, container_path, incus_volume, size_bytes, source, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (container_id, name) DO UPDATE SET "
      "container_path = excluded.container_path, size_bytes = excluded.size_bytes, "
      "incus_volume = excluded.incus_volume, source = excluded.source",
      container_id, spec.Name, spec.Path, storage, spec.SizeBytes, spec.Source, now);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// There are three outcomes. If there is no volume row, the name is derived from the container id.
// If the row's incus_volume is empty, the legacy name is built from the container's name.
// Otherwise the stored name is returned.
base::Result<std::string> StorageVolumeOf(int64_t container_id, const std::string& volume) {
  auto rows = db::Query(
      "SELECT c.name, v.incus_volume FROM containers c LEFT JOIN container_volumes v "
      "ON v.container_id = c.container_id AND v.name = ? WHERE c.container_id = ?",
      volume, container_id);
  if (!rows) return base::Fail(rows.error());
  // The LEFT JOIN always yields the container row when the container exists, so no row at all
  // means the container itself is missing.
  if (rows->rows.empty()) return base::Fail(ErrContainerNotFound);
  const auto& r = rows->rows[0];
  // A NULL here means the LEFT JOIN found no volume of that name.
  if (r[1].IsNull()) return container::StorageVolumeName(container_id, volume);
  if (r[1].Text().empty()) return container::LegacyStorageVolumeName(r[0].Text(), volume);
  return r[1].Text();
}

// Counts volume rows on the same node that name this storage volume and belong to a different
// container. If container_id matches no container, the join to "mine" yields no rows, so the count
// is 0 and the check passes.
base::Status CheckVolumeNotShared(int64_t container_id, const std::string& storage) {
  auto others = db::Get<int64_t>(
      "SELECT COUNT(*) FROM container_volumes v JOIN containers c ON c.container_id = v.container_id "
      "JOIN containers mine ON mine.container_id = ? WHERE v.incus_volume = ? AND c.node_id = mine.node_id "
      "AND c.container_id != mine.container_id",
      container_id, storage);
  if (!others) return base::Fail(others.error());
  // The error carries ErrVolumeShared so callers can tell this refusal apart from a database
  // failure.
  if (*others > 0)
    return base::Fail(base::Errorf("volume {} on the node is another container's too", storage).With(ErrVolumeShared));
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
  // For example, container "web", name "data" and path "/srv/data" give "<incus> config device set
  // -- web vol-data path=/srv/data".
  auto r = container::RunSSH(
      host, fmt::format("{} config device set -- {} vol-{} path={}", container::IncusBinPath(), container, name, path));
  // The error is wrapped with the device it targeted, for example "incus config device set
  // vol-data".
  if (!r) return base::Fail(r.error().Wrap("incus config device set vol-" + name));
  return base::Ok();
}

}  // namespace containerops
