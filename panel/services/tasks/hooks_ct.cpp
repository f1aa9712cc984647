// Completion hooks of container tasks. Besides the database, some ask the
// node for the container's address or force the removal of a half-made
// instance, through the node's pooled SSH connection.
#include <re2/re2.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "panel/services/node_command.h"
#include "panel/services/tasks/hooks_internal.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace tasks::hooks {
namespace {

namespace json = boost::json;

// The container a lifecycle task resolves to: its name, its container_id and the user_id of its
// row.
struct Resolved {
  std::string name;
  int64_t id = 0;
  int64_t owner = 0;  // the owning account, whose streams hear of it
};

// Declared ahead so the resolver can use it; it is defined with the volume parsing below.
base::Result<int64_t> VarsContainerID(const std::string& vars);

// The container of a lifecycle task: the id its variables carry, since a
// name is unique on one node only; the name of its description for a task
// queued without one, refused when several containers bear that name.
base::Result<Resolved> ResolveContainerFromDesc(const Task& t) {
  Resolved r;
  if (!t.vars.empty())
    if (auto id = VarsContainerID(t.vars); id && *id > 0) {
      auto rows = db::Query("SELECT name, user_id FROM containers WHERE container_id = ?", *id);
      if (!rows) return base::Fail(rows.error().Wrap(fmt::format("container {} not found", *id)));
      if (rows->rows.empty())
        return base::Fail(base::Error(db::ErrNoRows).Wrap(fmt::format("container {} not found", *id)));
      return Resolved{CellText(rows->rows[0][0]), *id, CellInt(rows->rows[0][1])};
    }
  // The description must be exactly one of these verbs followed by the name, so 'Stop container:
  // web1' gives web1. The error quotes it as a JSON string, so odd characters stay readable in the
  // log.
  static const RE2 kRe("^(?:Start|Stop|Restart|Delete|Update image) container: (.+)$");
  if (!RE2::FullMatch(t.Desc, kRe, &r.name))
    return base::Fail("could not parse container name from {}", json::serialize(json::string(t.Desc)));
  // LIMIT 2 is enough to tell one match from several without reading every row.
  auto rows = db::Query("SELECT container_id, user_id FROM containers WHERE name = ? LIMIT 2", r.name);
  if (!rows) return base::Fail(rows.error().Wrap(fmt::format("container {} not found", r.name)));
  if (rows->rows.empty())
    return base::Fail(base::Error(db::ErrNoRows).Wrap(fmt::format("container {} not found", r.name)));
  if (rows->rows.size() > 1) return base::Fail("container name {} is ambiguous", r.name);
  r.id = CellInt(rows->rows[0][0]);
  r.owner = CellInt(rows->rows[0][1]);
  return r;
}

// The container a lifecycle task names; logged and none when there is none.
std::optional<Resolved> ResolveOrLog(const Task& t, const char* hook) {
  auto c = ResolveContainerFromDesc(t);
  if (!c) {
    base::Logf("Tasks Manager: {} {}: {}", hook, t.Desc, c.error().message());
    return std::nullopt;
  }
  return *c;
}

// Reads the node from the task's own row by id. An empty result makes the node calls below return
// without running anything.
std::string GetTaskNodeHostname(const Task& t) {
  auto rows = db::Query("SELECT node FROM tasks WHERE id = ?", t.Id);
  if (!rows || rows->rows.empty()) {
    // A query that succeeded but found nothing logs a fixed no-rows message in place of an error.
    base::Logf("Tasks Manager: getTaskNodeHostname {}: {}", t.Id,
               rows ? std::string("sql: no rows in result set") : rows.error().message());
    return "";
  }
  return CellText(rows->rows[0][0]);
}

// Returns the first address whose family is inet in an interface's addresses list; entries of
// other families or of the wrong shape are skipped.
std::optional<std::string> FirstInet(const json::value& iface) {
  if (!iface.is_object()) return std::nullopt;
  auto* addrs = iface.as_object().if_contains("addresses");
  if (!addrs || !addrs->is_array()) return std::nullopt;
  for (auto& a : addrs->as_array()) {
    if (!a.is_object()) continue;
    auto* fam = a.as_object().if_contains("family");
    auto* addr = a.as_object().if_contains("address");
    if (fam && fam->is_string() && fam->as_string() == "inet" && addr && addr->is_string())
      return std::string(addr->as_string());
  }
  return std::nullopt;
}

// Asks the node for the instance's JSON and returns an inet address. Any failure gives an empty
// string: a failed run, a non-empty Status, empty output or JSON without state.network.
std::string LookupContainerIP(const std::string& host, const std::string& name) {
  if (host.empty() || name.empty()) return "";
  // The name comes from a stored row, but it still goes into a shell
  // command line: quoted, so no row can change what the node runs.
  auto res = services::Nodes().Run(host, "incus info --format=json -- " + base::ShellQuote(name));
  if (!res || !res->Status.empty()) return "";
  std::string text = base::Join(res->StdOut, "\n");
  if (text.empty()) return "";
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return "";
  auto* state = v.as_object().if_contains("state");
  if (!state || !state->is_object()) return "";
  auto* net = state->as_object().if_contains("network");
  if (!net || !net->is_object()) return "";
  const auto& ifaces = net->as_object();
  // These interface names are tried first, in this order; otherwise the first interface in the
  // object's own order that has an inet address wins.
  for (const char* preferred : {"incusbr0", "lxdbr0", "eth0"}) {
    if (auto* i = ifaces.if_contains(preferred))
      if (auto a = FirstInet(*i)) return *a;
  }
  for (auto& kv : ifaces)
    if (auto a = FirstInet(kv.value())) return *a;
  return "";
}

// Force-deletes the named instance on the node; an empty host or name is treated as nothing to do
// and succeeds.
base::Status RunContainerDelete(const std::string& host, const std::string& name) {
  if (host.empty() || name.empty()) return {};
  auto res = services::Nodes().Run(host, "incus delete --force -- " + base::ShellQuote(name));
  if (!res) return base::Fail(res.error());
  // A non-empty Status counts as failure and becomes the error text.
  if (!res->Status.empty()) return base::Fail("{}", res->Status);
  return {};
}

// Whether the instance is known to be gone afterwards.
bool CleanupFailedContainerCreate(const std::string& host, const std::string& name) {
  // An empty host or name counts as not gone, so the caller keeps the folders.
  if (host.empty() || name.empty()) return false;
  if (auto s = RunContainerDelete(host, name); !s) {
    base::Logf("Tasks Manager: CT_Create cleanup incus delete {}/{}: {}", host, name, s.error().message());
    return false;
  }
  return true;
}

// A create that failed past its checks made the home and socket folders
// it mounted, if it got that far: none stood before (the checks refuse
// one that does), so they are its own. They go only once its instance is
// gone, which mounts them, so a retry of the name is not refused for them.
void CleanupFailedCreateOnNode(const std::string& host, const std::string& name) {
  // A failed delete returns here and leaves both folders in place.
  if (!CleanupFailedContainerCreate(host, name)) return;
  // Each path is quoted whole and follows --, so a name with spaces or a leading dash stays a
  // single path argument.
  auto res = services::Nodes().Run(
      host, "rm -rf -- " + base::ShellQuote("/home/" + name) + " " + base::ShellQuote("/srv/" + name + "-sockets"));
  if (!res || !res->Status.empty())
    base::Logf("Tasks Manager: CT_Create cleanup folders {}/{}: {}", host, name,
               res ? res->Status : res.error().message());
}

// Whether a create task got past its name check: its script announces the
// launch only after making sure no instance of that name stood on the node,
// so an instance there now is its own. One that stood before is left alone.
bool PassedLaunchStage(Manager& m, int64_t id) {
  // Scans the task's log file, named by its id under log_dir, for a line ending in '> Launching
  // container'. An unreadable file counts as not passed, so nothing is removed.
  auto text = base::ReadFile(m.GetOptions().log_dir + "/" + std::to_string(id));
  if (!text) return false;
  for (const auto& line : base::Split(*text, "\n"))
    if (base::Trim(line).ends_with("> Launching container")) return true;
  return false;
}

// An empty IP becomes a default db::Value instead of an empty text value.
db::Value IPValue(const std::string& ip) { return ip.empty() ? db::Value() : db::Value(ip); }

// The owner of the containers of that name when they have one between them;
// otherwise, or unreadable, administrators alone hear of them.
acl::EventSubject OwnerOfName(const std::string& name) {
  // DISTINCT with LIMIT 2 means exactly one distinct owner selects that owner; none, several or a
  // failed query give ContainerEvent(0).
  auto rows = db::Query("SELECT DISTINCT user_id FROM containers WHERE name = ? LIMIT 2", name);
  if (!rows || rows->rows.size() != 1) return acl::ContainerEvent(0);
  return acl::ContainerEvent(CellInt(rows->rows[0][0]));
}

// Handles creates queued without a positive container id. It finds the container by the name in
// the description alone.
void CtCreateLegacyFallback(Manager& m, Task& t) {
  static const RE2 kRe("Create container: (.*)");
  std::string name;
  if (!RE2::PartialMatch(t.Desc, kRe, &name)) {
    base::Logf("Tasks Manager: CT_Create legacy fallback: could not parse container name from {}",
               json::serialize(json::string(t.Desc)));
    return;
  }
  std::string quoted = json::serialize(json::string(name));
  // A failed create marks every row with that name failed, since the name is all this path has.
  if (t.GetStatus() != kComplete) {
    if (auto r = db::Exec("UPDATE containers SET status = 'failed' WHERE name = ?", name); !r)
      base::Logf("Tasks Manager: CT_Create legacy update failed {}: {}", quoted, r.error().message());
    m.Broadcast("container_update", UsernameOnly(name), OwnerOfName(name));
    return;
  }
  // With LIMIT 1 and no ORDER BY, the database picks which row is used when several share the
  // name.
  auto rows = db::Query(
      "SELECT c.container_id, n.hostname, c.user_id FROM containers c JOIN nodes n ON n.id = c.node_id "
      "WHERE c.name = ? LIMIT 1",
      name);
  if (!rows || rows->rows.empty()) {
    base::Logf("Tasks Manager: CT_Create legacy lookup {}: {}", quoted,
               rows ? std::string("sql: no rows in result set") : rows.error().message());
    return;
  }
  int64_t id = CellInt(rows->rows[0][0]);
  // The address is asked of the node that the row's node_id joins to.
  std::string ip = LookupContainerIP(CellText(rows->rows[0][1]), name);
  if (auto r =
          db::Exec("UPDATE containers SET status = 'running', ip_address = ? WHERE container_id = ?", IPValue(ip), id);
      !r)
    base::Logf("Tasks Manager: CT_Create legacy update running {}: {}", id, r.error().message());
  m.Broadcast("container_created", UsernameOnly(name), acl::ContainerEvent(CellInt(rows->rows[0][2])));
}

// One volume entry of a create task's variables.
struct Volume {
  std::string name, container_path;
  int64_t size_bytes = 0;
  std::string incus_volume;  // empty in the variables of tasks queued before they named it
};

// container_id of the variables: 0 when absent; an error when not a number.
base::Result<int64_t> VarsContainerID(const std::string& vars) {
  boost::system::error_code ec;
  json::value v = json::parse(vars, ec);
  if (ec) return base::Fail("{}", ec.message());
  if (!v.is_object()) return base::Fail("vars are not an object");
  auto* id = v.as_object().if_contains("container_id");
  if (!id || id->is_null()) return int64_t{0};
  if (id->is_int64()) return id->as_int64();
  // Unsigned values above INT64_MAX, reals and strings are errors, so 1.0 fails even though it is
  // whole.
  if (id->is_uint64() && id->as_uint64() <= INT64_MAX) return static_cast<int64_t>(id->as_uint64());
  return base::Fail("container_id is not a 64-bit integer");
}

// Absent or null volumes give an empty list, but one malformed entry fails the whole list instead
// of being skipped. Fields an entry lacks keep their defaults.
base::Result<std::vector<Volume>> VarsVolumes(const std::string& vars) {
  boost::system::error_code ec;
  json::value v = json::parse(vars, ec);
  if (ec) return base::Fail("{}", ec.message());
  std::vector<Volume> out;
  if (!v.is_object()) return base::Fail("vars are not an object");
  auto* list = v.as_object().if_contains("volumes");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return base::Fail("volumes is not a list");
  for (auto& e : list->as_array()) {
    if (!e.is_object()) return base::Fail("volume is not an object");
    const auto& o = e.as_object();
    Volume vol;
    auto* n = o.if_contains("name");
    auto* p = o.if_contains("container_path");
    auto* s = o.if_contains("size_bytes");
    if (n && !n->is_null()) {
      if (!n->is_string()) return base::Fail("volume name is not a string");
      vol.name = n->as_string();
    }
    if (p && !p->is_null()) {
      if (!p->is_string()) return base::Fail("volume container_path is not a string");
      vol.container_path = p->as_string();
    }
    if (auto* i = o.if_contains("incus_volume"); i && !i->is_null()) {
      if (!i->is_string()) return base::Fail("volume incus_volume is not a string");
      vol.incus_volume = i->as_string();
    }
    if (s && !s->is_null()) {
      // size_bytes must parse as a signed 64-bit JSON integer; a value held as unsigned is
      // refused.
      if (!s->is_int64()) return base::Fail("volume size_bytes is not a 64-bit integer");
      vol.size_bytes = s->as_int64();
    }
    out.push_back(std::move(vol));
  }
  return out;
}

// With a positive container_id in vars, the container is found by id and its node through the
// join. Otherwise, including when the vars cannot be parsed, the name-based legacy path runs.
void CtCreate(Manager& m, Task& t) {
  int64_t id = 0;
  if (!t.vars.empty()) {
    if (auto v = VarsContainerID(t.vars); !v)
      base::Logf("Tasks Manager: CT_Create parse vars: {}", v.error().message());
    else
      id = *v;
  }
  if (id <= 0) {
    CtCreateLegacyFallback(m, t);
    return;
  }
  auto rows = db::Query(
      "SELECT n.hostname, c.name, c.user_id FROM containers c JOIN nodes n ON n.id = c.node_id "
      "WHERE c.container_id = ?",
      id);
  if (!rows || rows->rows.empty()) {
    base::Logf("Tasks Manager: CT_Create load container {}: {}", id,
               rows ? std::string("sql: no rows in result set") : rows.error().message());
    // Nobody's container as far as the panel knows: administrators only.
    m.Broadcast("container_update", UsernameOnly(""), acl::ContainerEvent(0));
    return;
  }
  std::string host = CellText(rows->rows[0][0]), name = CellText(rows->rows[0][1]);
  const acl::EventSubject about = acl::ContainerEvent(CellInt(rows->rows[0][2]));
  // On failure, the instance and its folders are removed only when the log shows the script passed
  // its name check. The row is marked failed either way, and the owner's streams are told.
  if (t.GetStatus() != kComplete) {
    if (PassedLaunchStage(m, t.Id)) CleanupFailedCreateOnNode(host, name);
    if (auto r = db::Exec("UPDATE containers SET status = 'failed' WHERE container_id = ?", id); !r)
      base::Logf("Tasks Manager: CT_Create update status failed for {}: {}", id, r.error().message());
    m.Broadcast("container_update", UsernameOnly(name), about);
    return;
  }
  // The row turns running even when the node reports no address.
  std::string ip = LookupContainerIP(host, name);
  if (auto r =
          db::Exec("UPDATE containers SET status = 'running', ip_address = ? WHERE container_id = ?", IPValue(ip), id);
      !r)
    base::Logf("Tasks Manager: CT_Create update status running for {}: {}", id, r.error().message());
  // A volume parse failure is logged and records no volumes; the container stays running.
  std::vector<Volume> volumes;
  if (!t.vars.empty()) {
    if (auto v = VarsVolumes(t.vars); !v)
      base::Logf("Tasks Manager: CT_Create parse volumes from vars: {}", v.error().message());
    else
      volumes = std::move(*v);
  }
  // The upsert keyed on (container_id, name) makes a second run update rows instead of duplicating
  // them. An entry without incus_volume gets '<container>-<volume>', so web1 and data give
  // web1-data.
  for (const auto& vol : volumes) {
    auto r = db::Exec(
        "INSERT INTO container_volumes (container_id, name, container_path, incus_volume, size_bytes, source, "
        "created_at) VALUES (?, ?, ?, ?, ?, 'manual', ?) ON CONFLICT (container_id, name) DO UPDATE SET "
        "container_path = excluded.container_path, size_bytes = excluded.size_bytes, "
        "incus_volume = excluded.incus_volume",
        id, vol.name, vol.container_path, vol.incus_volume.empty() ? name + "-" + vol.name : vol.incus_volume,
        vol.size_bytes, Now(m));
    if (!r)
      base::Logf("Tasks Manager: CT_Create insert container_volumes for {}/{}: {}", name, vol.name,
                 r.error().message());
  }
  m.Broadcast("container_created", UsernameOnly(name), about);
}

// Shared by CT_Start and CT_Restart. Only a completed task refreshes status and address, but the
// owner is told in every case.
void StartOrRestart(Manager& m, Task& t, const char* hook) {
  auto c = ResolveOrLog(t, hook);
  if (!c) return;
  if (t.GetStatus() == kComplete) {
    // The node is read from the task's row, not from the container's.
    std::string ip = LookupContainerIP(GetTaskNodeHostname(t), c->name);
    if (auto r = db::Exec("UPDATE containers SET status = 'running', ip_address = ? WHERE container_id = ?",
                          IPValue(ip), c->id);
        !r)
      base::Logf("Tasks Manager: {} update running for {}: {}", hook, c->id, r.error().message());
  }
  m.Broadcast("container_update", UsernameOnly(c->name), acl::ContainerEvent(c->owner));
}

// A completed stop marks the container stopped; every resolved task broadcasts an update.
void CtStop(Manager& m, Task& t) {
  auto c = ResolveOrLog(t, "CT_Stop");
  if (!c) return;
  if (t.GetStatus() == kComplete) {
    if (auto r = db::Exec("UPDATE containers SET status = 'stopped' WHERE container_id = ?", c->id); !r)
      base::Logf("Tasks Manager: CT_Stop update stopped for {}: {}", c->id, r.error().message());
  }
  m.Broadcast("container_update", UsernameOnly(c->name), acl::ContainerEvent(c->owner));
}

// A completed delete drops the row and sends container_deleted. Otherwise the node is still asked
// to force-delete the instance, while the row stays and an update is sent.
void CtDelete(Manager& m, Task& t) {
  auto c = ResolveOrLog(t, "CT_Delete");
  if (!c) return;
  if (t.GetStatus() == kComplete) {
    if (auto r = db::Exec("DELETE FROM containers WHERE container_id = ?", c->id); !r)
      base::Logf("Tasks Manager: CT_Delete delete row {}: {}", c->id, r.error().message());
    m.Broadcast("container_deleted", UsernameOnly(c->name), acl::ContainerEvent(c->owner));
    return;
  }
  CleanupFailedContainerCreate(GetTaskNodeHostname(t), c->name);
  m.Broadcast("container_update", UsernameOnly(c->name), acl::ContainerEvent(c->owner));
}

// Returns the trimmed value after the first line that starts with TAVRINX_FINGERPRINT= in the
// task's log; 20 is that prefix's length, so 'TAVRINX_FINGERPRINT= ab12' gives 'ab12'. An
// unreadable log or no such line gives empty.
std::string ParseTaskLogFingerprint(Manager& m, int64_t id) {
  auto text = base::ReadFile(m.GetOptions().log_dir + "/" + std::to_string(id));
  if (!text) return "";
  for (const auto& line : base::Split(*text, "\n")) {
    std::string s = base::Trim(line);
    if (s.starts_with("TAVRINX_FINGERPRINT=")) return base::Trim(std::string_view(s).substr(20));
  }
  return "";
}

// Looks up name and owner by id so the event carries the same subject as the other container
// events; a missing row is logged and nothing is sent.
void BroadcastContainerUpdateForID(Manager& m, int64_t id) {
  auto rows = db::Query("SELECT name, user_id FROM containers WHERE container_id = ?", id);
  if (!rows || rows->rows.empty()) {
    base::Logf("Tasks Manager: broadcastContainerUpdateForID {}: {}", id,
               rows ? base::Error(db::ErrNoRows).message() : rows.error().message());
    return;
  }
  m.Broadcast("container_update", UsernameOnly(CellText(rows->rows[0][0])),
              acl::ContainerEvent(CellInt(rows->rows[0][1])));
}

// Needs a positive container_id in vars; without one nothing is stored or sent.
void CtUpdateImage(Manager& m, Task& t) {
  int64_t id = 0;
  if (!t.vars.empty()) {
    if (auto v = VarsContainerID(t.vars); !v)
      base::Logf("Tasks Manager: CT_Update_Image parse vars: {}", v.error().message());
    else
      id = *v;
  }
  if (id <= 0) {
    base::Logf("Tasks Manager: CT_Update_Image: missing container_id in vars for task {}", t.Id);
    return;
  }
  int64_t now = Now(m);
  // Success clears the failure stamp and records the pull time, plus the new fingerprint when the
  // log reported one. Failure only stamps last_image_pull_failed_at, leaving the last success as
  // it was.
  if (t.GetStatus() == kComplete) {
    if (std::string fp = ParseTaskLogFingerprint(m, t.Id); !fp.empty()) {
      if (auto r = db::Exec(
              "UPDATE containers SET image_fingerprint = ?, last_image_pull_at = ?, last_image_pull_failed_at = NULL "
              "WHERE container_id = ?",
              fp, now, id);
          !r)
        base::Logf("Tasks Manager: CT_Update_Image update fp for {}: {}", id, r.error().message());
    } else if (auto r = db::Exec("UPDATE containers SET last_image_pull_at = ?, last_image_pull_failed_at = NULL WHERE "
                                 "container_id = ?",
                                 now, id);
               !r) {
      base::Logf("Tasks Manager: CT_Update_Image update last_pull_at for {}: {}", id, r.error().message());
    }
  } else if (auto r = db::Exec("UPDATE containers SET last_image_pull_failed_at = ? WHERE container_id = ?", now, id);
             !r) {
    base::Logf("Tasks Manager: CT_Update_Image update failed_at for {}: {}", id, r.error().message());
  }
  BroadcastContainerUpdateForID(m, id);
}

}  // namespace

// Start and Restart share StartOrRestart through lambdas that pass their own type as the log
// label.
void RegisterContainer() {
  RegisterHook("CT_Create", CtCreate);
  RegisterHook("CT_Start", [](Manager& m, Task& t) { StartOrRestart(m, t, "CT_Start"); });
  RegisterHook("CT_Restart", [](Manager& m, Task& t) { StartOrRestart(m, t, "CT_Restart"); });
  RegisterHook("CT_Stop", CtStop);
  RegisterHook("CT_Delete", CtDelete);
  RegisterHook("CT_Update_Image", CtUpdateImage);
}

}  // namespace tasks::hooks
