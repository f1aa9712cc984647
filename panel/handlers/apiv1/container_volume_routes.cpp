// The persistent volume routes of one container (owner or admin): list,
// attach, grow or move, detach. The node is changed first, the rows second.
#include <boost/json.hpp>
#include <set>
#include <variant>

#include "panel/handlers/apiv1/container_routes.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/container/node.h"
#include "panel/services/container/volumes.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace apiv1 {

namespace json = boost::json;

namespace containerroutes {

// Turns the JSON text of a "volumes" field into volume specs, or into the status, code and message
// to answer with. Empty text gives an empty list, or volumes_required when required is set. A null
// or an empty array counts as "none given" only when required is set, and then gives
// volumes_required. Any other non-array, including a null when required is not set, gives
// invalid_volumes. Per-entry faults stop at the first bad entry. Example:
// [{"name":"cache","container_path":"/cache"}] with default_source "manual" gives one spec with
// kDefaultVolumeSize and source "manual".
std::variant<std::vector<container::VolumeSpec>, VolFormErr> ParseVolumeForm(const std::string& text,
                                                                             const std::string& default_source,
                                                                             bool required) {
  using Out = std::variant<std::vector<container::VolumeSpec>, VolFormErr>;
  const VolFormErr not_array{400, "invalid_volumes", "volumes must be a JSON array"};
  std::vector<container::VolumeSpec> out;
  if (text.empty()) {
    if (required) return Out(VolFormErr{400, "volumes_required", "volumes is required"});
    return out;
  }
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !(v.is_array() || (required && v.is_null()))) return not_array;
  if (v.is_null() || v.as_array().empty()) {
    if (required) return Out(VolFormErr{400, "volumes_required", "at least one volume is required"});
    return out;
  }
  std::set<std::string> seen;
  size_t i = 0;
  for (const auto& e : v.as_array()) {
    if (!e.is_object()) return not_array;
    const auto& o = e.as_object();
    container::VolumeSpec spec;
    // An absent or null key leaves the field as it was and counts as success. A present key of any
    // type but string fails the entry.
    auto text_of = [&](const char* key, std::string& field) {
      auto* f = o.if_contains(key);
      if (!f || f->is_null()) return true;
      if (!f->is_string()) return false;
      field = f->as_string();
      return true;
    };
    // The && chain stops at the first key with a wrong type, so later keys are not read once one
    // fails.
    bool ok = text_of("name", spec.Name) && text_of("container_path", spec.Path) && text_of("source", spec.Source);
    // size_bytes must be a JSON integer that fits int64. A fractional or floating value, or one
    // above INT64_MAX, sets ok to false.
    if (auto* s = o.if_contains("size_bytes"); ok && s && !s->is_null()) {
      if (s->is_int64())
        spec.SizeBytes = s->as_int64();
      else if (s->is_uint64() && s->as_uint64() <= INT64_MAX)
        spec.SizeBytes = static_cast<int64_t>(s->as_uint64());
      else
        ok = false;
    }
    // Every shape fault, whether a non-object entry, a wrong key type or a bad size, is answered
    // with the same invalid_volumes message and no index.
    if (!ok) return not_array;
    if (auto st = container::ValidateVolumeSpec(spec.Name, spec.Path, spec.SizeBytes, spec.Source); !st)
      return Out(VolFormErr{400, "invalid_volume", fmt::format("volumes[{}]: {}", i, st.error().message())});
    // set::insert reports false for a name already seen, so the first entry is kept and the repeat
    // is refused with its own index. Example: [{"name":"a",...},{"name":"a",...}] gives
    // "volumes[1]: duplicate name a".
    if (!seen.insert(spec.Name).second)
      return Out(VolFormErr{400, "duplicate_volume", fmt::format("volumes[{}]: duplicate name {}", i, spec.Name)});
    if (spec.SizeBytes == 0) spec.SizeBytes = kDefaultVolumeSize;
    if (spec.Source.empty()) spec.Source = default_source;
    out.push_back(std::move(spec));
    ++i;
  }
  return out;
}

// Shapes one stored row with the key names the list route returns. created_at is passed through as
// the row holds it.
json::object VolumeJSON(const containerops::VolumeRow& v) {
  return {{"name", v.Name},
          {"container_path", v.ContainerPath},
          {"size_bytes", v.SizeBytes},
          {"source", v.Source},
          {"created_at", v.CreatedAt}};
}

}  // namespace containerroutes

namespace {

using containerroutes::ContainerOfRoute;

// Only ErrVolumeShared is shown to the client, as a 409 with its own text. Any other error from
// the share check is hidden behind a 500 "Database error".
void WriteSharedError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, containerops::ErrVolumeShared)) return WriteError(w, 409, "volume_shared", err.message());
  WriteError(w, 500, code::kInternal, "Database error");
}

}  // namespace

// ContainerOfRoute writes its own refusal (401, 403 or 404) and returns empty, so a falsy result
// only needs a return. The list is written in the order ListVolumeRows gives.
void HandleListVolumes(net::Request&, net::ResponseWriter& w, Context& ctx, int64_t id) {
  auto c = ContainerOfRoute(w, ctx, id);
  if (!c) return;
  auto rows = containerops::ListVolumeRows(id);
  if (!rows) return WriteError(w, 500, code::kInternal, "Database error");
  json::array list;
  for (const auto& v : *rows) list.push_back(containerroutes::VolumeJSON(v));
  WriteJSON(w, 200, json::object{{"container_id", id}, {"volumes", std::move(list)}});
}

// The form and the volume list are checked before ContainerOfRoute, so a malformed list is a 400
// for any caller, owner or not. Each spec then runs on its own, and one failure does not stop the
// rest. The answer is 200 with one {name, ok[, err]} entry per spec.
void HandleCreateVolumes(net::Request& r, net::ResponseWriter& w, Context& ctx, int64_t id) {
  auto form = ParseForm(r, w);
  if (!form) return;
  auto parsed = containerroutes::ParseVolumeForm(net::FirstValue(*form, "volumes"), "manual", true);
  if (auto* err = std::get_if<containerroutes::VolFormErr>(&parsed))
    return WriteError(w, err->status, err->code, err->message);
  auto c = ContainerOfRoute(w, ctx, id);
  if (!c) return;
  json::array results;
  for (const auto& spec : std::get<0>(parsed)) {
    json::object att{{"name", spec.Name}};
    auto storage = containerops::StorageVolumeOf(id, spec.Name);
    // A failed storage-name lookup is folded into the same Status as the share check. Either way
    // the entry reports a failure without touching the node.
    base::Status mine = storage ? containerops::CheckVolumeNotShared(id, *storage) : base::Fail(storage.error());
    if (!mine) {
      att["ok"] = false;
      // The shared-volume text is passed on as is; any other failure of the lookup or the check
      // shows only "Database error".
      att["err"] = base::Is(mine.error(), containerops::ErrVolumeShared) ? mine.error().message() : "Database error";
    } else if (auto st = container::AttachVolume(c->Hostname, c->Name, *storage, spec, c->StoragePool); !st) {
      att["ok"] = false;
      att["err"] = st.error().message();
    } else if (auto row = containerops::UpsertVolumeRow(id, *storage, spec, base::UnixNow()); !row) {
      att["ok"] = true;
      att["err"] = "attached on node but DB write failed: " + row.error().message();
    } else {
      att["ok"] = true;
    }
    results.push_back(std::move(att));
  }
  WriteJSON(w, 200, json::object{{"container_id", id}, {"results", std::move(results)}});
}

// path and size start from the stored row, and each is replaced only when the form names that
// field. A missing row answers 404, and a failed load answers 500.
void HandleUpdateVolume(net::Request& r, net::ResponseWriter& w, Context& ctx, int64_t id,
                        const std::string& volume) {
  auto c = ContainerOfRoute(w, ctx, id);
  if (!c) return;
  auto form = ParseForm(r, w);
  if (!form) return;
  auto stored = containerops::LoadVolumeRow(id, volume);
  if (!stored) return WriteError(w, 500, code::kInternal, "Database error");
  if (!*stored) return WriteError(w, 404, "not_found", "volume not found");
  std::string path = (*stored)->ContainerPath;
  int64_t size = (*stored)->SizeBytes;
  if (form->contains("container_path")) {
    path = base::Trim(net::FirstValue(*form, "container_path"));
    // Only the path is being checked here, so size 0 and an empty source are passed as neutral
    // values.
    if (auto st = container::ValidateVolumeSpec(volume, path, 0, ""); !st)
      return WriteError(w, 400, "invalid_path", st.error().message());
  }
  if (form->contains("size_bytes")) {
    std::string text = base::Trim(net::FirstValue(*form, "size_bytes"));
    // PositiveID yields 0 for text it does not accept, so a literal "0" is told apart by the text.
    // A size below the stored one is then refused. Example: stored 1000 with "999" gives
    // resize_down_not_supported, and "-1" gives invalid_size_bytes.
    int64_t n = containerroutes::PositiveID(text);
    if (n == 0 && text != "0") return WriteError(w, 400, "invalid_size_bytes", "size_bytes must be a non-negative integer");
    if (n < size)
      return WriteError(w, 400, "resize_down_not_supported",
                        "shrinking a volume is not supported (filesystem shrink is not implemented)");
    size = n;
  }
  // The spec carries the stored path, not the new one, because the resize runs before any move and
  // applies to the mount as it stands.
  container::VolumeSpec spec{.Name = volume, .Path = (*stored)->ContainerPath, .SizeBytes = size, .Source = ""};
  // The node is asked to resize only when the size changes, so a PUT with the stored size sends no
  // command.
  if (size != (*stored)->SizeBytes) {
    auto storage = containerops::StorageVolumeOf(id, volume);
    if (!storage) return WriteError(w, 500, code::kInternal, "Database error");
    // The share check guards only the resize. A path move alone goes ahead for a shared volume.
    if (auto mine = containerops::CheckVolumeNotShared(id, *storage); !mine) return WriteSharedError(w, mine.error());
    if (auto st = container::ResizeVolume(c->Hostname, c->Name, *storage, size, spec, c->StoragePool); !st)
      return WriteError(w, 502, "resize_failed", st.error().message());
  }
  // A new mount path is applied to the container's device, never only
  // recorded: a row that named a path the container does not use would send
  // its owner looking for data in the wrong place.
  if (path != (*stored)->ContainerPath) {
    // This runs after any resize, so on failure the row is rewritten with the old path and the new
    // size.
    if (auto st = containerops::MoveVolumeMount(c->Hostname, c->Name, volume, path); !st) {
      // The node may have grown the volume already; the row follows it.
      (void)containerops::UpdateVolumeRow(id, volume, (*stored)->ContainerPath, size);
      return WriteError(w, 502, "path_change_failed", st.error().message());
    }
  }
  // The row is written last, after every node step has succeeded. A failure here leaves the node
  // changed and answers 500.
  if (auto st = containerops::UpdateVolumeRow(id, volume, path, size); !st)
    return WriteError(w, 500, code::kInternal, "Database error");
  WriteJSON(w, 200,
            json::object{{"container_id", id}, {"name", volume}, {"container_path", path}, {"size_bytes", size}});
}

// purge is on only for the exact query value "true"; any other value, such as "1", detaches
// without deleting data. The spec needs only the name.
void HandleDeleteVolume(net::Request& r, net::ResponseWriter& w, Context& ctx, int64_t id, const std::string& volume) {
  auto c = ContainerOfRoute(w, ctx, id);
  if (!c) return;
  bool purge = r.QueryValue("purge") == "true";
  container::VolumeSpec spec{.Name = volume, .Path = "", .SizeBytes = 0, .Source = ""};
  auto storage = containerops::StorageVolumeOf(id, volume);
  if (!storage) return WriteError(w, 500, code::kInternal, "Database error");
  // Taking a shared volume's device off this container harms no one; only
  // deleting its data is refused.
  if (purge)
    if (auto mine = containerops::CheckVolumeNotShared(id, *storage); !mine) return WriteSharedError(w, mine.error());
  // A failed detach keeps the row. Only ErrInUseOnNode is a 409 volume_in_use, and every other
  // node failure is a 502.
  if (auto st = container::DetachVolume(c->Hostname, c->Name, *storage, purge, spec, c->StoragePool); !st) {
    const std::string& m = st.error().message();
    if (base::Is(st.error(), container::ErrInUseOnNode)) return WriteError(w, 409, "volume_in_use", m);
    return WriteError(w, 502, "detach_failed", m);
  }
  // The row is deleted only after the node has detached the volume.
  if (auto st = containerops::DeleteVolumeRow(id, volume); !st)
    return WriteError(w, 500, code::kInternal, "Database error");
  WriteJSON(w, 200, json::object{{"container_id", id}, {"name", volume}, {"purged", purge}});
}

}  // namespace apiv1
