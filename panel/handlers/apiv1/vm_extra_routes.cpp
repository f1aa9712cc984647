// A VM's notes and tags, and VM creation.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <limits>
#include <set>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/vm_routes.h"
#include "panel/models/json.h"
#include "panel/services/vmops/vmops.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

namespace json = boost::json;

// Counted in bytes with std::string::size(): 3000 three-byte characters (9000 bytes) are refused.
constexpr size_t kMaxNotesBytes = 8192;
// The count limit applies to the raw split pieces before duplicates are dropped, so 33 pieces fail
// even if most repeat.
constexpr size_t kMaxTags = 32;
constexpr size_t kMaxTagLength = 64;

// Editing notes and tags is for administrators and resellers, never for a
// VM's own login or a plain account.
bool MayEdit(net::ResponseWriter& w, const Context& ctx, std::string_view what) {
  // Writes the 403 itself and returns false, so callers only need to return.
  if (ctx.User->CanCreateResources()) return true;
  WriteError(w, 403, code::kForbidden, fmt::format("Only admin or reseller can edit {}", what));
  return false;
}

// updated_at is always 0 in the answer.
json::object NotesAnswer(const std::string& text) { return {{"body", text}, {"updated_at", 0}}; }

// Keeps the order it is given; PutVMTags sorts before calling.
json::object TagsAnswer(const std::vector<std::string>& tags) {
  json::array list;
  for (const auto& t : tags) list.emplace_back(t);
  return {{"tags", std::move(list)}};
}

// The returned work runs later with the VM already resolved. It captures r, w and ctx by
// reference, so it must run while they still exist.
std::optional<VMWork> GetVMNotes(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  return [&](const models::VM& vm) {
    auto text = vmops::LoadNotes(vm.Username);
    if (!text) return RespondDBError(w, &r, &ctx, "load notes", "Failed to load notes", text.error());
    WriteJSON(w, 200, NotesAnswer(*text));
  };
}

// The VM arrives as its username. A form without a body field saves empty notes.
void PutVMNotes(net::Request& r, net::ResponseWriter& w, Context& ctx, const std::string& vm) {
  auto form = ParseForm(r, w, "Failed to parse body");
  if (!form) return;
  std::string text = net::FirstValue(*form, "body");
  // The size is checked before SaveNotes, so a refused body leaves the stored notes unchanged.
  if (text.size() > kMaxNotesBytes)
    return WriteError(w, 400, "invalid_notes", "Notes too long (max 8192 chars)");
  if (auto s = vmops::SaveNotes(vm, text); !s)
    return RespondDBError(w, &r, &ctx, "save notes", "Failed to save notes", s.error());
  WriteJSON(w, 200, NotesAnswer(text));
}

std::optional<VMWork> ListVMTags(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  return [&](const models::VM& vm) {
    auto tags = vmops::ListTags(vm.Username);
    if (!tags) return RespondDBError(w, &r, &ctx, "load tags", "Failed to load tags", tags.error());
    WriteJSON(w, 200, TagsAnswer(*tags));
  };
}

// ASCII only: any byte of a multi-byte UTF-8 character fails, so "café" is refused.
bool TagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
         c == '.' || c == '-';
}

// The pieces trimmed, in order, or the message that names the first bad one.
base::Result<std::vector<std::string>> ValidateTags(const std::vector<std::string>& pieces) {
  if (pieces.size() > kMaxTags) return base::Fail("too many tags (max 32)");
  std::vector<std::string> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string tag = base::Trim(pieces[i]);
    // The index is the piece's position after splitting; for example, "a, ,b" fails at index 1.
    if (tag.empty()) return base::Fail("tag at index {} is empty", i);
    if (tag.size() > kMaxTagLength || !std::all_of(tag.begin(), tag.end(), TagChar))
      return base::Fail(
          "tag \"{}\" is invalid (allowed: letters, digits, space, underscore, dot, hyphen; max 64 chars)", tag);
    out.push_back(std::move(tag));
  }
  return out;
}

void PutVMTags(net::Request& r, net::ResponseWriter& w, Context& ctx, const std::string& vm) {
  auto form = ParseForm(r, w, "Failed to parse body");
  if (!form) return;
  std::vector<std::string> values;
  // A non-empty tags[] field wins and plain tags fields are then ignored, so tags[]=a&tags=b
  // stores only a. With neither field the list is empty, which clears every tag.
  if (auto it = form->find("tags[]"); it != form->end() && !it->second.empty())
    values = it->second;
  else if (auto plain = form->find("tags"); plain != form->end())
    values = plain->second;
  std::vector<std::string> pieces;
  // Every value is split on commas and the pieces are joined in order; for example, "x,y" and "z"
  // give x, y, z.
  for (const auto& v : values)
    for (auto& piece : base::Split(v, ",")) pieces.push_back(std::move(piece));
  auto valid = ValidateTags(pieces);
  if (!valid) return WriteError(w, 400, "invalid_tags", valid.error().message());

  std::vector<std::string> tags;
  std::set<std::string> seen;
  // Duplicates are dropped keeping the first occurrence, comparing exactly, so "web" and "Web"
  // both stay.
  for (auto& t : *valid)
    if (seen.insert(t).second) tags.push_back(std::move(t));
  if (auto s = vmops::ReplaceTags(vm, tags); !s) {
    const base::Error& e = s.error();
    // Each replace step maps to its own message; any other error is reported as a failed commit.
    if (e.Is(vmops::ErrTagsBegin))
      return RespondDBError(w, &r, &ctx, "start transaction", "Failed to start transaction", e);
    if (e.Is(vmops::ErrTagsClear)) return RespondDBError(w, &r, &ctx, "clear tags", "Failed to clear tags", e);
    if (e.Is(vmops::ErrTagsInsert)) return RespondDBError(w, &r, &ctx, "insert tags", "Failed to insert tags", e);
    return RespondDBError(w, &r, &ctx, "commit transaction", "Failed to commit", e);
  }
  // Sorted only for the answer, after the set has been stored.
  std::sort(tags.begin(), tags.end());
  WriteJSON(w, 200, TagsAnswer(tags));
}

// A whole decimal number that fits; anything else counts as 0.
int FormInt(const net::Values& form, std::string_view key) {
  auto v = base::ParseInt(net::FirstValue(form, key));
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*v);
}

}  // namespace

// The VM dispatcher lets only GET and PUT through to these two.
std::optional<VMWork> HandleVMNotes(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // A GET gets the notes reader. Anything else is edited only after MayEdit passes; on refusal
  // nullopt is returned, so no VM work runs.
  if (r.method == "GET") return GetVMNotes(r, w, ctx);
  if (!MayEdit(w, ctx, "notes")) return std::nullopt;
  return [&](const models::VM& vm) { PutVMNotes(r, w, ctx, vm.Username); };
}

std::optional<VMWork> HandleVMTags(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (r.method == "GET") return ListVMTags(r, w, ctx);
  if (!MayEdit(w, ctx, "tags")) return std::nullopt;
  return [&](const models::VM& vm) { PutVMTags(r, w, ctx, vm.Username); };
}

void CreateVM(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // Method and RequireLogin each write their own error response before false is returned.
  if (!Method(r, w, "POST") || !RequireLogin(w, ctx)) return;
  auto form = ParseForm(r, w);
  if (!form) return;
  auto text = [&](std::string_view key) { return net::FirstValue(*form, key); };
  vmops::CreateParams p;
  // Role, plan and node checks are left to vmops::Create, which judges them from p.User.
  p.User = ctx.User;
  p.Username = text("username");
  p.Quantity = vmops::ParseCreateQuantity(text("quantity"));
  p.Plan = text("plan");
  p.Memory = FormInt(*form, "memory");
  p.DiskQuota = FormInt(*form, "disk_quota");
  p.CPUNum = FormInt(*form, "cpu_num");
  p.Node = text("node");
  p.Pool = text("pool");
  p.Type = text("type");
  p.Template = text("template");
  p.Password = text("password");
  p.Email = text("email");
  p.Hostname = text("hostname");
  // Whatever Create did before failing stays: earlier VMs of a batch keep
  // their rows and queued tasks.
  auto made = vmops::Create(std::move(p));
  // Every failure from Create, checks and later errors alike, is a 400 vm_create_failed carrying
  // Create's message.
  if (!made) return WriteError(w, 400, "vm_create_failed", made.error().message());
  // One VM is answered with a single "task". Several are answered with "tasks" in creation order
  // plus "quantity".
  if (made->size() == 1)
    return WriteJSON(w, 200, json::object{{"status", "ok"}, {"task", models::ToJSON(made->front().Task)}});
  json::array tasks;
  for (const auto& c : *made) tasks.emplace_back(models::ToJSON(c.Task));
  WriteJSON(w, 200, json::object{{"status", "ok"}, {"tasks", std::move(tasks)}, {"quantity", made->size()}});
}

}  // namespace apiv1
