// The QMP subcommands against a real QEMU.
#include <gtest/gtest.h>

#include <filesystem>

#include "vm/qmp.h"
#include "vm/qmp_commands.h"
#include "vm/testing.h"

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

}  // namespace
}  // namespace vm
