// The operators' notes and tags of a VM: rows only, no task, no audit row.
#include "panel/db/db.h"
#include "panel/services/vmops/internal.h"

namespace vmops {

base::Result<std::string> LoadNotes(const std::string& vm) {
  auto text = db::Get<std::string>("SELECT description FROM vm WHERE username = ?", vm);
  if (!text) {
    // No row means the VM does not exist; any other failure is reported as a database error.
    if (base::Is(text.error(), db::ErrNoRows)) return base::Fail(ErrVMNotFound);
    return base::Fail(DbError(text.error()));
  }
  return *text;
}

base::Status SaveNotes(const std::string& vm, const std::string& text) {
  auto r = db::Exec("UPDATE vm SET description = ? WHERE username = ?", text, vm);
  if (!r) return base::Fail(DbError(r.error()));
  return base::Ok();
}

base::Result<std::vector<std::string>> ListTags(const std::string& vm) {
  auto tags = db::Select<std::string>("SELECT tag FROM vm_tags WHERE username = ? ORDER BY tag ASC", vm);
  if (!tags) return base::Fail(DbError(tags.error()));
  return std::move(*tags);
}

// Delete and insert run in one transaction, and each failure before the commit rolls it back, so a
// failed call leaves the old tags in place; an empty list only deletes, clearing the VM's tags.
base::Status ReplaceTags(const std::string& vm, const std::vector<std::string>& tags) {
  auto tx = db::Begin();
  if (!tx) return base::Fail(DbError(tx.error()).With(ErrTagsBegin));
  if (auto r = tx->Exec("DELETE FROM vm_tags WHERE username = ?", vm); !r) {
    tx->Rollback();
    return base::Fail(DbError(r.error()).With(ErrTagsClear));
  }
  if (!tags.empty()) {
    const int64_t now = db::UnixTimestamp();
    // One multi-row INSERT: each tag adds a (?, ?, ?) group and three arguments in the same order,
    // all sharing one created_at; two tags give "(?, ?, ?), (?, ?, ?)" and six arguments.
    std::string sql = "INSERT INTO vm_tags (username, tag, created_at) VALUES ";
    db::Args args;
    for (size_t i = 0; i < tags.size(); ++i) {
      sql += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
      args.emplace_back(vm);
      args.emplace_back(tags[i]);
      args.emplace_back(now);
    }
    if (auto r = tx->ExecArgs(sql, std::move(args)); !r) {
      tx->Rollback();
      return base::Fail(DbError(r.error()).With(ErrTagsInsert));
    }
  }
  if (auto s = tx->Commit(); !s) return base::Fail(DbError(s.error()).With(ErrTagsCommit));
  return base::Ok();
}

}  // namespace vmops
