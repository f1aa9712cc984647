/*
 * Prepares a Debian-family node. It can first check the running agent's own digest, then reads the
 * OS release file to pick a family. It then runs apt-get update, writes the package manager
 * setting, upgrades, autoremoves and installs the package list. Last, it prints inventory
 * sections. Steps run strictly in this order and every external command goes through Exec, so a
 * failing step stops the run before any later one.
 */
#include "agent/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "agent/exec.h"
#include "agent/output.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace vm {
namespace {

enum class Family { kDebian, kRedHat, kArch, kUnknown };

// Matches substrings anywhere in the lowercased text, so "ID_LIKE=debian" on Ubuntu counts as
// Debian. Debian names are checked first, so text naming both families is treated as Debian.
Family Detect(std::string_view os_release) {
  std::string s = base::ToLower(os_release);
  auto has = [&](std::string_view w) { return s.find(w) != std::string::npos; };
  if (has("debian") || has("ubuntu")) return Family::kDebian;
  if (has("rocky") || has("alma linux") || has("fedora") || has("centos")) return Family::kRedHat;
  if (has("arch linux")) return Family::kArch;
  return Family::kUnknown;
}

// Written in place, not renamed into place: the package manager reads it only
// when the next step starts.
void WriteAptConf(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) Error("Failed to create " + path);
  std::string_view rest = kAptConf;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Err(base::Errorf("write {}: {}", path, strerror(errno)));
    rest.remove_prefix(size_t(n));
  }
  if (::fsync(fd) != 0) Err(base::Errorf("sync {}: {}", path, strerror(errno)));
  ::close(fd);
}

const std::vector<std::string> kPackages = {
    "bwm-ng",
    "dmidecode",
    "dosfstools",
    "drbd-utils",
    "gdisk",
    "htop",
    "iptables",
    "jq",
    "kpartx",
    "lrzsz",
    "lshw",
    "lsof",
    "lvm2",
    "lzop",
    "net-tools",
    "netcat-openbsd",
    "parted",
    "psmisc",
    "pv",
    "qemu-block-extra",
    "qemu-system-x86",
    "rsync",
    "smartmontools",
    "socat",
    "sudo",
    "thin-provisioning-tools",
    "uml-utilities",
    "util-linux",
    "fdisk",
    "ntpdate",
    "incus",
    "incus-client",
};

struct Section {
  std::string_view tag;
  std::string program;
  std::vector<std::string> args;
};

}  // namespace

void Install(const std::vector<std::string>& args, const InstallPaths& paths) {
  if (args.size() == 1) {
    auto self = base::ReadFile(paths.self);
    if (!self) Fatal(self.error().message());
    // The digest is compared as exact text, so an upper-case hex digest reports out of date. With
    // zero, or two or more, arguments the check is skipped.
    if (base::HexEncode(crypto::Sha256(*self)) != args[0]) Error(paths.self + " is out of date");
  }

  auto os = base::ReadFile(paths.os_release);
  if (!os) Err(os.error());
  switch (Detect(*os)) {
    case Family::kDebian:
      break;
    case Family::kRedHat:
    // Red Hat and Arch systems are recognised but left untouched, and the run ends with no output.
    case Family::kArch:
      return;
    case Family::kUnknown:
      Error("Unsupported Operating System in " + paths.os_release);
  }

  Info("Updating APT");
  Exec("apt-get", {"-y", "update"});
  // Written after the update and before the upgrade, so upgrade, autoremove and install all run
  // with it.
  WriteAptConf(paths.apt_conf);
  Info("Updating Packages");
  Exec("apt-get", {"-y", "upgrade"});
  Info("Cleaning up Packages");
  Exec("apt-get", {"-y", "autoremove"});
  Info("Installing Packages");
  std::vector<std::string> install{"-y", "-f", "install"};
  install.insert(install.end(), kPackages.begin(), kPackages.end());
  Exec("apt-get", install);

  const Section inventory[] = {
      {"iproute", "ip", {"route"}}, {"df", "df", {"-m"}},
      {"fdisk", "fdisk", {"-l"}},   {"sfdisk", "sfdisk", {"--list-free", "--bytes"}},
      {"pvscan", "pvscan", {}},     {"mount", "mount", {}},
  };
  // Each tool's output is wrapped in [tag] and [/tag] lines. A failing tool ends the run before
  // its closing line is printed.
  for (const auto& s : inventory) {
    PrintLine("[" + std::string(s.tag) + "]");
    Exec(s.program, s.args);
    PrintLine("[/" + std::string(s.tag) + "]");
  }
  Info("Complete");
}

}  // namespace vm
