// The panel's own sources for the pool: the nodes table, the ssh_host_keys
// table and the stored-secret reader.
#include <cstdlib>

#include "panel/db/db.h"
#include "panel/services/node/ssh/sshpool.h"
#include "panel/services/secrets.h"

namespace sshpool {
namespace {

// A cell as text: the port column may come back as a number.
base::Result<std::string> CellText(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kText:
      return v.Text();
    case db::Value::Kind::kBlob:
      return v.Bytes().bytes;
    case db::Value::Kind::kInt:
      return std::to_string(v.Int());
    case db::Value::Kind::kReal:
      return fmt::format("{}", v.Real());
    default:
      return base::Fail("converting NULL to string is unsupported");
  }
}

class TableHostKeys : public HostKeyStore {
 public:
  base::Result<std::optional<std::string>> Lookup(const std::string& hostname, const std::string& port) override {
    auto rows = db::Query("SELECT host_key FROM ssh_host_keys WHERE hostname = ? AND port = ?", hostname, port);
    if (!rows) return base::Fail(rows.error());
    if (rows->rows.empty()) return std::optional<std::string>();
    auto key = CellText(rows->rows[0][0]);
    if (!key) return base::Fail(key.error());
    return std::optional<std::string>(*key);
  }

  base::Result<bool> Insert(const std::string& hostname, const std::string& port, const std::string& key,
                            const std::string& fingerprint, int64_t now) override {
    // A row stored by a concurrent first contact is left alone and reported,
    // so that contact's caller compares against it.
    auto r = db::Exec(
        "INSERT INTO ssh_host_keys (hostname, port, host_key, fingerprint, first_seen, last_seen) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (hostname, port) DO NOTHING",
        hostname, port, db::Blob{key}, fingerprint, now, now);
    if (!r) return base::Fail(r.error());
    return r->rows_affected == 1;
  }

  base::Status Touch(const std::string& hostname, const std::string& port, int64_t now) override {
    auto r = db::Exec("UPDATE ssh_host_keys SET last_seen = ? WHERE hostname = ? AND port = ?", now, hostname, port);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
};

base::Result<SSHInfo> NodeSSHInfo(const std::string& hostname) {
  auto rows =
      db::Query("SELECT ssh_user, ip_address_public, ssh_port, ssh_privatekey FROM nodes WHERE hostname = ?", hostname);
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return base::Fail(db::ErrNoRows);
  const auto& row = rows->rows[0];
  SSHInfo info;
  std::string* fields[] = {&info.User, &info.Host, &info.Port, &info.PrivateKey};
  for (size_t i = 0; i < 4; ++i) {
    auto text = CellText(row[i]);
    if (!text) return base::Fail(text.error().Wrap(fmt::format("sql: Scan error on column index {}", i)));
    *fields[i] = std::move(*text);
  }
  return info;
}

}  // namespace

HostKeyStore& GetDatabaseHostKeys() {
  static TableHostKeys* store = new TableHostKeys();  // lives as long as the process
  return *store;
}

Options DefaultOptions() {
  Options o;
  o.ssh_info = NodeSSHInfo;
  o.read_key = [](const std::string& stored) { return services::Decrypt(stored); };
  o.host_keys = &GetDatabaseHostKeys();
  return o;
}

base::Status HostKeyCallbackTOFU(const std::string& dialled, const std::string& peer, const ssh::HostKey& key) {
  return HostKeyCallbackTOFU(GetDatabaseHostKeys(), base::SystemClock(), dialled, peer, key);
}

Pool& GetPool() {
  // Never deleted: threads may still call it during exit. Its connections'
  // threads use the crypto library, so they are ended by an exit handler
  // registered after the library's own, which therefore runs first.
  static Pool* pool = [] {
    ssh::InitLibrary();
    auto* p = new Pool(DefaultOptions());
    std::atexit([] { GetPool().Shutdown(); });
    return p;
  }();
  return *pool;
}

base::Result<SSHResponse> Execute(const std::string& hostname, const std::string& command) {
  return GetPool().Execute(hostname, command);
}

std::shared_ptr<ssh::Client> GetSSHClient(const std::string& hostname) { return GetPool().GetSSHClient(hostname); }

}  // namespace sshpool
