// moxel-test-node: a fake node (harness::TestNode with its own network) that
// runs real VMs, for tests driven from outside C++ such as the browser flows.
//
//   moxel-test-node [--disk NAME]... [--containers [--panel NODE_NAME CONFIG]]
//
// The node has the agent built beside this program as /usr/bin/vm, its VNC
// relay serving port 443, the console login shell and certificate files a
// node's set-up leaves, and
// the real QEMU under TCG behind a wrapper that changes only what a machine
// without KVM needs. Each --disk NAME puts the test guest's disk at
// <disk_dir>NAME.img: a boot sector that paints its screen white on blue with
// a line of text, and answers every byte typed on its serial port, lower-case
// letters turned upper-case (so a reader can tell the guest's answer from a
// local echo) and a carriage return followed by a line feed.
//
// Once ready it prints one JSON line to standard output: address, port, user,
// private_key (PEM), host_address (the caller's end of the node's link),
// state_dir (the stand-ins' state) and disk_dir; with --containers also
// "containers" (see containers.h), an image registry beside the node; with
// --panel also the container manager's proxy on the node, its certificate
// pair made for the panel's NODE_NAME and sealed with CONFIG's key. It
// lives until its standard input closes; the node and everything on it go
// with it.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "panel/services/node/monitor/console_login.h"
#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "tests/harness/boot_disk.h"
#include "tests/harness/test_node.h"
#include "tests/harness/testnode/containers.h"
#include "tests/support/checkout.h"

namespace {

constexpr const char* kDiskDir = "/var/lib/moxel-test/";

std::string GuestDisk() {
  std::string code = {
      '\x31', '\xC0',                  // xor ax, ax
      '\x8E', '\xD8',                  // mov ds, ax
      '\xFB',                          // sti (the timer ends each hlt)
      '\xFC',                          // cld
      '\xB8', '\x00', '\xB8',          // mov ax, 0xb800 (text screen)
      '\x8E', '\xC0',                  // mov es, ax
      '\x31', '\xFF',                  // xor di, di
      '\xB9', '\xD0', '\x07',          // mov cx, 2000 (80 x 25 cells)
      '\xB8', '\x20', '\x1F',          // mov ax, 0x1f20 (blank, white on blue)
      '\xF3', '\xAB',                  // rep stosw
      '\x31', '\xFF',                  // xor di, di
      '\xBE', '\x47', '\x7C',          // mov si, 0x7c47 (the text)
      '\xB4', '\x1F',                  // mov ah, 0x1f
      '\xAC',                          // lodsb
      '\x84', '\xC0',                  // test al, al
      '\x74', '\x03',                  // jz serial
      '\xAB',                          // stosw
      '\xEB', '\xF8',                  // jmp lodsb
      '\xBA', '\xFD', '\x03',          // serial: mov dx, 0x3fd (line status)
      '\xEC',                          // in al, dx
      '\xA8', '\x01',                  // test al, 1 (a byte waits)
      '\x75', '\x03',                  // jnz read
      '\xF4',                          // hlt
      '\xEB', '\xF5',                  // jmp serial
      '\xBA', '\xF8', '\x03',          // read: mov dx, 0x3f8
      '\xEC',                          // in al, dx
      '\x3C', '\x61',                  // cmp al, 'a'
      '\x72', '\x06',                  // jb write
      '\x3C', '\x7A',                  // cmp al, 'z'
      '\x77', '\x02',                  // ja write
      '\x2C', '\x20',                  // sub al, 0x20
      '\xEE',                          // write: out dx, al
      '\x3C', '\x0D',                  // cmp al, 13
      '\x75', '\xE2',                  // jne serial
      '\xB0', '\x0A',                  // mov al, 10
      '\xEE',                          // out dx, al
      '\xEB', '\xDD',                  // jmp serial
  };
  code += "moxel guest screen";
  code += '\0';
  return harness::BootDisk(code);
}

// The start script asks for KVM, the host's CPU model and vhost, none of
// which a machine without /dev/kvm has; everything else reaches QEMU as is.
constexpr const char* kQEMUWrapper = R"(args=()
prev=
for a in "$@"; do
  a=${a//accel=kvm/accel=tcg}
  a=${a//vhost=on/vhost=off}
  if [ "$prev" = -cpu ] && [[ $a == host* ]]; then a=max${a#host}; fi
  args+=("$a")
  prev=$a
done
exec /usr/bin/qemu-system-x86_64 "${args[@]}"
)";

// The node's sshd runs without PAM, and so takes an account that has no
// password (as useradd leaves it) for a locked one; a real node's sshd lets
// its key in. Only the password field changes.
constexpr const char* kUseraddWrapper = R"(/usr/sbin/useradd "$@" || exit
usermod -p '*' "${@: -1}"
)";

int Fail(const std::string& what) {
  std::fprintf(stderr, "moxel-test-node: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> disks;
  bool containers = false;
  testnode::PanelSide panel;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--containers") {
      containers = true;
    } else if (a == "--panel" && i + 2 < argc && *argv[i + 1] && *argv[i + 2]) {
      panel.node_name = argv[++i];
      panel.config_path = argv[++i];
    } else if (a == "--disk" && i + 1 < argc && std::string(argv[i + 1]).find('/') == std::string::npos) {
      disks.push_back(argv[++i]);
    } else {
      return Fail("usage: moxel-test-node [--disk NAME]... [--containers [--panel NODE_NAME CONFIG]]");
    }
  }

  harness::TestNode node({.own_network = true, .start_timeout = std::chrono::minutes(2)});
  if (auto st = node.Start(); !st) return Fail("start: " + st.error().message());
  if (auto st = node.AddStandIn("qemu-system-x86_64", kQEMUWrapper); !st)
    return Fail("qemu wrapper: " + st.error().message());
  if (auto st = node.AddStandIn("useradd", kUseraddWrapper); !st) return Fail("useradd: " + st.error().message());
  if (auto st = base::WriteFileAtomic(node.Dir() + "/console_login", servermon::kConsoleLogin, 0755); !st)
    return Fail("console login: " + st.error().message());

  std::error_code ec;
  std::filesystem::copy_file(support::BuildPath("agent/vm"), node.Dir() + "/vm", ec);
  if (ec) return Fail("agent: " + ec.message());
  if (auto st = base::WriteFileAtomic(node.Dir() + "/guest.img", GuestDisk(), 0644); !st)
    return Fail("guest disk: " + st.error().message());

  std::string copies;
  for (const auto& d : disks)
    copies += "cp " + base::ShellQuote(node.Dir() + "/guest.img") + " " + base::ShellQuote(kDiskDir + d + ".img") + "; ";
  // The node as its set-up leaves it: the agent, the certificate that
  // QEMU's VNC listener and the agent's relay share, and the relay running
  // (on a real node it is a unit that starts at boot).
  const std::string prep =
      "set -e; install -m 0755 " + base::ShellQuote(node.Dir() + "/vm") + " /usr/bin/vm; install -m 0755 " +
      base::ShellQuote(node.Dir() + "/console_login") + " /usr/bin/console_login; mkdir -p " + kDiskDir +
      " /etc/tavrinx/ssl /var/lib/tavrinx/iso; " + copies +
      "cd /etc/tavrinx/ssl; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ca -days 2 "
      "-keyout /tmp/ca.key -out ca-cert.pem 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=node -keyout server-key.pem "
      "-out /tmp/server.csr 2>/dev/null; "
      "openssl x509 -req -in /tmp/server.csr -CA ca-cert.pem -CAkey /tmp/ca.key -CAcreateserial -days 2 "
      "-extfile <(printf 'basicConstraints=critical,CA:FALSE\\nkeyUsage=digitalSignature,keyEncipherment\\n"
      "extendedKeyUsage=serverAuth\\n') -out server-cert.pem 2>/dev/null; chmod 0644 *.pem; "
      "setsid -f /usr/bin/vm vnc </dev/null >/var/log/vm-vnc.log 2>&1; "
      "for i in $(seq 1 600); do curl -sk --max-time 5 https://127.0.0.1/ping 2>/dev/null | grep -qx pong && "
      "break; sleep 0.2; done; curl -sk --max-time 5 https://127.0.0.1/ping; echo";
  auto out = node.Shell(prep, std::chrono::minutes(3));
  if (!out) return Fail("prepare: " + out.error().message());
  if (*out != "pong\n") return Fail("prepare: the VNC relay did not answer: " + *out);

  boost::json::object info{{"address", node.Address()},        {"port", node.Port()},
                           {"user", node.User()},              {"private_key", node.PrivateKeyPEM()},
                           {"host_address", node.HostAddress()}, {"state_dir", node.StateDir()},
                           {"disk_dir", kDiskDir}};
  testnode::ContainerSide side;
  if (containers) {
    if (auto st = testnode::StartContainerSide(node, panel, side, info); !st) return Fail("containers: " + st.error().message());
  }
  std::cout << boost::json::serialize(info) << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // The proxy's folder is the node's: it ends first.
  side = {};
  node.Stop();
  return 0;
}
