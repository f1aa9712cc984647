// What a VM's edit dialogs read before acting: the PCI devices, IPv4
// addresses and IPv6 pools the VM could be given, its stored password, and
// the one-time token of its browser console.
#include <boost/json.hpp>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/vm_routes.h"
#include "panel/models/json.h"
#include "panel/services/console/console.h"
#include "panel/services/secrets.h"
#include "panel/services/vmops/vmops.h"

namespace apiv1 {
namespace {

namespace json = boost::json;

// An empty list is null in these answers, as the dialogs expect.
json::value ListOrNull(json::array a) {
  if (a.empty()) return nullptr;
  return a;
}

// Any stored value whose first seven characters are $argon2 is taken as a one-way hash, so both
// the argon2id and the argon2i forms are refused before the password is fetched.
bool OneWayHash(std::string_view stored) {
  return stored.starts_with("$argon2id$v=19$") || stored.substr(0, 7) == "$argon2";
}

void PasswordHashed(net::ResponseWriter& w) {
  WriteError(w, 400, "password_hashed", "Password is stored as a one-way hash and cannot be displayed");
}

}  // namespace

std::optional<VMWork> GetVMAvailablePCI(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // The work keeps references to r, w and ctx, so it must run while this request is still being
  // served.
  return [&](const models::VM& vm) {
    // The caller goes along with the VM, so what the list shows can depend on who asks, such as
    // which holder of a device is named.
    auto devices = vmops::ListPCIAvailable(&vm, *ctx.User);
    if (!devices) return RespondDBError(w, &r, &ctx, "list PCI devices", "Failed to list PCI devices", devices.error());
    WriteJSON(w, 200, json::object{{"status", "ok"}, {"devices", ListOrNull(models::ToJSON(*devices))}});
  };
}

std::optional<VMWork> GetVMIPv4Available(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  return [&](const models::VM& vm) {
    auto ips = vmops::ListIPv4Available(&vm);
    if (!ips)
      return RespondDBError(w, &r, &ctx, "list IPv4 available", "Failed to list available IPv4 addresses", ips.error());
    json::array out;
    for (const auto& e : *ips) out.emplace_back(json::object{{"ip", e.ip}, {"pool", e.pool}});
    WriteJSON(w, 200, json::object{{"ips", ListOrNull(std::move(out))}});
  };
}

std::optional<VMWork> GetVMIPv6Available(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // This check runs before any VM is looked up, so a plain account gets this 403 even for a VM it
  // cannot see, not the not-found answer.
  if (!ctx.User->CanCreateResources()) {
    WriteError(w, 403, code::kForbidden, "Admin or reseller only");
    return std::nullopt;
  }
  return [&](const models::VM& vm) {
    auto offers = vmops::ListIPv6PoolOffers(vm);
    if (!offers) return RespondDBError(w, &r, &ctx, "load IPv6 pools", "Failed to load IPv6 pools", offers.error());
    json::array blocks;
    for (const auto& o : *offers) blocks.emplace_back(json::object{{"id", o.ID}, {"desc", o.Desc}});
    // Not passed through ListOrNull, so no offers give an empty array rather than null.
    WriteJSON(w, 200, json::object{{"blocks", std::move(blocks)}});
  };
}

std::optional<VMWork> GetVMPassword(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  return [&](const models::VM& vm) {
    // The checks run in order: nothing stored answers 404, a stored hash answers 400, and only
    // then is the password fetched; GetPassword may still report it hashed, which gives the same
    // 400.
    if (vm.Password.empty()) return WriteError(w, 404, "no_password", "No password stored for this VM");
    if (OneWayHash(vm.Password)) return PasswordHashed(w);
    auto pw = vmops::GetPassword(&vm);
    if (!pw) return RespondDBError(w, &r, &ctx, "get password", "Failed to retrieve password", pw.error());
    if (pw->hashed) return PasswordHashed(w);
    WriteJSON(w, 200, json::object{{"password", pw->text}});
  };
}

std::optional<VMWork> GetVMConsoleToken(net::Request&, net::ResponseWriter& w, Context&) {
  // Only the writer is captured, since neither the request nor the context is read.
  return [&w](const models::VM& vm) {
    if (vm.ConsolePrivateKey.empty())
      return WriteError(w, 400, "console_not_configured", "Console not configured for this VM");
    auto node = vmops::NodeByHostname(vm.Node);
    if (!node) return WriteError(w, 400, "node_not_found", "Server not found");
    // An empty result counts as a failed decryption, so a key that decrypts to nothing never
    // reaches the console registry.
    const std::string key = services::Decrypt(vm.ConsolePrivateKey);
    if (key.empty()) return WriteError(w, 500, "decrypt_failed", "Failed to decrypt console key");
    // The session is registered with the node's public address and SSH port and the VM's username;
    // the answer carries only the token that names it.
    auto token = console::GetRegistry().Register(node->IPAddressPublic, node->SSHPort, vm.Username, key);
    if (!token) return WriteError(w, 500, "session_create_failed", "Failed to create console session");
    WriteJSON(w, 200, json::object{{"token", *token}});
  };
}

}  // namespace apiv1
