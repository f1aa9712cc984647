/*
 * Keeps API key records in the api table. List reads rows back through FromRow, which takes
 * columns in kColumns order and unseals the key text. Create seals the key before inserting it and
 * returns the record with its new id. Update and Delete change one row by id. Each database or
 * sealing failure is wrapped with an "apiaccess:" context.
 */
#include "panel/services/apiaccess/apiaccess.h"

#include "panel/services/sealed.h"
#include "panel/services/secrets.h"

namespace apiaccess {
namespace {

// FromRow reads columns by position in this order; changing one means changing the other.
constexpr auto kColumns = "id, ip_address, api_key, owner, permissions";

Key FromRow(const std::vector<db::Value>& row) {
  // A column that is not text, such as NULL, reads as an empty string; a non-integer id reads as
  // 0.
  auto text = [&](size_t i) { return row[i].kind() == db::Value::Kind::kText ? row[i].Text() : std::string(); };
  Key k;
  k.ID = row[0].kind() == db::Value::Kind::kInt ? row[0].Int() : 0;
  k.IPAddress = text(1);
  k.Key = services::RevealSealed(text(2));
  k.Owner = text(3);
  k.Permissions = text(4);
  return k;
}

}  // namespace

base::Result<std::vector<Key>> List(db::SharedHandle& h, bool all, std::string_view owner) {
  // The owner is bound as a query parameter, not written into the SQL text.
  auto rows = all ? h.Query(fmt::format("SELECT {} FROM api ORDER BY id", kColumns))
                  : h.Query(fmt::format("SELECT {} FROM api WHERE owner = ? ORDER BY id", kColumns),
                            std::string(owner));
  if (!rows) return base::Wrap(rows, "apiaccess: list");
  std::vector<Key> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) out.push_back(FromRow(row));
  return out;
}

base::Result<Key> Create(std::string_view owner, std::string_view ip, std::string_view key,
                         std::string_view permissions) {
  // k keeps the key text as given; only the sealed form is written, and the returned Key holds the
  // given text with the new id.
  Key k{0, ip.empty() ? "*" : std::string(ip), std::string(key), std::string(owner), std::string(permissions)};
  // A key is its owner's secret: sealed at rest like every other secret the
  // panel reads back.
  auto sealed = services::Encrypt(k.Key);
  if (!sealed) return base::Wrap(sealed, "apiaccess: seal");
  auto id = db::Get<int64_t>(
      "INSERT INTO api (owner, ip_address, api_key, permissions) VALUES (?, ?, ?, ?) RETURNING id", k.Owner,
      k.IPAddress, *sealed, k.Permissions);
  if (!id) return base::Wrap(id, "apiaccess: insert");
  k.ID = *id;
  return k;
}

base::Status Update(int64_t id, std::string_view ip, std::string_view permissions) {
  auto r = db::Exec("UPDATE api SET ip_address = ?, permissions = ? WHERE id = ?", std::string(ip),
                    std::string(permissions), id);
  if (!r) return base::Wrap(r, "apiaccess: update");
  return base::Ok();
}

base::Status Delete(int64_t id) {
  auto r = db::Exec("DELETE FROM api WHERE id = ?", id);
  if (!r) return base::Wrap(r, "apiaccess: delete");
  // Unlike Update, a delete that removed no row is reported as ErrNotFound.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

}  // namespace apiaccess
