#include "agent/install.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "agent/testing.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace vm {
namespace {

const std::string kDebian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";

std::string Stage(const std::string& s) { return "\n\x1b[94mTavrinx\x1b[0m> " + s + "\n"; }

// Each stand-in says what it was asked and under which front end; the one
// whose call begins with `fail` fails. A node has no sfdisk or pvscan output
// worth matching, so the inventory tools are stand-ins too.
void Tools(testing::Node& node, const std::string& fail = "") {
  std::string log = node.Dir() + "/calls";
  for (std::string t : {"apt-get", "ip", "df", "fdisk", "sfdisk", "pvscan", "mount"}) {
    node.StandIn(t, "echo \"" + t + " $* ($DEBIAN_FRONTEND)\" >> '" + log + "'\n" + "f='" + fail + "'\n" +
                        "if [ -n \"$f\" ]; then case \"" + t + " $*\" in \"$f\"*) echo " + t +
                        " broke >&2; exit 100;; esac; fi\n" + "echo \"" + t + " $*\"");
  }
}

std::string Calls(const testing::Node& node) { return base::ReadFile(node.Dir() + "/calls").value_or(""); }

// Heartbeat lines come from the clock, so a loaded machine may add some to
// any step; they are judged apart.
std::string WithoutHeartbeats(const std::string& out) {
  std::string r;
  for (const auto& l : base::Split(out, "\n"))
    if (!RE2::FullMatch(l, "[0-9]+")) r += l + "\n";
  return r.substr(0, r.size() - 1);
}

const std::string kPackages =
    "bwm-ng dmidecode dosfstools drbd-utils gdisk htop iptables jq kpartx lrzsz lshw lsof lvm2 lzop net-tools "
    "netcat-openbsd parted psmisc pv qemu-block-extra qemu-system-x86 rsync smartmontools socat sudo "
    "thin-provisioning-tools uml-utilities util-linux fdisk ntpdate incus incus-client";

TEST(Install, ProvisionsADebianNode) {
  testing::Node node;
  node.Put("/etc/os-release", kDebian);
  node.Remove("/etc/apt/apt.conf.d/local");
  node.Keep("/etc/apt/apt.conf.d/local");
  Tools(node);
  auto r = node.Vm({"install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(WithoutHeartbeats(r.out), Stage("Updating APT") + "apt-get -y update\n" + Stage("Updating Packages") +
                                          "apt-get -y upgrade\n" + Stage("Cleaning up Packages") +
                                          "apt-get -y autoremove\n" + Stage("Installing Packages") +
                                          "apt-get -y -f install " + kPackages +
                                          "\n[iproute]\nip route\n[/iproute]\n"
                                          "[df]\ndf -m\n[/df]\n"
                                          "[fdisk]\nfdisk -l\n[/fdisk]\n"
                                          "[sfdisk]\nsfdisk --list-free --bytes\n[/sfdisk]\n"
                                          "[pvscan]\npvscan \n[/pvscan]\n"
                                          "[mount]\nmount \n[/mount]\n" +
                                          Stage("Complete"));
  EXPECT_EQ(r.err, "");
  // Every tool runs with the non-interactive front end, whatever the caller had.
  EXPECT_EQ(Calls(node),
            "apt-get -y update (noninteractive)\napt-get -y upgrade (noninteractive)\n"
            "apt-get -y autoremove (noninteractive)\napt-get -y -f install " +
                kPackages +
                " (noninteractive)\nip route (noninteractive)\ndf -m (noninteractive)\n"
                "fdisk -l (noninteractive)\nsfdisk --list-free --bytes (noninteractive)\n"
                "pvscan  (noninteractive)\nmount  (noninteractive)\n");
  EXPECT_EQ(node.Kept("/etc/apt/apt.conf.d/local"),
            "Dpkg::Options {\n  \"--force-confdef\";\n  \"--force-confold\";\n}\n");
  EXPECT_EQ(node.Kept("/etc/apt/apt.conf.d/local").size(), 60u);
}

// The package setting replaces whatever an earlier run or an admin left.
TEST(Install, AptSettingIsEmptiedAndWrittenWithItsMode) {
  testing::Node node;
  node.Put("/etc/os-release", kDebian);
  node.Put("/etc/apt/apt.conf.d/local", std::string(500, '#') + "\n");
  node.Keep("/etc/apt/apt.conf.d/local");
  Tools(node, "apt-get -y upgrade");
  auto r = node.Vm({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(node.Kept("/etc/apt/apt.conf.d/local"), std::string(kAptConf));

  testing::Node fresh;  // created by the agent: 0666 less the caller's mask
  fresh.umask = "000";
  fresh.Put("/etc/os-release", kDebian);
  fresh.Remove("/etc/apt/apt.conf.d/local");
  fresh.Keep("/etc/apt/apt.conf.d/local");
  Tools(fresh, "apt-get -y upgrade");
  fresh.Vm({"install"});
  struct stat st {};
  ASSERT_EQ(::stat((fresh.Dir() + "/kept/etc/apt/apt.conf.d/local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// A failing step ends the run there, status 1, with the failing command's
// own message and the agent's error line; later steps never run.
TEST(Install, StopsAtTheFailingStep) {
  struct Case {
    std::string fail;
    std::string last_out;  // what stdout ends with, before the error line
    std::string last_call;
  } cases[] = {
      {"apt-get -y update", Stage("Updating APT"), "apt-get -y update (noninteractive)\n"},
      {"apt-get -y upgrade", Stage("Updating Packages"), "apt-get -y upgrade (noninteractive)\n"},
      {"apt-get -y -f install", Stage("Installing Packages"),
       "apt-get -y -f install " + kPackages + " (noninteractive)\n"},
      // a section without its tool never closes
      {"fdisk -l", "[/df]\n[fdisk]\n", "fdisk -l (noninteractive)\n"},
      {"mount", "[/pvscan]\n[mount]\n", "mount  (noninteractive)\n"},
  };
  for (const auto& c : cases) {
    testing::Node node;
    node.Put("/etc/os-release", kDebian);
    Tools(node, c.fail);
    auto r = node.Vm({"install"});
    EXPECT_EQ(r.status, 1) << c.fail;
    std::string out = WithoutHeartbeats(r.out);
    EXPECT_TRUE(RE2::FullMatch(
        out, "(?s).*" + RE2::QuoteMeta(c.last_out) + R"(\nError: [a-z-]+: exit status 100 \(exec\.cpp#[0-9]+\)\n)"))
        << c.fail << ":\n"
        << out;
    EXPECT_FALSE(out.find("Complete") != std::string::npos) << c.fail;
    EXPECT_TRUE(Calls(node).ends_with(c.last_call)) << c.fail << ":\n" << Calls(node);
    EXPECT_NE(r.err.find(" broke\n"), std::string::npos) << c.fail << ": " << r.err;
  }
}

TEST(Install, SystemFamilyAndSelfCheck) {
  std::string digest = base::HexEncode(crypto::Sha256(base::ReadFile(VM_BINARY).value_or("")));
  struct Case {
    std::string os_release;  // "-" for none at all
    std::vector<std::string> args;
    int status;
    std::string out;  // "*" for a full run; a prefix otherwise
  } cases[] = {
      {"NAME=\"Ubuntu\"\nID_LIKE=debian\n", {"install"}, 0, "*"},
      {"NAME=Debian\n", {"install", digest}, 0, "*"},
      {"NAME=Debian\n", {"install", base::ToUpper(digest)}, 1, "\nError: /usr/bin/vm is out of date\n"},
      {"NAME=Debian\n", {"install", std::string(64, '0')}, 1, "\nError: /usr/bin/vm is out of date\n"},
      // two or more arguments skip the check
      {"NAME=Debian\n", {"install", std::string(64, '0'), "x"}, 0, "*"},
      {"NAME=\"Rocky Linux\"\n", {"install"}, 0, ""},
      {"NAME=\"AlmaLinux\"\nPRETTY_NAME=\"Alma Linux 9\"\n", {"install"}, 0, ""},
      {"NAME=\"Arch Linux\"\n", {"install"}, 0, ""},
      {"NAME=Gentoo\n", {"install"}, 1, "\nError: Unsupported Operating System in /etc/os-release\n"},
      {"-", {"install"}, 1, "\nError: open /etc/os-release: "},
  };
  for (const auto& c : cases) {
    testing::Node node;
    if (c.os_release == "-") {
      node.Remove("/etc/os-release");
    } else {
      node.Put("/etc/os-release", c.os_release);
    }
    Tools(node);
    auto r = node.Vm(c.args);
    std::string what = c.os_release + " " + std::to_string(c.args.size());
    EXPECT_EQ(r.status, c.status) << what << r.out;
    if (c.out == "*")
      EXPECT_TRUE(r.out.ends_with(Stage("Complete"))) << what << r.out;
    else if (c.out.empty())
      EXPECT_EQ(r.out, "") << what;
    else
      EXPECT_TRUE(r.out.starts_with(c.out)) << what << ": " << r.out;
    if (c.status == 1) {
      EXPECT_EQ(Calls(node), "") << what;
    }
  }
}

TEST(Install, SelfCheckWithoutTheProgramIsFatal) {
  testing::Node node;
  node.Put("/etc/os-release", kDebian);
  node.Remove("/usr/bin/vm");
  Tools(node);
  node.program = VM_BINARY;
  auto r = node.Vm({"install", std::string(64, 'a')});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(RE2::FullMatch(r.err, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d open /usr/bin/vm: .*\n)")) << r.err;
}

// A section tool that outlasts the first heartbeat shows it inside its own
// section. The stand-in waits for the "0" rather than for a time.
TEST(Install, HeartbeatInsideASlowSection) {
  testing::Node node;
  node.Put("/etc/os-release", kDebian);
  Tools(node);
  node.StandIn("df",
               "i=0\n"
               "while ! sed -n '/^\\[df\\]$/,$p' '" +
                   node.OutPath() +
                   "' | grep -qx 0; do\n"
                   "  i=$((i+1)); [ $i -lt 1200 ] || exit 7; sleep 0.1\n"
                   "done\n"
                   "echo 'Filesystem 1M-blocks'");
  auto r = node.Vm({"install"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(RE2::PartialMatch(r.out, R"(\n\[df\]\n0\n(\d+\n)*Filesystem 1M-blocks\n\[/df\]\n)")) << r.out;
}

}  // namespace
}  // namespace vm
