// A VM's CD-ROM images and its direct kernel boot settings, both read by
// the start script; image changes also reach a running VM at once.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "panel/db/db.h"
#include "panel/services/node_command.h"
#include "panel/services/vmops/internal.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace vmops {
namespace {

const base::Sentinel ErrNodeMissing{"server not found", base::Kind::kNotFound};

constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxCmdline = 8192;

// Characters that may stand inside the single-quoted QMP text and the
// double-quoted echo of the node command without ending either.
bool PlainPath(std::string_view path) {
  for (char c : path)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '-' && c != '.' && c != '_') return false;
  return !path.empty();
}

// One QMP exchange on the VM's socket; fail_text is echoed when it cannot
// be reached or does not answer.
std::string QMP(const std::string& vm, const std::string& command, std::string_view fail_text) {
  return fmt::format(
      "echo '{{ \"execute\": \"qmp_capabilities\" }}\n{}' | vm qmp {} 2>/dev/null || echo \"{}\";", command,
      base::ShellQuoteIfNeeded("/tmp/qmp/" + vm + ".sock"), fail_text);
}

// Whether path, below folder, names a file there by a plain path: no "."
// or ".." step and no empty one.
bool InFolder(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder) || path.size() <= folder.size() + 1 || path[folder.size()] != '/') return false;
  for (const auto& step : base::Split(path.substr(folder.size() + 1), "/"))
    if (step.empty() || step == "." || step == "..") return false;
  return true;
}

}  // namespace

base::Status ValidateISOFile(std::string_view name) {
  auto fail = [&](const base::Sentinel& s) { return base::Fail(base::Error(fmt::format("{}: {}", s.text, name)).With(s)); };
  int slashes = 0;
  for (char c : name) {
    if (c == '/') ++slashes;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/';
    if (!ok || slashes > 1) return fail(ErrInvalidISOPath);
  }
  if (name.find("..") != std::string_view::npos || name.starts_with('/')) return fail(ErrInvalidISOPath);
  if (!base::ToLower(name).ends_with(".iso")) return fail(ErrISOExtension);
  return {};
}

base::Status RunQMPHotChange(const models::VM& vm, const std::vector<std::string>& current,
                             const std::vector<std::string>& next) {
  auto node = db::Get<models::Node>("SELECT * FROM nodes WHERE hostname = ?", vm.Node);
  if (!node) {
    if (base::Is(node.error(), db::ErrNoRows)) return base::Fail(ErrNodeMissing);
    return base::Fail(node.error().Wrap("load server"));
  }
  const std::string dir = node->GetISOPath();
  if (!PlainPath(dir)) return base::Fail(base::Error(fmt::format("invalid iso directory {}", db::Quote(dir))));
  // The start script names the drive of the image at place k of the stored
  // list "cdrom<k>", and IDE drives cannot be added or removed while the
  // VM runs: a change swaps the medium of the drive at the same place, so
  // drive k keeps holding image k of the stored list. A place the VM has
  // no drive for takes its image at the next start.
  std::string cmd;
  const size_t places = std::max(current.size(), next.size());
  auto at = [](const std::vector<std::string>& list, size_t k) {
    return k < list.size() ? std::string(base::Trim(list[k])) : std::string();
  };
  for (size_t k = 0; k < places; ++k) {
    const std::string was = at(current, k);
    if (was.empty() || was == at(next, k) || !ValidateISOFile(was)) continue;
    cmd += QMP(vm.Username,
               fmt::format("{{ \"execute\": \"eject\", \"arguments\": {{ \"id\": \"cdrom{}\", \"force\": true }} }}", k),
               "Could not eject " + was);
  }
  for (size_t k = 0; k < next.size(); ++k) {
    const std::string name = at(next, k);
    if (name.empty() || name == at(current, k) || !ValidateISOFile(name)) continue;
    cmd += QMP(vm.Username,
               fmt::format("{{ \"execute\": \"blockdev-change-medium\", \"arguments\": {{ \"id\": \"cdrom{}\", "
                           "\"filename\": \"{}/{}\", \"format\": \"raw\", \"read-only-mode\": \"read-only\" }} }}",
                           k, dir, name),
               "Could not add " + name);
  }
  if (cmd.empty()) return {};
  if (auto out = services::NodeCommandOutput(vm.Node, cmd); !out)
    return base::Fail(
        base::Error(fmt::format("{}: {}", ErrSSHCommand.text, out.error().message())).With(ErrSSHCommand));
  return {};
}

base::Result<ISOUpdateResult> ISOUpdate(const models::VM* vm, const std::vector<std::string>& isos) {
  if (!vm) return base::Fail(ErrVMNotFound);
  std::vector<std::string> next;
  for (const auto& name : isos)
    if (auto t = base::Trim(name); !t.empty()) next.emplace_back(t);
  std::vector<std::string> current;
  if (!vm->ISO.empty())
    for (const auto& e : base::Split(vm->ISO, ",")) current.emplace_back(e);
  if (vm->Status == "running")
    if (auto st = RunQMPHotChange(*vm, current, next); !st)
      base::Logf("vmops: ISO hot-change for {}: {} (continuing with DB write)", vm->Username, st.error().message());
  const std::string stored = base::Join(next, ",");
  if (auto r = db::Exec("UPDATE vm SET iso = ? WHERE username = ?", stored, vm->Username); !r)
    return base::Fail(DbError(r.error()));
  AuditLog(vm->Username, "ISO updated: " + stored, 0);
  return ISOUpdateResult{stored};
}

base::Result<KernelBootResult> ValidateKernelBoot(const std::string& mode, const std::string& kernel,
                                                  const std::string& initrd, const std::string& cmdline) {
  KernelBootResult v{base::ToLower(base::Trim(mode)), std::string(base::Trim(kernel)), std::string(base::Trim(initrd)),
                     std::string(base::Trim(cmdline))};
  if (v.BootMode != "auto" && v.BootMode != "bios" && v.BootMode != "kernel") return base::Fail(ErrBootMode);
  auto too_long = [](std::string_view what, size_t max) {
    return base::Fail(base::Error(fmt::format("{} must be {} characters or less", what, max)).With(ErrKernelBootTooLong));
  };
  if (v.KernelPath.size() > kMaxPath) return too_long("kernel_path", kMaxPath);
  if (v.InitrdPath.size() > kMaxPath) return too_long("initrd_path", kMaxPath);
  if (v.Cmdline.size() > kMaxCmdline) return too_long("cmdline", kMaxCmdline);
  if (v.BootMode != "kernel") return KernelBootResult{v.BootMode, "", "", ""};
  if (v.KernelPath.empty()) return base::Fail(ErrKernelRequired);
  if (!v.KernelPath.starts_with('/')) return base::Fail(ErrKernelAbsolute);
  if (!v.InitrdPath.empty() && !v.InitrdPath.starts_with('/')) return base::Fail(ErrInitrdAbsolute);
  // QEMU opens these files as root, before it drops to the VM's account,
  // and hands them to the guest: any other path would let the VM's owner
  // read the node's own files.
  if (!InFolder(v.KernelPath, kKernelFolder)) return base::Fail(ErrKernelFolder);
  if (!v.InitrdPath.empty() && !InFolder(v.InitrdPath, kKernelFolder)) return base::Fail(ErrInitrdFolder);
  return v;
}

base::Result<KernelBootResult> KernelBoot(const models::VM* vm, const std::string& mode, const std::string& kernel,
                                          const std::string& initrd, const std::string& cmdline) {
  if (!vm) return base::Fail(ErrVMNotFound);
  auto v = ValidateKernelBoot(mode, kernel, initrd, cmdline);
  if (!v) return base::Fail(v.error());
  if (auto r = db::Exec("UPDATE vm SET boot_mode = ?, kernel_path = ?, initrd_path = ?, cmdline = ? WHERE id = ?",
                        v->BootMode, v->KernelPath, v->InitrdPath, v->Cmdline, vm->ID);
      !r)
    return base::Fail(WrapDB("save kernel boot", r.error()));
  AuditLog(vm->Username, "Updated kernel-boot: mode=" + v->BootMode, 0);
  return *v;
}

}  // namespace vmops
