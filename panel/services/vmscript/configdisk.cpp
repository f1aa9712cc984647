// The configuration disk: a small FAT image rebuilt at every start, from
// which guest images read their host name, addresses, resolvers and, once
// after a password reset, the new password. Its layout is fixed by the
// guest images: a bare 1440 KiB floppy for BIOS guests, a GPT disk with one
// FAT32 partition labelled VM-CONFIG for UEFI guests.
#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/secrets.h"
#include "panel/services/vmscript/builder.h"
#include "panel/services/vmscript/stop.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace vmscript {

using base::ShellQuote;

std::string ConfigHostname(const models::VM& vm) {
  std::string h = vm.Hostname.empty() ? vm.Username : vm.Hostname;
  if (base::ToLower(vm.Template).find("windows") != std::string::npos) h = h.substr(0, h.find('.'));
  return h;
}

VMAccountTests AccountTests(const std::string& name) {
  const std::string q = base::ShellQuoteIfNeeded(name);
  VMAccountTests t;
  // "gid:home:shell" of the account, the gid of the group.
  t.read =
      fmt::format("vm_acct=$(getent passwd -- {0} | cut -d: -f4,6,7);vm_grp=$(getent group -- {0} | cut -d: -f3);", q);
  t.free = "{ [ -z \"$vm_acct\" ] && [ -z \"$vm_grp\" ]; }";
  // Accounts made before the login shell moved to /usr/bin still carry
  // the old path until the node's set-up moves them.
  t.own = fmt::format(
      "{{ {{ [ \"${{vm_acct#*:}}\" = {} ] || [ \"${{vm_acct#*:}}\" = {} ]; }} && "
      "{{ [ -z \"$vm_grp\" ] || [ \"$vm_grp\" = \"${{vm_acct%%:*}}\" ]; }}; }}",
      ShellQuote("/home/" + name + ":/usr/bin/console_login"),
      ShellQuote("/home/" + name + ":/usr/local/vm/bin/console_login"));
  return t;
}

std::string NewAccountGuard(const std::string& name) {
  const std::string q = base::ShellQuoteIfNeeded(name);
  const auto account = AccountTests(name);
  return account.read +
         fmt::format("if ! {}; then taskFail {}; fi;", account.free,
                     ShellQuote("An account or group named " + name + " already exists on the node")) +
         fmt::format("if [ -e /home/{0} ] || [ -L /home/{0} ]; then taskFail {1}; fi;", q,
                     ShellQuote("/home/" + name + " already exists on the node"));
}

void QEMUBuilder::PrepareConfigDisk() {
  const std::string s = SanitizeIdentifier(VM.Username);
  Stage("Preparing VM Config");
  cmd_ += "grep -qF '/usr/bin/console_login' /etc/shells || echo '/usr/bin/console_login' >> /etc/shells;";
  const auto account = AccountTests(s);
  cmd_ += account.read;
  cmd_ += fmt::format("if ! {} && ! {}; then taskFail \"Account {} on the node is not this VM's\"; fi;", account.free,
                      account.own, s);
  cmd_ += fmt::format(
      "userdel {0} 2> /dev/null;groupdel {0} 2> /dev/null;useradd -G hugetlbfs --home /home/{0} --create-home "
      "--shell /usr/bin/console_login {0} > /dev/null 2>&1;chown -R {0}:{0} /home/{0};",
      s);
  // Nothing of the disk may land anywhere but in the home directory and on
  // the mounted image, so a failed cd or mount skips the files.
  cmd_ += fmt::format("cd /home/{}/ || taskFail \"Preparing VM Config Failed\";", s);
  cmd_ += "rm -f floppy.img;";
  if (UEFI()) {
    cmd_ += fmt::format(
        "if [ ! -f /home/{0}/OVMF_VARS.fd ]; then cp \"${{OVMF_VARS}}\" /home/{0}/OVMF_VARS.fd; chown {0}:{0} "
        "/home/{0}/OVMF_VARS.fd; fi;",
        s);
  }
  // The image can hold a reset password: only root (and QEMU, which opens
  // it before dropping to the VM's account) may read it, also while mounted.
  if (UEFI()) {
    cmd_ +=
        "rm -f config.img;"
        "dd if=/dev/zero of=config.img bs=35645952 count=0 seek=1 status=none;"
        "chmod 0600 config.img;"
        "sgdisk config.img >/dev/null 2>&1;"
        "sgdisk -N 1 -c 1:VM-CONFIG -t 1:0700 config.img >/dev/null 2>&1;"
        "loopdev=$(losetup -f);"
        "loopdevbase=$(basename \"$loopdev\");"
        "losetup \"$loopdev\" config.img;"
        "kpartx -a -s \"$loopdev\";"
        "mkfs.vfat -F32 -S 512 -s 1 -n \"VM-CONFIG\" \"/dev/mapper/${loopdevbase}p1\" >/dev/null;"
        "mkdir -p mnt;"
        "mount -t vfat -o umask=0077 \"/dev/mapper/${loopdevbase}p1\" mnt && cd mnt && { ";
    WriteConfigFiles();
    cmd_ +=
        "cd ..;"
        "umount mnt; };"
        "kpartx -s -d \"$loopdev\";sleep 1;"
        "losetup -d \"$loopdev\";";
  } else {
    cmd_ +=
        "rm -f config.img;"
        "dd if=/dev/zero of=config.img bs=1440k count=0 seek=1 status=none;"
        "chmod 0600 config.img;"
        "mkfs.msdos config.img >/dev/null;"
        "mkdir -p mnt;"
        "mount -o loop,umask=0077 config.img mnt && cd mnt && { ";
    WriteConfigFiles();
    cmd_ +=
        "cd ..;"
        "umount mnt; };";
  }
}

void QEMUBuilder::WriteConfigFiles() {
  cmd_ += fmt::format("echo {} > hostname.txt;", ShellQuote(ConfigHostname(VM)));
  cmd_ += fmt::format("echo {} > ips.txt;", ShellQuote(base::ReplaceAll(VM.IPAddresses, ",", "\n")));
  std::string gateway = VM.Gateway == "phy_public" ? Node.IPAddressPublic : "169.254.1.1";
  cmd_ += fmt::format("echo {} > gateway.txt;", ShellQuote(gateway));
  std::string dns = base::TrimView(VM.DNSResolvers).empty() ? "8.8.8.8 9.9.9.9" : VM.DNSResolvers;
  cmd_ += fmt::format("echo {} > dns.txt;", ShellQuote(base::ReplaceAll(dns, " ", "\n")));
  if (base::ToLower(VM.Template).find("2003") != std::string::npos)
    cmd_ += "echo '255.255.255.0' > netmask.txt;";
  else
    cmd_ += "echo '255.255.255.255' > netmask.txt;";

  if (auto rows = db::Query("SELECT ip, cidr FROM ipv6 WHERE vm = ? ORDER BY id ASC LIMIT 1", VM.Username);
      rows && !rows->rows.empty()) {
    const auto& row = rows->rows[0];
    std::string ip = row[0].Text();
    cmd_ += fmt::format("echo {} > ipv6.txt;", ShellQuote(ip + "a"));
    cmd_ += fmt::format("echo {} > ipv6_gateway.txt;", ShellQuote(ip + "1"));
    cmd_ += fmt::format("echo '{}' > ipv6_cidr.txt;", row[1].Int());
  }

  if (!VM.ResetPassword.empty()) {
    auto password = services::Decrypt(VM.ResetPassword);
    if (!password.empty()) {
      Secrets.push_back({std::string(kRootPasswordSecret), password});
      const std::string var = tasks::SecretVariable(kRootPasswordSecret);
      cmd_ += fmt::format("if [ -n \"${{{0}:-}}\" ]; then printf '%s\\n' \"${0}\" > password.txt; fi;", var);
      (void)db::Exec("UPDATE vm SET reset_password = '' WHERE username = ?", VM.Username);
      VM.ResetPassword.clear();
    }
  }
}

}  // namespace vmscript
