/*
 * Tests the App record against a freshly started test install, whose fixture seeds user 2, node 1
 * and container 5 so that app rows can point at container_id 5. One test takes an app through
 * insert, load, settings and unit saves, a status change, reload, settings decode errors and
 * delete. Another reads a template row, and a plain test runs the name rule over accepted and
 * rejected names.
 */
#include "panel/services/container/models/app.h"

#include <gtest/gtest.h>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"

namespace container::models {
namespace {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_.Start());
    ASSERT_TRUE(db::Exec("INSERT INTO users (id, username) VALUES (2, 'u2')"));
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'n1')"));
    ASSERT_TRUE(db::Exec("INSERT INTO containers (container_id, node_id, user_id, name) VALUES (5, 1, 2, 'shop')"));
  }
  dbupdate::testing::Install install_;
};

TEST_F(AppTest, RowRoundTrips) {
  App a;
  a.VMID = 5;
  a.Name = "web";
  a.Runtime = "container";
  a.Status = "inactive";
  a.ServiceName = "paas-shop-web";
  a.Port = 3000;
  a.ProxyPort = 8080;
  a.TemplateID = 4;
  ASSERT_TRUE(a.Insert());
  ASSERT_GT(a.ID, 0);

  // The table's defaults stand until written.
  auto loaded = LoadApp(a.ID);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Name, "web");
  EXPECT_EQ(loaded->TemplateID, 4);
  EXPECT_EQ(loaded->UnitContent, "");
  EXPECT_EQ(loaded->CreatedAt, a.CreatedAt);
  // Comparing the encoded text checks that every setting is at its zero value, so the column's
  // default has to decode to the zero settings.
  EXPECT_EQ(EncodeSettings(loaded->Settings), EncodeSettings({}));

  a.Settings.MemoryLimit = "512M";
  a.Settings.CPUPercent = 50.5;
  a.Settings.EnvVars = {{"MODE", "prod"}};
  a.TemplateID = 9;
  ASSERT_TRUE(a.SaveSettingsWithTemplateAndUnit("[Service]\n"));
  ASSERT_TRUE(a.SetStatus("running"));
  App b;
  b.ID = a.ID;
  // A fresh object with only ID set shows that the values come from the row and not from a.
  ASSERT_TRUE(b.Reload());
  EXPECT_EQ(b.Status, "running");
  EXPECT_EQ(b.TemplateID, 9);
  EXPECT_EQ(b.UnitContent, "[Service]\n");
  EXPECT_EQ(b.Settings.MemoryLimit, "512M");
  EXPECT_EQ(b.Settings.CPUPercent, 50.5);
  EXPECT_EQ(b.Settings.EnvVars.at("MODE"), "prod");

  // An empty column is all settings at zero; text that is not the object fails.
  ASSERT_TRUE(db::Exec("UPDATE apps SET settings = '' WHERE id = ?", a.ID));
  ASSERT_TRUE(b.LoadSettings());
  EXPECT_EQ(b.Settings.MemoryLimit, "");
  // A string where an integer is expected makes the decode, and so LoadSettings, fail.
  ASSERT_TRUE(db::Exec("UPDATE apps SET settings = '{\"health_check_secs\":\"ten\"}' WHERE id = ?", a.ID));
  EXPECT_FALSE(b.LoadSettings());

  EXPECT_EQ(b.FullName("shop"), "paas-shop-web");
  ASSERT_TRUE(b.Delete());
  EXPECT_FALSE(LoadApp(a.ID));
}

TEST_F(AppTest, TemplateReadsTheBuildColumns) {
  // unit_template is a column the Template record does not read, and description is left NULL to
  // exercise the COALESCE.
  ASSERT_TRUE(db::Exec("INSERT INTO app_templates (id, name, unit_template, type, build_command) "
                       "VALUES (3, 'node', 'x', 'git', 'npm ci')"));
  auto t = LoadTemplate(3);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Type, "git");
  EXPECT_EQ(t->BuildCommand, "npm ci");
  EXPECT_EQ(t->Description, "");
  // No row with id 4 exists, so the load fails.
  EXPECT_FALSE(LoadTemplate(4));
}

TEST(AppName, KeepsToOnePathComponentAndATag) {
  for (const char* ok : {"web", "a", "shop-2", "0web"}) EXPECT_TRUE(ValidAppName(ok)) << ok;
  // The last entry has 64 letters, one over the limit.
  for (const char* bad : {"", "..", "a/b", "-web", "web-", "Web", "a b", "a.b", "a_b",
                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
    EXPECT_FALSE(ValidAppName(bad)) << bad;
}

}  // namespace
}  // namespace container::models
