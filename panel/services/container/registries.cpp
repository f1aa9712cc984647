/*
 * Keeps outside image registries as image_registries rows and mirrors each one as an incus remote
 * on nodes over SSH. AddRegistry validates the input, seals the password, inserts the row and
 * reads it back, then pushes it to each node of the owner through PushRegistryToNode. That push
 * lists the node's remotes, replaces a same-named one, adds the remote, then sets the credentials.
 * RemoveRegistry checks scope and use, removes the remote from the owner's nodes, then deletes the
 * row. Node failures in both add and remove are only logged. The per-host answer of
 * IncusDockerProtocolFlag is the only shared state, guarded by protocol_mu.
 */
#include "panel/services/container/registries.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "panel/db/db.h"
#include "panel/services/container/node.h"
#include "panel/services/container/quote.h"
#include "panel/services/secrets.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace container {
namespace {

// Taken shared for lookups and exclusive for writes and for clearing.
std::shared_mutex protocol_mu;
// Per host, the protocol name that host's incus accepts for docker registries; empty when its help
// names neither.
std::map<std::string, std::string> protocol_answers;

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Owner text for logs: the reseller id, or "<nil>" for a global registry.
std::string ResellerText(Reseller r) { return r ? std::to_string(*r) : "<nil>"; }

// The column order here is the order FromRow reads by index, so a change to one needs the same
// change to the other.
constexpr const char* kColumns =
    "SELECT id, reseller_id, name, url, protocol, username, password_encrypted, insecure, created_at "
    "FROM image_registries";

// Non-text values, NULL included, read as empty, so a NULL username or cipher becomes "".
std::string TextOf(const db::Value& v) { return v.kind() == db::Value::Kind::kText ? v.Text() : ""; }

models::ImageRegistry FromRow(const std::vector<db::Value>& row) {
  models::ImageRegistry r;
  r.ID = row[0].Int();
  // A NULL reseller_id leaves ResellerID empty, which marks a global registry.
  if (!row[1].IsNull()) r.ResellerID = row[1].Int();
  r.Name = TextOf(row[2]);
  r.URL = TextOf(row[3]);
  r.Protocol = TextOf(row[4]);
  r.Username = TextOf(row[5]);
  r.PasswordCipher = TextOf(row[6]);
  // NULL and 0 read as false; any other integer reads as true.
  r.Insecure = !row[7].IsNull() && row[7].Int() != 0;
  r.CreatedAt = row[8].IsNull() ? 0 : row[8].Int();
  return r;
}

// A query failure passes through unchanged; otherwise the result is the first column of each row,
// as text.
base::Result<std::vector<std::string>> NamesOf(base::Result<db::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& row : rows->rows) out.push_back(TextOf(row[0]));
  return out;
}

}  // namespace

// Checks run in a fixed order and return at the first failure, so an input that breaks several
// rules reports only the earliest one.
base::Status ValidateRegistry(const NewRegistry& in) {
  if (base::Trim(in.name).empty()) return base::Fail("registry name is required");
  if (base::Trim(in.url).empty()) return base::Fail("registry url is required");
  // Walks the name one code point at a time. A multi-byte UTF-8 sequence moves i by more than one
  // and fails on the i test, so it is reported whole through QuoteChar rather than as its first
  // byte. An invalid byte advances by one and is reported as U+FFFD.
  for (size_t i = 0; i < in.name.size();) {
    size_t at = i;
    char32_t c = NextCodePoint(in.name, &i);
    if (i != at + 1 || !NameChar(in.name[at]))
      return base::Fail("registry name {} contains illegal character {}", QuoteText(in.name), QuoteChar(c));
  }
  // A name is also a node-side remote name and a word of a command line.
  if (in.name.starts_with("-")) return base::Fail("registry name {} cannot start with \"-\"", QuoteText(in.name));
  // Taking a node's own remote would put one tenant's address or login
  // under a name every container's image may use.
  if (IsStandardRemote(in.name)) return base::Fail("registry name {} is reserved", QuoteText(in.name));
  // The comparison is exact, so "OCI" is refused. An empty protocol is allowed and later adds no
  // --protocol option.
  if (!in.protocol.empty() && in.protocol != "docker" && in.protocol != "oci")
    return base::Fail("unsupported protocol {} (expected docker or oci)", QuoteText(in.protocol));
  // A username without a password passes.
  if (!in.password.empty() && in.username.empty())
    return base::Fail("password is set but username is empty (basic auth requires both)");
  return base::Ok();
}

bool IsStandardRemote(std::string_view remote) { return remote == "images" || remote == "docker" || remote == "local"; }

// For a reseller this matches its own rows and global ones; an administrator matches any row. Only
// the first row is used, since AddRegistry refuses a name already stored under any owner.
base::Result<std::optional<models::ImageRegistry>> RegistryByName(const std::string& name, Reseller reseller) {
  auto rows = reseller
                  ? db::Query(std::string(kColumns) + " WHERE name = ? AND (reseller_id = ? OR reseller_id IS NULL)",
                              name, *reseller)
                  : db::Query(std::string(kColumns) + " WHERE name = ?", name);
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return std::optional<models::ImageRegistry>();
  return std::optional<models::ImageRegistry>(FromRow(rows->rows[0]));
}

// Empty and standard remotes pass without touching the database. A lookup error is wrapped, while
// an absent registry carries ErrUnknownRemote, so callers can tell the two apart.
base::Status CheckImageRemote(const std::string& remote, Reseller reseller) {
  if (remote.empty() || IsStandardRemote(remote)) return base::Ok();
  auto reg = RegistryByName(remote, reseller);
  if (!reg) return base::Fail(reg.error().Wrap("look up image registry"));
  if (!*reg)
    return base::Fail(
        base::Errorf("image remote {} is not one of your registries", QuoteText(remote)).With(ErrUnknownRemote));
  return base::Ok();
}

base::Result<models::ImageRegistry> AddRegistry(Reseller reseller, const NewRegistry& in) {
  if (auto ok = ValidateRegistry(in); !ok) return base::Fail(ok.error());
  std::string cipher;
  // Sealing comes before any write, so an encryption failure leaves no row and no node touched. An
  // empty password stores an empty cipher.
  if (!in.password.empty()) {
    auto sealed = services::Encrypt(in.password);
    if (!sealed) return base::Fail(sealed.error().Wrap("encrypt password"));
    cipher = *sealed;
  }
  // The name is checked across every owner, not just the caller's, because RegistryByName and the
  // node remotes both rely on one registry per name.
  auto exists = db::Get<int64_t>("SELECT 1 FROM image_registries WHERE name = ?", in.name);
  if (exists)
    return base::Fail(
        base::Errorf("image registry named {} already exists", QuoteText(in.name)).With(ErrRegistryNameTaken));
  // Only db::ErrNoRows means the name is free; any other failure is reported rather than taken as
  // absence.
  if (!exists.error().Is(db::ErrNoRows)) return base::Fail(exists.error().Wrap("check registry name"));

  // created_at is filled in by the database, in Unix seconds.
  auto ins = db::Exec(
      "INSERT INTO image_registries (reseller_id, name, url, protocol, username, password_encrypted, insecure, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, CAST(strftime('%s','now') AS INTEGER))",
      reseller, in.name, in.url, in.protocol, in.username, cipher, in.insecure ? 1 : 0);
  if (!ins) return base::Fail(ins.error().Wrap("insert image_registries"));
  // An id of 0 is treated as no row inserted.
  if (ins->last_insert_id == 0) return base::Fail("get last insert id: no id");
  // Reading the row back gives the stored values, such as created_at and the NULL reseller_id of a
  // global registry.
  auto stored = db::Query(std::string(kColumns) + " WHERE id = ?", ins->last_insert_id);
  if (!stored) return base::Fail(stored.error().Wrap("read new registry"));
  if (stored->rows.empty()) return base::Fail("read new registry: row vanished");
  models::ImageRegistry reg = FromRow(stored->rows[0]);
  // Only the returned copy drops the cipher; the stored row keeps it.
  reg.PasswordCipher.clear();

  // A global registry goes to every node, a reseller's only to nodes holding its containers. Push
  // failures are logged per host and do not fail the addition, whose row already exists.
  auto nodes = NodesForReseller(reseller);
  if (!nodes) {
    base::Logf("registry: failed to list nodes for reseller {}: {}", ResellerText(reseller), nodes.error().message());
  } else {
    for (const auto& host : *nodes)
      if (auto pushed = PushRegistryToNode(host, in.password, reg); !pushed)
        base::Logf("registry: push {} to {} failed: {}", reg.Name, host, pushed.error().message());
  }
  return reg;
}

// Nodes holding at least one container whose user_id is the reseller, listed once each through
// DISTINCT. With no reseller, every node is listed, including nodes without containers.
base::Result<std::vector<std::string>> NodesForReseller(Reseller reseller) {
  if (reseller)
    return NamesOf(
        db::Query("SELECT DISTINCT n.hostname FROM nodes n JOIN containers c ON c.node_id = n.id WHERE c.user_id = ?",
                  *reseller));
  return NamesOf(db::Query("SELECT hostname FROM nodes"));
}

// Matches images written as name:…, using name + ":%" as a LIKE pattern. LIKE wildcards inside the
// name therefore match too, so my_reg also matches myXreg:team/app.
base::Result<std::vector<std::string>> ContainersReferencingRegistry(const std::string& name,
                                                                     std::optional<int64_t> owner) {
  if (owner)
    return NamesOf(db::Query("SELECT name FROM containers WHERE image LIKE ? AND user_id = ?", name + ":%", *owner));
  return NamesOf(db::Query("SELECT name FROM containers WHERE image LIKE ?", name + ":%"));
}

// A cache hit under the shared lock returns at once. On a miss, the help of incus remote add is
// run without holding the lock, and stdout and stderr are searched together: "oci or
// simplestreams" gives oci, "docker or simplestreams" gives docker, and anything else or a failed
// run gives empty. The empty answer is cached too, so the host is not asked again until
// ForgetProtocolAnswers; when two callers miss together, both probe and the later write wins.
std::string IncusDockerProtocolFlag(const std::string& host) {
  {
    std::shared_lock lock(protocol_mu);
    if (auto it = protocol_answers.find(host); it != protocol_answers.end()) return it->second;
  }
  std::string answer;
  if (auto r = services::Nodes().Run(host, IncusBinPath() + " remote add --help"); r) {
    std::string help = JoinLines(r->StdOut) + JoinLines(r->StdErr);
    if (help.find("oci or simplestreams") != std::string::npos)
      answer = "oci";
    else if (help.find("docker or simplestreams") != std::string::npos)
      answer = "docker";
  }
  std::unique_lock lock(protocol_mu);
  protocol_answers[host] = answer;
  return answer;
}

void ForgetProtocolAnswers() {
  std::unique_lock lock(protocol_mu);
  protocol_answers.clear();
}

// Without a password, only a transport error or a non-empty Status such as "exit code: 1" fails.
// With one, the password is the command's standard input, and stderr starting with "Error:" also
// fails even on exit 0, with the trimmed stderr as the message; a warning passes.
base::Status RunIncusWithPassword(const std::string& host, const std::string& command, const std::string&,
                                  const std::string& password) {
  if (password.empty()) {
    auto r = services::Nodes().Run(host, command);
    if (!r) return base::Fail(r.error());
    if (!r->Status.empty()) return base::Fail("SSH error: {}", r->Status);
    return base::Ok();
  }
  // The password rides the channel's standard input: on a command line, even
  // encoded, any process listing on the node would show it.
  auto r = services::Nodes().RunWithInput(host, command, password);
  if (!r) return base::Fail(r.error());
  if (!r->Status.empty()) return base::Fail("SSH error: {}", r->Status);
  std::string err = base::Trim(JoinLines(r->StdErr));
  if (err.starts_with("Error:")) return base::Fail(base::Error(err));
  return base::Ok();
}

// Order: list the node's remotes, remove a same-named one, add, then set the username and then the
// password. The first failure returns, wrapped with its step's name, and later steps are not run.
base::Status PushRegistryToNode(const std::string& host, const std::string& password,
                                const models::ImageRegistry& reg) {
  std::string incus = IncusBinPath();
  // Options first: after "--" the name and address are never read as one.
  std::string add = incus + " remote add";
  // oci is passed as is. docker is passed under whatever name the host's incus uses, or left out
  // when the probe found none.
  if (reg.Protocol == "oci") {
    add += " --protocol=oci";
  } else if (reg.Protocol == "docker") {
    if (std::string flag = IncusDockerProtocolFlag(host); !flag.empty()) add += " --protocol=" + flag;
  } else if (!reg.Protocol.empty()) {
    add += " --protocol=" + base::ShellQuote(reg.Protocol);
  }
  // Set only for registries marked insecure.
  if (reg.Insecure) add += " --accept-certificate";
  // Shell quoting keeps a name or address containing blanks or quotes as one word each.
  add += fmt::format(" -- {} {}", base::ShellQuote(reg.Name), base::ShellQuote(reg.URL));
  // Names are unique among the registries and none takes a node's own
  // remote, so a remote of this name on the node is what a removed registry
  // left behind, with that registry's address and login: it is replaced,
  // never adopted.
  auto present = RunIncusRemoteList(host);
  if (!present) return base::Fail(present.error().Wrap("incus remote list"));
  if (std::find(present->begin(), present->end(), reg.Name) != present->end())
    if (auto gone = RemoveRegistryFromNode(host, reg.Name); !gone)
      return base::Fail(gone.error().Wrap("remove the remote left by an earlier registry"));
  // With a non-empty password, every command of the push, this add included, receives it on
  // standard input.
  if (auto r = RunIncusWithPassword(host, add, reg.Username, password); !r)
    return base::Fail(r.error().Wrap("incus remote add"));

  if (!reg.Username.empty()) {
    std::string set = fmt::format("{} remote set -- {} auth.username={}", incus, base::ShellQuote(reg.Name),
                                  base::ShellQuote(reg.Username));
    if (auto r = RunIncusWithPassword(host, set, reg.Username, password); !r)
      return base::Fail(r.error().Wrap("set username"));
  }
  // The password never enters this command line; RunIncusWithPassword sends it as standard input.
  if (!password.empty()) {
    std::string set = fmt::format("{} remote set -- {} password=-", incus, base::ShellQuote(reg.Name));
    if (auto r = RunIncusWithPassword(host, set, reg.Username, password); !r)
      return base::Fail(r.error().Wrap("set password"));
  }
  return base::Ok();
}

// Fails only on a transport error or a non-empty Status; stderr is not inspected here.
base::Status RemoveRegistryFromNode(const std::string& host, const std::string& name) {
  auto r = services::Nodes().Run(host, fmt::format("{} remote remove -- {}", IncusBinPath(), base::ShellQuote(name)));
  if (!r) return base::Fail(r.error());
  if (!r->Status.empty()) return base::Fail("SSH error: {}", r->Status);
  return base::Ok();
}

// Sorted by name; a reseller sees its own registries and the global ones.
base::Result<std::vector<models::ImageRegistry>> ListRegistries(Reseller reseller) {
  auto rows = reseller ? db::Query(std::string(kColumns) + " WHERE reseller_id = ? OR reseller_id IS NULL ORDER BY name",
                                   *reseller)
                       : db::Query(std::string(kColumns) + " ORDER BY name");
  if (!rows) return base::Fail(rows.error());
  std::vector<models::ImageRegistry> out;
  for (const auto& row : rows->rows) out.push_back(FromRow(row));
  return out;
}

// Existence is checked before scope, so an existing id outside the caller's scope gives
// ErrRegistryOtherReseller rather than not-found. A global registry passes the scope check for
// every reseller.
base::Result<models::ImageRegistry> GetRegistry(int64_t id, Reseller reseller) {
  auto rows = db::Query(std::string(kColumns) + " WHERE id = ?", id);
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return base::Fail(ErrRegistryNotFound);
  models::ImageRegistry reg = FromRow(rows->rows[0]);
  if (reseller && reg.ResellerID && *reg.ResellerID != *reseller) return base::Fail(ErrRegistryOtherReseller);
  return reg;
}

base::Status RemoveRegistry(int64_t id, Reseller reseller, bool force, std::vector<std::string>* in_use) {
  auto reg = GetRegistry(id, reseller);
  if (!reg) return base::Fail(reg.error());
  // GetRegistry lets a reseller read a global registry; removing one is refused here.
  if (reseller && !reg->ResellerID) return base::Fail(ErrRegistryOtherReseller);
  // Whoever removes the registry, the containers of every account lose it.
  auto users = ContainersReferencingRegistry(reg->Name, std::nullopt);
  if (!users) return base::Fail(users.error().Wrap("find containers using registry"));
  if (!users->empty() && !force) {
    // The refusal names only the remover's own containers: another
    // tenant's container names are not a reseller's to read.
    if (in_use) {
      // An administrator gets every account's names. If the second query fails, *in_use is left
      // untouched and the refusal still stands.
      auto own = reseller ? ContainersReferencingRegistry(reg->Name, reseller) : users;
      if (own) *in_use = *own;
    }
    return base::Fail(ErrRegistryInUse);
  }
  // Nodes follow the registry's owner, not the caller, so removing a global registry reaches every
  // node. Failures are logged and the row is deleted regardless.
  auto nodes = NodesForReseller(reg->ResellerID);
  if (!nodes) {
    base::Logf("registry: failed to list nodes for {}: {}", reg->Name, nodes.error().message());
  } else {
    for (const auto& host : *nodes)
      if (auto r = RemoveRegistryFromNode(host, reg->Name); !r)
        base::Logf("registry: remove {} from {} failed: {}", reg->Name, host, r.error().message());
  }
  if (auto del = db::Exec("DELETE FROM image_registries WHERE id = ?", id); !del)
    return base::Fail(del.error().Wrap("delete image_registries"));
  return base::Ok();
}

}  // namespace container
