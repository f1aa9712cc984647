// The QMP subcommands against a real QEMU.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/peer_testing.h"
#include "agent/qmp.h"
#include "agent/qmp_commands.h"
#include "agent/testing.h"
#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

bool Holds(QMPClient& c, const std::string& file) {
  auto found = c.FindDeviceByFile(file);
  EXPECT_TRUE(found) << found.error().message();
  return found && !found->first.empty();
}

TEST(QEMU, HotPluggedDiskIsEjectedAndTheBootDiskStays) {
  testing::Node node;  // for its folder
  std::string os = node.Dir() + "/vm101_os.img", data = node.Dir() + "/vm101_data.img";
  std::filesystem::resize_file((std::ofstream(os), os), 16 << 20);
  std::filesystem::resize_file((std::ofstream(data), data), 16 << 20);
  testing::QEMU qemu(node.Dir() + "/vm101.sock",
                     {"-S", "-drive", "file=" + os + ",format=raw,if=virtio", "-device", "virtio-scsi-pci,id=scsi0"});
  ASSERT_TRUE(qemu.Running());

  auto c = QMPClient::Open(node.Dir() + "/vm101.sock");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Execute("blockdev-add", {{"driver", "file"}, {"filename", data}, {"node-name", "hd1"}}));
  ASSERT_TRUE(
      (*c)->Execute("device_add", {{"driver", "scsi-hd"}, {"drive", "hd1"}, {"id", "disk1"}, {"bus", "scsi0.0"}}));
  ASSERT_TRUE(Holds(**c, data));
  (*c)->Close();  // QEMU serves one monitor client at a time

  QMPOptions opt{.socket_dir = node.Dir(), .unplug_wait = 500ms, .backend_wait = 10ms};
  auto r = testing::InChild([&] { DiskEject({"vm101", data}, opt); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Disk ejected from VM\n");
  c = QMPClient::Open(node.Dir() + "/vm101.sock");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(Holds(**c, data));
  // the backend went too, so the node name is free for the next disk
  EXPECT_TRUE((*c)->Execute("blockdev-add", {{"driver", "file"}, {"filename", data}, {"node-name", "hd1"}}));

  (*c)->Close();

  r = testing::InChild([&] { DiskEject({"vm101", os}, opt); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Cannot eject boot disk - VM must be stopped first\n");

  r = testing::InChild([&] { DiskEject({"vm101", node.Dir() + "/other.img"}, opt); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Disk not found in VM\n");

  c = QMPClient::Open(node.Dir() + "/vm101.sock");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(Holds(**c, os));
  // a second client meanwhile is turned away in time, not left hanging
  auto second = QMPClient::Open(node.Dir() + "/vm101.sock", 500ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "failed to read QMP greeting: read: i/o timeout");
}

// A program of the agent running in the background, its output in a file;
// ended with SIGTERM.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv{VM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(a[0], a.data());
      std::_Exit(127);
    }
    ::close(out);
  }
  ~Background() { Stop(); }
  // The exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// The console as a person sees it: serial output of a running VM reaches
// `console-attach` in a terminal, typing reaches the VM, and the client
// stays through a restart of the logger.
TEST(QEMU, SerialConsoleInATerminalSurvivesALoggerRestart) {
  testing::Node node;  // for its folder
  const std::string dir = node.Dir();
  auto [asm_out, asm_status] = support::RunCommand(fmt::format(
      "as --32 -o {0}/guest.o {1} && ld -m elf_i386 -Ttext=0x7c00 --oformat=binary -o {0}/guest.bin {0}/guest.o 2>&1",
      base::ShellQuote(dir), base::ShellQuote(support::SourcePath("agent/testdata/serial_guest.s"))));
  ASSERT_EQ(asm_status, 0) << asm_out;

  // The paths are the node's own; the name keeps parallel runs apart.
  const std::string user = fmt::format("vmcon{}", ::getpid());
  const std::string serial = "/tmp/console/" + user + ".sock";
  std::filesystem::create_directories("/tmp/console");
  struct Cleanup {
    std::string user;
    ~Cleanup() {
      std::filesystem::remove("/tmp/console/" + user + ".sock");
      std::filesystem::remove("/tmp/console/" + user + ".client.sock");
    }
  } cleanup{user};
  testing::QEMU qemu(dir + "/qmp.sock",
                     {"-drive", "file=" + dir + "/guest.bin,format=raw,if=ide", "-chardev",
                      "socket,id=ser0,path=" + serial + ",server=on,wait=off", "-serial", "chardev:ser0"});
  ASSERT_TRUE(qemu.Running());
  auto logger = std::make_unique<Background>(std::vector<std::string>{"console", user}, dir + "/logger.log");

  const std::string tmux = "tmux -S " + base::ShellQuote(dir + "/tmux.sock") + " ";
  ASSERT_TRUE(testing::WriteFile(dir + "/tmux.conf", "set -g remain-on-exit on\nset -g history-limit 10000\n"));
  // The pane's shell records how the client ended. tmux itself is no
  // witness: on a loaded machine its server now and then never reaps a
  // pane's process, and the pane then stays dead with no exit status.
  const std::string status = dir + "/status";
  auto [_, started] =
      support::RunCommand(tmux + "-f " + base::ShellQuote(dir + "/tmux.conf") + " new-session -d -s t -x 100 -y 30 " +
                          base::ShellQuote(fmt::format("{} console-attach {}; echo $? >{}", base::ShellQuote(VM_BINARY),
                                                       user, base::ShellQuote(status))));
  ASSERT_EQ(started, 0);
  struct Server {
    std::string tmux;
    ~Server() { support::RunCommand(tmux + "kill-server"); }
  } server{tmux};
  auto screen = [&] { return support::RunCommand(tmux + "capture-pane -p -J -S - -t t").first; };
  auto keys = [&](const std::string& k) { support::RunCommand(tmux + "send-keys -t t " + k); };
  // What the terminal shows after the last `mark`, once it holds `want`.
  auto shows_after = [&](const std::string& mark, const std::string& want) {
    return testing::WaitFor(
        [&] {
          std::string s = screen();
          size_t at = mark.empty() ? 0 : s.rfind(mark);
          return at != std::string::npos && s.find(want, at) != std::string::npos;
        },
        std::chrono::minutes(3));
  };

  ASSERT_TRUE(shows_after("", "tick")) << screen();
  keys("x");
  EXPECT_TRUE(shows_after("", "[x]")) << screen();

  EXPECT_EQ(logger->Stop(), 0);
  EXPECT_TRUE(shows_after("", "[Console disconnected, reconnecting...]")) << screen();
  logger = std::make_unique<Background>(std::vector<std::string>{"console", user}, dir + "/logger.log");
  EXPECT_TRUE(shows_after("[Reconnected]", "tick")) << screen();
  keys("y");
  EXPECT_TRUE(shows_after("[Reconnected]", "[y]")) << screen();

  keys("C-\\\\");
  EXPECT_TRUE(testing::WaitFor([&] { return base::ReadFile(status).value_or("") == "0\n"; }, std::chrono::minutes(3)))
      << screen();
  EXPECT_TRUE(shows_after("", "[Disconnected]")) << screen();
}

}  // namespace
}  // namespace vm
