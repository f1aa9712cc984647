// The bash scripts of the container tasks. The task engine defines taskFail
// (message, then exit 1) and taskWarn (message on standard error, carry on)
// ahead of every script.
#include <fmt/format.h>

#include "panel/services/container/containerops/containerops.h"
#include "pkg/base/shell.h"

namespace containerops {
namespace {

using base::ShellQuote;

// A command whose failure is forgiven when the node says the thing is there
// already (a device left by an earlier attempt); any other failure
// shows the tool's own words and then gives way to on_failure.
std::string TolerateExisting(const std::string& command, const std::string& on_failure) {
  return fmt::format(
      "if ! OUT=$({} 2>&1); then printf '%s\\n' \"$OUT\"; "
      "printf '%s\\n' \"$OUT\" | grep -qF 'already exists' || {}; fi;",
      command, on_failure);
}

// A command whose every failure ends the task, after the tool's own words.
std::string Required(const std::string& command, const std::string& on_failure) {
  return fmt::format("if ! OUT=$({} 2>&1); then printf '%s\\n' \"$OUT\"; {}; fi;", command, on_failure);
}

// True when the first comma-separated field of a line of the listing is
// exactly the wanted value: "web" is not found in "myweb,...".
std::string Listed(const std::string& listing, const std::string& var) {
  return fmt::format("{} --format=csv | cut -d, -f1 | grep -qxF -- \"${{{}}}\"", listing, var);
}

// bash reads a task's script from its standard input as it runs, so a
// command that reads its own input (incus exec hands it to the container)
// would swallow the rest of the script. As one brace group the whole
// script is read before any of it runs.
std::string AsOneCommand(const std::string& script) { return "{" + script + "\n}"; }

}  // namespace

std::string BuildCreateScript(int64_t container_id, const ProvisionRequest& req) {
  const auto q = [](const std::string& v) { return base::ShellQuoteIfNeeded(v); };
  const std::string name = q(req.Name), pool = q(req.StoragePool), image = q(req.Image);
  const std::string uid = "10000";
  std::string s;
  services::AddCmdInfo(s, "Resolving image and storage pool");
  s += "\nWANTED_POOL=" + pool + ";";
  s += "WANTED_NAME=" + name + ";";
  s += "if ! " + Listed("incus storage list", "WANTED_POOL") +
       "; then taskFail \"storage pool \\\"${WANTED_POOL}\\\" not found on node\"; fi;";
  s += "if " + Listed("incus list", "WANTED_NAME") +
       "; then taskFail \"container \\\"${WANTED_NAME}\\\" already exists\"; fi;";
  // The home and socket folders below are made for the new container and
  // mounted into it: one that stands already is not its own (a VM's or a
  // node account's home, or a deleted container's), nor is an account of
  // the name.
  const std::string home = "/home/" + req.Name, sockets = "/srv/" + req.Name + "-sockets";
  s += fmt::format("if getent passwd -- {} >/dev/null; then taskFail {}; fi;", name,
                   ShellQuote(fmt::format("an account named {} already exists on the node", req.Name)));
  for (const std::string& dir : {home, sockets})
    s += fmt::format("if [ -e {0} ] || [ -L {0} ]; then taskFail {1}; fi;", q(dir),
                     ShellQuote(dir + " already exists on the node"));
  services::AddCmdInfo(s, "Launching container");
  s += fmt::format(
      "\nincus launch -c limits.cpu=2 -c limits.memory=2GiB -s {} -n incusbr0 -- {} {} || taskFail 'incus launch "
      "failed';",
      pool, image, name);
  s += fmt::format("incus exec -- {} systemctl is-system-running --wait || true;", name);
  services::AddCmdInfo(s, "Configuring container");
  s += fmt::format("\nincus config set -- {} raw.idmap \"both {} {}\" || taskFail 'raw.idmap set failed';", name, uid,
                   uid);
  for (const char* setting : {"security.privileged false", "security.nesting=false", "security.protection.shift=false",
                              "environment.PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}) {
    std::string key(setting);
    key = key.substr(0, key.find_first_of(" ="));
    s += fmt::format("incus config set -- {} {} || taskWarn '{} set failed';", name, setting, key);
  }
  s += fmt::format("incus config set -- {} environment.HOME=/home/{} || taskWarn 'environment.HOME set failed';", name,
                   name);
  for (const char* setting : {"environment.LANG=C.UTF-8", "environment.TERM=xterm-256color",
                              "linux.sysctl.kernel.unprivileged_userns_clone=0", "security.syscalls.deny=keyctl"})
    s += fmt::format("incus config set -- {} {} || true;", name, setting);
  s += fmt::format("incus restart --force -- {} || taskFail 'restart failed';", name);
  s += fmt::format("incus exec -- {} systemctl is-system-running --wait || true;", name);
  s += fmt::format("mkdir -- {} || taskFail {};", q(home), ShellQuote("could not make " + home));
  s += TolerateExisting(
      fmt::format("incus config device add -- {} homedir disk source=/home/{} path=/home/{} shift=true", name, name,
                  name),
      "taskWarn 'homedir mount failed'");
  s += fmt::format("mkdir -- {} || taskFail {};", q(sockets), ShellQuote("could not make " + sockets));
  s += TolerateExisting(
      fmt::format("incus config device add -- {} app-sockets disk source=/srv/{}-sockets path=/srv/sockets shift=true",
                  name, name),
      "taskWarn 'app-sockets mount failed'");
  services::AddCmdInfo(s, "Installing baseline packages");
  s += fmt::format("\nincus exec -- {} groupadd --gid {} -- {} 2>/dev/null || true;", name, uid, name);
  s += fmt::format(
      "incus exec -- {} useradd --uid {} --gid {} -m -s /bin/bash -- {} 2>/dev/null && true || incus exec -- {} "
      "usermod -m -d /home/{} -s /bin/bash -- {};",
      name, uid, uid, name, name, name, name);
  s += fmt::format("incus exec -- {} mkdir -p /home/{} || true;", name, name);
  s += fmt::format("incus exec -- {} chown {}:{} /home/{} || true;", name, uid, uid, name);
  // Only the installer's last lines reach the log; its own status decides.
  s += fmt::format(
      "OUT=$(incus exec -- {} apt-get install -y -qq ca-certificates curl 2>&1); RC=$?; printf '%s\\n' \"$OUT\" | "
      "tail -5; [ \"$RC\" -eq 0 ] || taskWarn 'baseline package install failed';",
      name);
  s += fmt::format("incus exec -- {} mkdir -p /srv/sockets || true;", name);
  if (!req.Volumes.empty()) {
    services::AddCmdInfo(s, fmt::format("Attaching {} persistent volume(s)", req.Volumes.size()));
    s += "\n";
    for (const auto& v : req.Volumes) {
      const std::string raw_key = container::StorageVolumeName(container_id, v.Name);
      const std::string key = q(raw_key);
      std::string size = v.SizeBytes > 0 ? fmt::format(" size={}", v.SizeBytes) : "";
      // A new container owns no volume yet: one of that name that stands on
      // the node is never taken for its own.
      s += Required(fmt::format("incus storage volume create --type filesystem -- {} {}{}", pool, key, size),
                    "taskFail " + ShellQuote(fmt::format("storage volume create {} failed", raw_key)));
      s +=
          TolerateExisting(fmt::format("incus config device add -- {} vol-{} disk pool={} source={} path={} shift=true",
                                       name, q(v.Name), pool, key, q(v.Path)),
                           "taskFail " + ShellQuote(fmt::format("volume {} attach failed", v.Name)));
    }
  }
  services::AddCmdInfo(s, "Complete");
  return AsOneCommand(s);
}

std::string BuildStartScriptBody(const std::string& name) {
  return fmt::format("incus start -- {} || taskFail 'incus start failed';", ShellQuote(name));
}

std::string BuildStopScriptBody(const std::string& name) {
  return fmt::format("incus stop -- {} || taskFail 'incus stop failed';", ShellQuote(name));
}

std::string BuildRestartScriptBody(const std::string& name) {
  return BuildStopScriptBody(name) + BuildStartScriptBody(name);
}

std::string StagedScript(const std::string& stage, const std::string& body) {
  std::string s;
  services::AddCmdInfo(s, stage);
  s += "\n" + body;
  services::AddCmdInfo(s, "Complete");
  return AsOneCommand(s);
}

std::string BuildStartScript(const std::string& name) {
  return StagedScript("Starting container", BuildStartScriptBody(name));
}

std::string BuildDeleteScriptBody(const std::string& name) {
  return fmt::format("incus delete --force -- {} || taskFail 'incus delete failed';", ShellQuote(name));
}

namespace {

// The home and socket folders the container's create made and mounted;
// run once its instance is gone, so the name is free on the node again. A
// home of a node account of that name (a VM's, of a panel older than the
// rule that a name belongs to one instance) is that account's and stays.
std::string RemoveOwnFolders(const std::string& name) {
  return fmt::format(
      "if ! getent passwd -- {0} >/dev/null; then rm -rf -- {1} || taskWarn {2}; fi; rm -rf -- {3} || taskWarn {4};",
      ShellQuote(name), ShellQuote("/home/" + name), ShellQuote("could not remove /home/" + name),
      ShellQuote("/srv/" + name + "-sockets"), ShellQuote("could not remove /srv/" + name + "-sockets"));
}

}  // namespace

std::string BuildDeleteScript(const std::string& name, bool own_folders) {
  const std::string folders = own_folders ? RemoveOwnFolders(name) : "";
  std::string s;
  services::AddCmdInfo(s, "Checking instance exists");
  // Only the node's own "not found" makes the instance gone: any other
  // failure (the daemon down, a lost link) must not let the hook drop the
  // row of a container that may still run.
  s += fmt::format(
      "\nif OUT=$(incus info -- {0} 2>&1); then : ; "
      "elif printf '%s\\n' \"$OUT\" | grep -qiF 'not found'; then {1}"
      "printf '\\n\\033[94mTavrinx\\033[0m> NotFound\\n'; printf '\\n\\033[94mTavrinx\\033[0m> Complete\\n'; exit 0; "
      "else printf '%s\\n' \"$OUT\"; taskFail 'incus info failed'; fi;",
      ShellQuote(name), folders);
  services::AddCmdInfo(s, "Deleting container");
  s += "\n" + BuildDeleteScriptBody(name) + folders;
  services::AddCmdInfo(s, "Complete");
  return AsOneCommand(s);
}

std::string BuildUpdateImageScript(const std::string& image) {
  const std::string img = ShellQuote(image);
  std::string s;
  services::AddCmdInfo(s, "Refreshing image cache");
  // Each run saves its output under a name of its own, decides on it, and
  // only then moves it to the node's fixed name, so two refreshes at once
  // never read each other's lines.
  s += fmt::format(
      "\nTMPOUT=$(mktemp /tmp/tavrinx-image-refresh.XXXXXX) || taskFail 'incus image refresh failed'; "
      "incus image refresh -- {0} 2>&1 | tee \"$TMPOUT\"; RC=${{PIPESTATUS[0]}}; REFRESHED=1; "
      "if [ \"$RC\" -ne 0 ]; then "
      "if grep -qF 'unknown command' \"$TMPOUT\" && incus pull -- {0}; then : ; "
      "elif grep -qF \"isn't a private server\" \"$TMPOUT\"; then : ; "
      "else REFRESHED=0; fi; fi; "
      "mv -f \"$TMPOUT\" /tmp/tavrinx-image-refresh.out; "
      "[ \"$REFRESHED\" -eq 1 ] || taskFail 'incus image refresh failed';",
      img);
  services::AddCmdInfo(s, "Resolving fingerprint");
  s += fmt::format(
      "\nFINGERPRINT=$(incus image info --format=csv -- {} 2>/dev/null | awk -F, 'NR==1{{print $1}}') || true;", img);
  s += "if [ -n \"$FINGERPRINT\" ]; then printf 'TAVRINX_FINGERPRINT=%s\\n' \"$FINGERPRINT\"; fi;";
  services::AddCmdInfo(s, "Complete");
  return AsOneCommand(s);
}

}  // namespace containerops
