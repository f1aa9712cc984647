/*
 * Tests the model layer: how permission strings split, how status and flag predicates compare, how
 * the default ISO quota is read from the config table, and how models turn into JSON and back.
 * Most cases work on plain structs in memory. The quota test first connects a SQLite database in a
 * fresh temporary directory, because GetDefaultISOQuota reads through db. The JSON cases check key
 * order and which fields are left out.
 */
#include "panel/models/models.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "panel/db/db.h"
#include "panel/models/json.h"

namespace {

using models::ToJSON;

// Collects keys in the object's own order, so comparing against a vector checks ordering as well
// as presence.
std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// Empty pieces are dropped but spaces stay, and HasPermission matches whole pieces exactly, so "
// create_vm" is granted and "create_vm" is not.
TEST(PermissionsTest, ItemsAreSplitOnCommasAndNeverTrimmed) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {",create_vm,,view,", {"create_vm", "view"}},
      {"view, create_vm", {"view", " create_vm"}},
      {"a\xff,b", {"a\xEF\xBF\xBD", "b"}},  // invalid UTF-8 reads as U+FFFD
      {"\xc3\xa9t\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    models::User u;
    u.Permissions = c.text;
    EXPECT_EQ(u.GetPermissions(), c.items) << c.text;
  }
  models::User u;
  u.Permissions = "view, create_vm";
  EXPECT_FALSE(u.HasPermission("create_vm"));
  EXPECT_TRUE(u.HasPermission(" create_vm"));
  // An empty string yields no items, so even the empty name is never granted.
  u.Permissions = "";
  EXPECT_FALSE(u.HasPermission(""));
}

// Both "Scheduled" and "Pending" count as pending, while lowercase "pending" matches no predicate
// at all.
TEST(PredicatesTest, ExactCaseSensitiveComparisons) {
  models::Task t;
  struct {
    const char* status;
    bool pending, complete, failed, in_progress;
  } tasks[] = {{"Scheduled", true, false, false, false}, {"Pending", true, false, false, false},
               {"pending", false, false, false, false},  {"Complete", false, true, false, false},
               {"Failed", false, false, true, false},    {"In Progress", false, false, false, true}};
  for (const auto& c : tasks) {
    t.Status = c.status;
    EXPECT_EQ(t.IsPending(), c.pending) << c.status;
    EXPECT_EQ(t.IsComplete(), c.complete) << c.status;
    EXPECT_EQ(t.IsFailed(), c.failed) << c.status;
    EXPECT_EQ(t.IsInProgress(), c.in_progress) << c.status;
  }

  models::User u;
  // "Admin" with a capital is not admin. CanCreateResources holds when CanCreate is set or Level
  // is exactly "admin", as the next steps show.
  u.Level = "Admin";
  EXPECT_FALSE(u.IsAdmin());
  EXPECT_FALSE(u.CanCreateResources());
  u.CanCreate = true;
  EXPECT_TRUE(u.CanCreateResources());
  u.Level = "admin";
  u.CanCreate = false;
  EXPECT_TRUE(u.CanCreateResources());
  u.LoginStatus = "suspended";
  EXPECT_TRUE(u.IsSuspended());
  // Unset gives no value. Once set, the stored number comes back unchanged as the time point's
  // count.
  EXPECT_FALSE(u.GetLastSeenSyslog().has_value());
  u.LastSeenSyslog = 1700000000;
  EXPECT_EQ(u.GetLastSeenSyslog()->time_since_epoch().count(), 1700000000);

  models::VM vm;
  vm.Status = "running";
  EXPECT_TRUE(vm.IsRunning());
  EXPECT_FALSE(vm.IsStopped());
  // VM suspension is case-sensitive as well: "Suspended" is not suspended.
  vm.LoginStatus = "Suspended";
  EXPECT_FALSE(vm.IsSuspended());

  models::Node n;
  // An empty ISOPath falls back to the fixed default directory.
  EXPECT_EQ(n.GetISOPath(), "/var/lib/tavrinx/iso");
  n.ISOPath = "/srv/iso";
  EXPECT_EQ(n.GetISOPath(), "/srv/iso");
  // A value of 2 is not enabled, so a nonzero value alone is not enough.
  n.Enabled = 2;
  EXPECT_FALSE(n.IsEnabled());
  n.SSHStatus = 1;
  EXPECT_TRUE(n.IsOnline());

  models::ISO iso;
  // A download is reported only once a task id is set.
  EXPECT_FALSE(iso.IsDownloading());
  iso.TaskID = 4;
  EXPECT_TRUE(iso.IsDownloading());
}

// The quota is the configured number of GB times 1073741824, so "10" gives 10737418240. A missing
// table, a missing row, and an empty, zero, negative, fractional or non-numeric value all fall
// back to 5368709120 (5 × 1073741824). The largest int64 as GB cannot be multiplied without
// overflow, and the result stops at INT64_MAX.
TEST(DefaultISOQuotaTest, OnlyPositiveWholeNumbersCount) {
  char tmpl[] = "/tmp/modelstest.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  ASSERT_TRUE(db::Connect("sqlite", dir + "/panel.db"));
  EXPECT_EQ(models::GetDefaultISOQuota(), 5368709120) << "no config table at all";
  ASSERT_TRUE(
      db::Exec("CREATE TABLE config (config_name TEXT NOT NULL UNIQUE, config_value TEXT NOT NULL DEFAULT '')"));
  EXPECT_EQ(models::GetDefaultISOQuota(), 5368709120) << "no row";
  struct {
    const char* value;
    int64_t quota;
  } cases[] = {{"10", 10737418240},
               {"", 5368709120},
               {"0", 5368709120},
               {"-3", 5368709120},
               {"2.5", 5368709120},
               {"lots", 5368709120},
               {"9223372036854775807", INT64_MAX}};
  // The upsert on the unique config_name keeps a single row, so each case replaces the value the
  // previous one read.
  for (const auto& c : cases) {
    ASSERT_TRUE(
        db::Exec("INSERT INTO config (config_name, config_value) VALUES ('default_iso_quota_gb', ?) "
                 "ON CONFLICT(config_name) DO UPDATE SET config_value = excluded.config_value",
                 c.value));
    EXPECT_EQ(models::GetDefaultISOQuota(), c.quota) << c.value;
  }
  std::filesystem::remove_all(dir);
}

// Cmd is set but does not appear among the keys.
TEST(JSONTest, KeysFollowTheFieldTable) {
  models::Task t;
  t.Cmd = "echo secret";
  EXPECT_EQ(Keys(ToJSON(t)), (std::vector<std::string>{"id", "description", "percent", "status", "started", "finished",
                                                       "nonblocking", "admin", "owner", "task_type", "node", "vm"}));

  models::PCIDevice d;
  d.Server = "node1";
  auto dj = ToJSON(d);
  EXPECT_EQ(dj.at("server"), "node1");
  // allocated_vm is left out while AllocatedVM is empty and appears once it is set.
  EXPECT_FALSE(dj.contains("allocated_vm"));
  d.AllocatedVM = "vm1";
  EXPECT_EQ(ToJSON(d).at("allocated_vm"), "vm1");

  models::User u;
  u.Password = "$argon2id$...";
  auto uj = ToJSON(u);
  // The password hash and last_seen_syslog are never output, an unset two_factor is null, and
  // billing_profile_id is the last key.
  EXPECT_FALSE(uj.contains("password"));
  EXPECT_FALSE(uj.contains("last_seen_syslog"));
  EXPECT_TRUE(uj.at("two_factor").is_null());
  EXPECT_EQ(Keys(uj).back(), "billing_profile_id");

  models::Plan p;
  // An unset throttle speed is null, and a 2^40 byte limit comes back as the same int64.
  EXPECT_TRUE(ToJSON(p).at("bw_throttle_speed_mbps").is_null());
  p.LimitBytes = int64_t{1} << 40;
  EXPECT_EQ(ToJSON(p).at("bw_limit_bytes").as_int64(), int64_t{1} << 40);

  models::Node n;
  // The length argument keeps the embedded zero byte, so the encoding is tested on raw bytes.
  n.SSHHostKey.bytes = std::string("\x00\x01\xff", 3);
  n.SSHPrivateKey = "AESGCM$...";
  n.MaintenanceMode = true;
  auto nj = ToJSON(n);
  EXPECT_EQ(nj.at("ssh_host_key"), "AAH/");
  EXPECT_EQ(nj.at("mantinencemode"), true);
  // Key material and credentials stay out of the node's JSON.
  for (const char* hidden :
       {"ssh_privatekey", "secret", "incus_client_cert", "incus_client_key", "incus_server_cert", "incus_server_key"})
    EXPECT_FALSE(nj.contains(hidden)) << hidden;

  models::VM vm;
  auto vj = ToJSON(vm);
  EXPECT_FALSE(vj.contains("password"));
  EXPECT_FALSE(vj.contains("console_privatekey"));
}

// The cipher text is never output. reseller_id, username and password appear only once they are
// set, in the order listed.
TEST(JSONTest, RegistryHidesItsSecretsAndTakesThePasswordOnInput) {
  models::ImageRegistry r;
  r.Name = "hub";
  r.PasswordCipher = "AESGCM$xyz";
  auto j = ToJSON(r);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "name", "url", "protocol", "insecure", "created_at"}));
  r.ResellerID = 7;
  r.Username = "bob";
  r.PasswordPlain = "pw";
  EXPECT_EQ(Keys(ToJSON(r)), (std::vector<std::string>{"id", "reseller_id", "name", "url", "protocol", "username",
                                                       "password", "insecure", "created_at"}));

  // "password" is read into PasswordPlain, "password_encrypted" is ignored, and a null reseller_id
  // leaves the optional empty.
  auto in = models::FromJSON<models::ImageRegistry>(boost::json::parse(
      R"({"name":"r","url":"https://x","password":"s3","password_encrypted":"no","insecure":true,"reseller_id":null})"));
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->PasswordPlain, "s3");
  EXPECT_EQ(in->PasswordCipher, "") << "the stored form is never taken from input";
  EXPECT_TRUE(in->Insecure);
  EXPECT_FALSE(in->ResellerID.has_value());

  // A field of the wrong type makes the whole conversion fail.
  EXPECT_FALSE(models::FromJSON<models::ImageRegistry>(boost::json::parse(R"({"insecure":"yes"})")));
}

}  // namespace
