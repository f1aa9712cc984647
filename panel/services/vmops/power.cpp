// Start, stop, reboot and password reset: each one script made of the
// start script, the stop script and the console key set-up.
#include "panel/db/db.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/vmops/internal.h"
#include "panel/services/vmscript/stop.h"
#include "pkg/base/log.h"

namespace vmops {
namespace {

// The console key set-up of a start, or nothing when it cannot be made:
// the VM starts without its browser console rather than not at all.
std::string ConsoleSetup(const models::VM& vm) {
  // EnsureConsoleKey takes the VM by pointer. Its text goes after the start script, so a failure
  // here is only logged and drops the console part of the script; the start itself is never
  // refused for it.
  auto setup = vmscript::EnsureConsoleKey(&vm);
  if (!setup) {
    base::Logf("vmops: console key for {}: {}", vm.Username, setup.error().message());
    return "";
  }
  return *setup;
}

// A failed lookup of the task queue is passed up unwrapped; a VM with a waiting blocking task is
// refused with ErrTaskQueued.
base::Status NotBlocked(const std::string& vm) {
  auto blocked = HasBlockingTask(vm);
  if (!blocked) return base::Fail(blocked.error());
  if (*blocked) return base::Fail(ErrTaskQueued);
  return {};
}

}  // namespace

// Counts bytes, not characters: "abcde1!" (7 bytes) is refused, while five two-byte letters (10
// bytes) pass.
bool LongEnough(std::string_view password) { return password.size() >= 8; }

// Needs one ASCII letter, one ASCII digit and one byte of anything else: "abcdefgh1" fails for
// want of the third, "abcdef1!" passes.
bool HasAllClasses(std::string_view password) {
  bool letter = false, digit = false, other = false;
  // Bytes of a multi-byte UTF-8 character are never ASCII letters or
  // digits, so looking at bytes classes every character as its whole would.
  for (unsigned char c : password) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      letter = true;
    else if (c >= '0' && c <= '9')
      digit = true;
    else
      other = true;
  }
  return letter && digit && other;
}

// Every refusal comes before any write, with the status checks ahead of the queue check. The ARP
// status and the shutdown flag are then written before the task is queued, so a failed queue
// leaves them changed. The start script's secrets go to the task separately from the script text.
base::Result<models::Task> Start(const models::VM* vm) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (vm->Status == "running") return base::Fail(ErrAlreadyRunning);
  if (vm->Status == "migrating") return base::Fail(ErrMigrating);
  if (auto ok = NotBlocked(vm->Username); !ok) return base::Fail(ok.error());
  std::string console = ConsoleSetup(*vm);
  auto start = vmscript::BuildStartCommand(*vm);
  ResetARPForStart(vm->Username);
  ClearShutdownByUser(vm->Username);
  return QueueVMTask(*vm, tasks::kDescStartingVM, "Start via API", start.script + console, "", "", start.secrets);
}

// Unlike Start, the queue check precedes the migrating check, and a running VM and a stopped VM
// are accepted alike.
base::Result<models::Task> Stop(const models::VM* vm, bool power_off) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (auto ok = NotBlocked(vm->Username); !ok) return base::Fail(ok.error());
  if (vm->Status == "migrating") return base::Fail(ErrMigrating);
  std::string script = vmscript::BuildShutdownCommand(*vm, power_off, true);
  ResetARPForStart(vm->Username);
  MarkShutdownByUser(vm->Username, "");
  return QueueVMTask(*vm, tasks::kDescStoppingVM, "Shutdown via API", script);
}

// Stop and start go into one script, shutdown first, and there is no check of whether the VM is
// running.
base::Result<models::Task> Reboot(const models::VM* vm) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (auto ok = NotBlocked(vm->Username); !ok) return base::Fail(ok.error());
  if (vm->Status == "migrating") return base::Fail(ErrMigrating);
  std::string console = ConsoleSetup(*vm);
  auto start = vmscript::BuildStartCommand(*vm);
  std::string script = vmscript::BuildShutdownCommand(*vm, false, false) + start.script + console;
  ResetARPForStart(vm->Username);
  ClearShutdownByUser(vm->Username);
  return QueueVMTask(*vm, tasks::kDescReboot, "Reboot", script, "", "", start.secrets);
}

// The password rules are checked before the queue and migration checks, so a bad password is
// refused even behind a waiting task. The password is sealed and stored before the task is queued,
// and the reset script has no console set-up.
base::Result<models::Task> ResetPassword(const models::VM* vm, const std::string& password) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (!LongEnough(password)) return base::Fail(ErrPasswordLength);
  if (!HasAllClasses(password)) return base::Fail(ErrPasswordClasses);
  if (auto ok = NotBlocked(vm->Username); !ok) return base::Fail(ok.error());
  if (vm->Status == "migrating") return base::Fail(ErrMigrating);

  // A sealing failure is reported as a database error.
  auto sealed = services::Encrypt(password);
  if (!sealed) return base::Fail(DbError(sealed.error()));
  if (auto r = db::Exec("UPDATE vm SET reset_password = ? WHERE username = ?", *sealed, vm->Username); !r)
    return base::Fail(DbError(r.error()));
  // The start script takes the waiting password from the stored row.
  auto stored = db::Get<models::VM>("SELECT * FROM vm WHERE username = ?", vm->Username);
  if (!stored) return base::Fail(DbError(stored.error()));
  auto start = vmscript::BuildStartCommand(*stored);
  std::string script = vmscript::BuildShutdownCommand(*stored, false, false) + start.script;
  ResetARPForStart(vm->Username);
  return QueueVMTask(*vm, tasks::kDescResetPassword, "admin/root pass reset", script, "", "", start.secrets);
}

// An empty password gives an empty result, and a value starting with "$argon2" is a hash, reported
// without text. Anything else is handed to Decrypt; the tests expect a value it cannot open to
// give empty text.
base::Result<StoredPassword> GetPassword(const models::VM* vm) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (vm->Password.empty()) return StoredPassword{};
  if (vm->Password.starts_with("$argon2")) return StoredPassword{"", true};
  return StoredPassword{services::Decrypt(vm->Password), false};
}

// The VM must be on the given node, so a row on another node reads as not found. Start then
// applies all its usual refusals.
base::Status RestartCrashed(const std::string& node, const std::string& vm) {
  auto row = db::Get<models::VM>("SELECT * FROM vm WHERE username = ? AND node = ?", vm, node);
  if (!row) {
    if (base::Is(row.error(), db::ErrNoRows)) return base::Fail(ErrVMNotFound);
    return base::Fail(DbError(row.error()));
  }
  auto t = Start(&*row);
  if (!t) return base::Fail(t.error());
  return {};
}

}  // namespace vmops
