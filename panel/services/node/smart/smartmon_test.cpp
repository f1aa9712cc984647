// The SMART monitor against a fake node whose smartctl reports a healthy, a
// failing and an unreadable disk, with alerts delivered to a real SMTP
// server; and the readers of lsblk and smartctl output on their own.
#include "panel/services/node/smart/smartmon.h"

#include <gtest/gtest.h>

#include "panel/config/config.h"
#include "panel/config/ini.h"
#include "panel/db/db.h"
#include "panel/services/mail/mailer.h"
#include "panel/services/mail/mailtest/smtpd.h"
#include "panel/services/node/monitor/fleet_test.h"
#include "pkg/base/file.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace smartmon {
namespace {

using servermon::testing::Fleet;
using servermon::testing::Log;

TEST(ParseSMART, ReadsTheFiguresOfAtaAndNvmeReports) {
  struct Case {
    const char* name;
    std::string output;
    std::string health;
    int64_t hours;
    std::string writes;
    int life;
  };
  const Case cases[] = {
      {"the later health line wins",
       "SMART overall-health self-assessment test result: PASSED\nSMART Health Status: FAILED!\n", "failing", 0, "", 0},
      {"a passed self-assessment", "SMART overall-health self-assessment test result: PASSED\n", "healthy", 0, "", 0},
      {"SCSI health OK", "SMART Health Status: OK\n", "healthy", 0, "", 0},
      {"no health line", "Smartctl open device: /dev/sdz failed: No such device\n", "unknown", 0, "", 0},
      {"NVMe hours with a thousands comma and percentage used",
       "Power On Hours:                     1,234\nPercentage Used:                    3%\n", "unknown", 1234, "", 97},
      {"ATA attribute hours",
       "  9 Power_On_Hours          0x0032   099   099   000    Old_age   Always       -       5120\n", "unknown", 5120,
       "", 0},
      {"ATA hours with minutes are not a number",
       "  9 Power_On_Hours          0x0032   099   099   000    Old_age   Always       -       1234h+05m\n", "unknown",
       0, "", 0},
      {"NVMe units written with smartctl's own figure", "Data Units Written:                 2,000,000 [1.02 TB]\n",
       "unknown", 0, "1.02 TB", 0},
      {"NVMe units written without one", "Data Units Written:                 2,000,000\n", "unknown", 0, "1.02 TB", 0},
      {"ATA LBAs written and wear",
       "241 Total_LBAs_Written      0x0032   099   099   000    Old_age   Always       -       4000000000\n"
       "177 Wear_Leveling_Count     0x0013   093   093   000    Pre-fail  Always       -       70\n",
       "unknown", 0, "2.05 TB", 93},
  };
  for (const auto& c : cases) {
    DiskHealth d;
    ParseSMARTOutput(c.output, d);
    EXPECT_EQ(d.Health, c.health) << c.name;
    EXPECT_EQ(d.Hours, c.hours) << c.name;
    EXPECT_EQ(d.Writes, c.writes) << c.name;
    EXPECT_EQ(d.Life, c.life) << c.name;
  }
}

// Only sda and nvme0n1 survive: loop0 and sr0 fail the TYPE check, md0 is a disk but has a skipped
// prefix, sdb has no SIZE, and the blank line is passed over. The nvme line's surrounding spaces
// are trimmed, and its \x22 escapes become quotes.
TEST(ParseDiskList, KeepsPhysicalDisksWithTheirModelAndSerial) {
  auto disks = ParseDiskList(
      "NAME=\"sda\" TYPE=\"disk\" SIZE=\"1.8T\" MODEL=\"Samsung SSD 860 EVO\" SERIAL=\"S3Z9NB0K\"\n"
      "NAME=\"loop0\" TYPE=\"loop\" SIZE=\"63.3M\" MODEL=\"\" SERIAL=\"\"\n"
      "NAME=\"sr0\" TYPE=\"rom\" SIZE=\"1024M\" MODEL=\"QEMU DVD-ROM\" SERIAL=\"QM00003\"\n"
      "NAME=\"md0\" TYPE=\"disk\" SIZE=\"10G\" MODEL=\"\" SERIAL=\"\"\n"
      "NAME=\"sdb\" TYPE=\"disk\" SIZE=\"\" MODEL=\"\" SERIAL=\"\"\n"
      "\n"
      "  NAME=\"nvme0n1\" TYPE=\"disk\" SIZE=\"477G\" MODEL=\"WD\\x22Blue\\x22 SN570\" SERIAL=\"\"  \n");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].Device, "/dev/sda");
  EXPECT_EQ(disks[0].Size, "1.8T");
  EXPECT_EQ(disks[0].Model, "Samsung SSD 860 EVO");
  EXPECT_EQ(disks[0].Serial, "S3Z9NB0K");
  EXPECT_EQ(disks[0].Health, "unknown");
  EXPECT_EQ(disks[1].Device, "/dev/nvme0n1");
  EXPECT_EQ(disks[1].Name, "nvme0n1");
  EXPECT_EQ(disks[1].Model, "WD\"Blue\" SN570");
  EXPECT_EQ(disks[1].Serial, "");
}

// 812 hours, read from field 9 of the attribute line.
constexpr const char* kHealthy =
    "SMART overall-health self-assessment test result: PASSED\n"
    "  9 Power_On_Hours          0x0032   099   099   000    Old_age   Always       -       812\n";
// 41234 hours, plus 4e9 LBAs that become "2.05 TB", as the alert mail later shows.
constexpr const char* kFailing =
    "SMART overall-health self-assessment test result: FAILED!\n"
    "  9 Power_On_Hours          0x0032   099   099   000    Old_age   Always       -       41234\n"
    "241 Total_LBAs_Written      0x0032   099   099   000    Old_age   Always       -       4000000000\n";

// One fake machine is registered under three host names, so only the flags decide which rows a
// pass reads. Of the four users, only root and ops are admins with an address, and so only they
// can be recipients.
class SmartFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.Start()) << node_.LogText();
    ASSERT_NO_FATAL_FAILURE(fleet_.Start());
    ASSERT_NO_FATAL_FAILURE(fleet_.AddNode("n1", node_, "installed = 100, enabled = 1, smart_check = 1"));
    // The same machine twice more: once not checked, once switched off.
    ASSERT_NO_FATAL_FAILURE(fleet_.AddNode("unchecked", node_, "installed = 100, enabled = 1, smart_check = 0"));
    ASSERT_NO_FATAL_FAILURE(fleet_.AddNode("disabled", node_, "installed = 100, enabled = 0, smart_check = 1"));
    ASSERT_TRUE(
        db::Exec("INSERT INTO users (username, email, level) VALUES ('root', 'root@example.test', 'admin'), "
                 "('ops', 'ops@example.test', 'admin'), ('noaddr', '', 'admin'), "
                 "('cust', 'cust@example.test', 'user')"));
    ASSERT_TRUE(smtp_.Ok()) << smtp_.Error();

    // The fake node's disks: lsblk lists them, smartctl reads each.
    ASSERT_TRUE(base::MakeDirs(node_.StateDir() + "/answers"));
    ASSERT_TRUE(base::MakeDirs(node_.StateDir() + "/smart"));
    // loop0 is filtered out by the parser, and sdc gets no smart file, so its report has no health
    // line and stays "unknown".
    ASSERT_TRUE(
        base::WriteFileAtomic(node_.StateDir() + "/answers/lsblk",
                              "NAME=\"sda\" TYPE=\"disk\" SIZE=\"1.8T\" MODEL=\"Samsung SSD 860\" SERIAL=\"S3Z9\"\n"
                              "NAME=\"sdb\" TYPE=\"disk\" SIZE=\"3.6T\" MODEL=\"WDC WD40EFRX\" SERIAL=\"WD-WCC7\"\n"
                              "NAME=\"loop0\" TYPE=\"loop\" SIZE=\"63.3M\" MODEL=\"\" SERIAL=\"\"\n"
                              "NAME=\"sdc\" TYPE=\"disk\" SIZE=\"500G\" MODEL=\"\" SERIAL=\"\"\n",
                              0644));
    ASSERT_TRUE(base::WriteFileAtomic(node_.StateDir() + "/smart/sda", kHealthy, 0644));
    // smartctl marks a failing disk in its exit status, and still reports.
    ASSERT_TRUE(base::WriteFileAtomic(node_.StateDir() + "/smart/sdb", kFailing, 0644));
    // A nonzero smartctl exit code; the monitor must still read the report that comes with it.
    ASSERT_TRUE(base::WriteFileAtomic(node_.StateDir() + "/smart/sdb.rc", "8\n", 0644));

    mail::Options mo;
    // No pause between sends, so queued mail reaches the test server at once.
    mo.pause = std::chrono::milliseconds(0);
    mailer_ = std::make_unique<mail::Mailer>(mo);
    mailer_->Start();
    Configure(true);
  }
  void TearDown() override { mailer_.reset(); }

  // The SMTP settings pointing at the test's server, or none at all.
  void Configure(bool smtp) {
    auto& ini = config::Shared();
    ASSERT_TRUE(ini.Set("smtp_host", smtp ? smtp_.Addr() : ""));
    ASSERT_TRUE(ini.Set("smtp_port", std::to_string(smtp_.Port())));
    ASSERT_TRUE(ini.Set("smtp_from", "panel@example.test"));
    ASSERT_TRUE(ini.Set("smtp_tls", "0"));
    ASSERT_TRUE(config::Save());
    ASSERT_TRUE(config::Reload());
  }

  // The Manager is built in place and returned, since it cannot be copied. It uses the test mailer
  // and the fake clock, which starts at 1,700,000,000.
  Manager Monitor() {
    Options o;
    o.mailer = mailer_.get();
    o.clock = clock_.Fn();
    return Manager(o);
  }

  // -1 marks a failed query, so it can never be mistaken for a real count.
  int64_t Alerts() { return db::Get<int64_t>("SELECT COUNT(*) FROM alerts").value_or(-1); }
  size_t SmartctlCalls() { return node_.Calls("smartctl").size(); }

  harness::TestNode node_{{.own_network = true}};
  Fleet fleet_;
  mailtest::SMTPServer smtp_;
  std::unique_ptr<mail::Mailer> mailer_;
  support::FakeClock clock_{1'700'000'000};
};

TEST_F(SmartFleet, AFailingDiskIsMailedOnceADayAndRecorded) {
  Log log;
  Manager m = Monitor();
  m.CheckAllServers();
  ASSERT_TRUE(smtp_.WaitMessages(1));
  // Only the node that is enabled and checked was read: three disks.
  EXPECT_EQ(SmartctlCalls(), 3u);

  auto got = smtp_.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mail_from, "panel@example.test");
  // Only the two admins with addresses receive mail, in the order the users query returns them.
  EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"root@example.test", "ops@example.test"}));
  EXPECT_NE(got[0].content.find("Subject: [Tavrinx] SMART Failure: /dev/sdb on n1\r\n"), std::string::npos)
      << got[0].content;
  EXPECT_NE(got[0].content.find("SMART disk failure detected!\r\n\r\nServer: n1\r\nDevice: /dev/sdb\r\n"
                                "Model: WDC WD40EFRX\r\nSerial: WD-WCC7\r\nHealth: failing\r\n"
                                "Power-On Hours: 41234\r\nTotal Writes: 2.05 TB\r\n\r\n"
                                "Please replace this disk immediately.\r\n"),
            std::string::npos)
      << got[0].content;

  auto row = db::Query("SELECT a.node, a.created_at, a.updated, a.message FROM alerts a");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->rows.size(), 1u);
  EXPECT_EQ(row->rows[0][0].Int(), *db::Get<int64_t>("SELECT id FROM nodes WHERE hostname = 'n1'"));
  // Both timestamps come from the fake clock at the time of the pass.
  EXPECT_EQ(row->rows[0][1].Int(), 1'700'000'000);
  EXPECT_EQ(row->rows[0][2].Int(), 1'700'000'000);
  EXPECT_EQ(row->rows[0][3].Text(), "SMART failure: /dev/sdb");

  // Six hours on: the disk still fails, and is passed over.
  clock_.Advance(6 * 3600);
  m.CheckAllServers();
  EXPECT_TRUE(log.WaitFor("SMART Monitor: [n1] Skipping alert for /dev/sdb (already alerted within 24h)"));
  // A full day after the alert it is mailed again.
  clock_.Advance(86400 - 6 * 3600);
  m.CheckAllServers();
  ASSERT_TRUE(smtp_.WaitMessages(2));
  EXPECT_EQ(Alerts(), 2);
  EXPECT_EQ(log.Count("Alert queued for /dev/sdb"), 2u);
  // The healthy sda never reaches SendAlert, so it never appears in the log.
  EXPECT_EQ(log.Count("/dev/sda"), 0u) << log.All();
}

TEST_F(SmartFleet, AnAlertThatCannotBeMailedStillWaitsItsDay) {
  ASSERT_NO_FATAL_FAILURE(Configure(false));
  Log log;
  Manager m = Monitor();
  // The first pass stamps last_alert_ before it finds SMTP missing, so the second pass only logs
  // the skip.
  m.CheckAllServers();
  m.CheckAllServers();
  EXPECT_EQ(log.Count("SMART Monitor: [WARN] No SMTP configured, cannot send alert for n1 /dev/sdb"), 1u) << log.All();
  EXPECT_EQ(log.Count("Skipping alert for /dev/sdb"), 1u);
  EXPECT_EQ(Alerts(), 0);

  // No administrator with an address: no mail and no row either.
  ASSERT_NO_FATAL_FAILURE(Configure(true));
  ASSERT_TRUE(db::Exec("UPDATE users SET email = '' WHERE level = 'admin'"));
  // The advance clears the spacing. With no admin address, SendAlert returns before it queues mail
  // or inserts an alert row.
  clock_.Advance(86400);
  m.CheckAllServers();
  EXPECT_EQ(log.Count("SMART Monitor: [WARN] No admin emails configured"), 1u) << log.All();
  EXPECT_EQ(Alerts(), 0);
  EXPECT_TRUE(smtp_.Messages().empty());
}

// CheckServer ignores smart_check and enabled and reads whatever host it is given.
TEST_F(SmartFleet, TheViewReadsAnyNodeAndAnUnreachableOneIsSkipped) {
  Manager m = Monitor();
  // The unchecked node is never part of a pass, but its view reads it.
  auto disks = m.CheckServer("unchecked");
  ASSERT_TRUE(disks) << disks.error().message();
  // The three disks keep lsblk's order: sda healthy, sdb failing, sdc unknown.
  ASSERT_EQ(disks->size(), 3u);
  EXPECT_EQ((*disks)[0].Health, "healthy");
  EXPECT_EQ((*disks)[0].Hours, 812);
  EXPECT_EQ((*disks)[1].Health, "failing");
  EXPECT_EQ((*disks)[2].Device, "/dev/sdc");
  EXPECT_EQ((*disks)[2].Health, "unknown");
  for (const auto& d : *disks) EXPECT_EQ(d.LastTested, 1'700'000'000) << d.Device;

  // A node without disks answers an empty list.
  ASSERT_TRUE(base::WriteFileAtomic(node_.StateDir() + "/answers/lsblk", "", 0644));
  // An empty lsblk answer is a success with no disks, not an error.
  auto none = m.CheckServer("unchecked");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Log log;
  // With the node down, listing disks fails for n1. The pass logs that and moves on, so no alert
  // is written.
  node_.Stop();
  m.CheckAllServers();
  EXPECT_TRUE(log.WaitFor("SMART Monitor: [n1] check failed: failed to list disks: "));
  EXPECT_EQ(Alerts(), 0);
}

TEST_F(SmartFleet, StartRunsAPassAtOnceAndStopEndsTheMonitor) {
  Log log;
  {
    Manager m = Monitor();
    // The first thread runs an immediate pass, which mails sdb. The periodic thread waits its
    // six-hour default interval, so it adds nothing within the test.
    m.Start();
    m.Start();  // already running: nothing more
    ASSERT_TRUE(smtp_.WaitMessages(1));
    m.Stop();
    m.Stop();
    // The second Stop finds the manager not running and logs nothing.
    EXPECT_EQ(log.Count("SMART Monitor: Stopped"), 1u);
  }
  // By now the destructor has joined both threads, so no late pass can have sent a second mail.
  EXPECT_EQ(smtp_.Messages().size(), 1u);
  EXPECT_EQ(Alerts(), 1);
}

}  // namespace
}  // namespace smartmon
