/*
 * Exercises the configuration record and its INI document against a temporary file per test:
 * defaults for a missing file, how flags, numbers and environment references convert, how reloads
 * merge into the shared document while records already handed out stay fixed, the exact written
 * form and its file mode, refused keys and values, concurrent saves and reads, the process-ending
 * errors, and the update channel scan. Each test points Path at its own file and clears Shared()
 * around it, since the document keeps its keys across reloads.
 */
#include "panel/config/config.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "tests/support/support.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// Puts a backslash before each regex metacharacter so that a temporary path can appear literally
// inside a death test's expected output pattern.
std::string EscapeRegex(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.^$|()[]{}*+?").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class ConfigTest : public ::testing::Test {
 protected:
  // The file does not exist yet, so this Reload succeeds and leaves no record, and each test's
  // first Get builds from its own file.
  void SetUp() override {
    path_ = dir_.File("config.ini");
    SetPath(path_);
    Shared().Clear();
    ASSERT_TRUE(Reload());
  }
  // Clears the process-wide document so that keys loaded here cannot carry into the next test.
  void TearDown() override {
    Shared().Clear();
  }
  void WriteRaw(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  // A file the build accepts, plus the given lines; then a fresh record.
  ConfigPtr With(const std::string& lines) {
    // The encryption key is always written so that Build accepts the file and does not end the
    // process.
    WriteRaw("encryption_key = k\n" + lines);
    EXPECT_TRUE(Reload());
    return Get();
  }

  support::TempDir dir_{"moxel-config"};
  std::string path_;
};

// With no file the empty encryption key is allowed, and every field keeps the default the Config
// struct gives it.
TEST_F(ConfigTest, MissingFileGivesDefaults) {
  ASSERT_FALSE(base::FileExists(path_));
  ConfigPtr c = Load();
  EXPECT_EQ(c->SMTPPort, 587);
  EXPECT_TRUE(c->SMTPTLS);
  EXPECT_EQ(c->StatsRetentionDays, 365);
  EXPECT_EQ(c->StatsMmapCacheSize, 128);
  for (const std::string* s : {&c->DBDriver, &c->DBPath, &c->Domain, &c->TrustedProxy, &c->EncryptionKey, &c->SMTPHost,
                               &c->SMTPUser, &c->SMTPPass, &c->SMTPFrom, &c->UpdateURL, &c->UpdateChannel,
                               &c->ACMEEmail, &c->StatsDataDir})
    EXPECT_EQ(*s, "");
  for (bool b : {c->SessionIPLock, c->SessionIPLockForce, c->AllowCloudflare, c->VMDetailV2Enabled,
                 c->VMListsV2Enabled, c->NodeDetailV2Enabled})
    EXPECT_FALSE(b);
  EXPECT_EQ(Get(), c) << "Get hands out the built record until a reload";
}

TEST_F(ConfigTest, DefaultPathIsTheInstalledOne) { EXPECT_STREQ(kDefaultPath, "/etc/tavrinx/config.ini"); }

TEST_F(ConfigTest, FlagsAreOnOnlyForOne) {
  struct Case {
    std::string value;
    bool on;
  };
  // "  1  " counts as on, so the value reaches the flag check trimmed; every other text, including
  // "01" and the empty value, is off.
  for (const Case& tc : {Case{"1", true}, Case{"  1  ", true}, Case{"true", false}, Case{"yes", false},
                         Case{"2", false}, Case{"01", false}, Case{"", false}}) {
    ConfigPtr c = With("session_ip_lock = " + tc.value + "\nsession_ip_lock_force=" + tc.value +
                       "\nallow_cloudflare = " + tc.value + "\nvm_detail_v2_enabled = " + tc.value +
                       "\nvms_lists_v2_enabled = " + tc.value + "\nnode_detail_v2_enabled = " + tc.value + "\n");
    SCOPED_TRACE("value \"" + tc.value + "\"");
    for (bool b : {c->SessionIPLock, c->SessionIPLockForce, c->AllowCloudflare, c->VMDetailV2Enabled,
                   c->VMListsV2Enabled, c->NodeDetailV2Enabled})
      EXPECT_EQ(b, tc.on);
  }
}

TEST_F(ConfigTest, SmtpTlsIsOffOnlyForZero) {
  struct Case {
    std::string line;
    bool on;
  };
  for (const Case& tc : {Case{"smtp_tls = 0", false}, Case{"smtp_tls = false", true}, Case{"smtp_tls = no", true},
                         Case{"smtp_tls = 1", true}, Case{"smtp_tls =", true}, Case{"; smtp_tls = 0", true}}) {
    // Cleared each round because reloads merge: without this, a key from an earlier case would
    // stay when the current line is a comment and sets nothing.
    Shared().Clear();
    EXPECT_EQ(With(tc.line + "\n")->SMTPTLS, tc.on) << tc.line;
  }
}

TEST_F(ConfigTest, NumbersFallBackToTheirDefaults) {
  struct Case {
    std::string smtp_port, retention, cache;
    int64_t want_port, want_retention, want_cache;
  };
  for (const Case& tc : {
           // The port goes back to 587 for 0 but keeps -1; "25 " gives 25 because the value is
           // trimmed; "1.5" and a number past the int64 range give the defaults.
           Case{"2525", "30", "64", 2525, 30, 64},
           Case{"0", "0", "0", 587, 0, 0},  // 0 stays in the record; the metrics store applies its own default
           Case{"word", "word", "word", 587, 365, 128},
           Case{"-1", "-7", "+5", -1, -7, 5},
           Case{"25 ", "1.5", "99999999999999999999", 25, 365, 128},
       }) {
    ConfigPtr c = With("smtp_port = " + tc.smtp_port + "\nstats_retention_days = " + tc.retention +
                       "\nstats_mmap_cache_size = " + tc.cache + "\n");
    EXPECT_EQ(c->SMTPPort, tc.want_port) << tc.smtp_port;
    EXPECT_EQ(c->StatsRetentionDays, tc.want_retention) << tc.retention;
    EXPECT_EQ(c->StatsMmapCacheSize, tc.want_cache) << tc.cache;
  }
}

TEST_F(ConfigTest, ParseIntTable) {
  struct Case {
    std::string text;
    int64_t def, want;
  };
  // One past the largest int64 overflows and so gives the default rather than a wrapped value.
  for (const Case& tc : {Case{"", 9, 9}, Case{"12", 9, 12}, Case{"-12", 9, -12}, Case{"+3", 9, 3}, Case{"0", 9, 0},
                         Case{"x", 9, 9}, Case{"1x", 9, 9}, Case{" 1", 9, 9}, Case{"0x10", 9, 9},
                         Case{"9223372036854775807", 9, 9223372036854775807}, Case{"9223372036854775808", 9, 9}})
    EXPECT_EQ(ParseInt(tc.text, tc.def), tc.want) << tc.text;
}

TEST_F(ConfigTest, ValuesExpandEnvironmentReferences) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // Value expands "${NAME}" and "${NAME | fallback}", trimming around both parts, while Raw
  // returns the text as the file holds it.
  ConfigPtr c = With("db_path = ${HOME}/moxel.db\ndomain = ${MOXEL_TEST_UNSET | panel.example }\n");
  EXPECT_EQ(c->DBPath, std::string(home) + "/moxel.db");
  EXPECT_EQ(c->Domain, "panel.example");
  EXPECT_EQ(Shared().Raw("", "db_path"), "${HOME}/moxel.db") << "the document keeps the reference itself";

  setenv("MOXEL_TEST_SET", "value", 1);
  setenv("MOXEL_TEST_EMPTY", "", 1);
  unsetenv("MOXEL_TEST_UNSET");
  struct Case {
    std::string in, want;
  };
  // The fallback is used when the variable is unset or empty; only the first "|" splits, so "a|b"
  // is one fallback; "$HOME" without braces and an unclosed "${" are left as they are.
  for (const Case& tc : {
           Case{"${MOXEL_TEST_SET}", "value"},
           Case{"${ MOXEL_TEST_SET }", "value"},
           Case{"a-${MOXEL_TEST_SET}-b-${MOXEL_TEST_SET}", "a-value-b-value"},
           Case{"${MOXEL_TEST_SET|fb}", "value"},
           Case{"${MOXEL_TEST_EMPTY|fb}", "fb"},
           Case{"${MOXEL_TEST_UNSET|fb}", "fb"},
           Case{"${MOXEL_TEST_UNSET}", ""},
           Case{"${MOXEL_TEST_EMPTY}", ""},
           Case{"${MOXEL_TEST_UNSET|a|b}", "a|b"},
           Case{"${MOXEL_TEST_UNSET|}", ""},
           Case{"plain $HOME text", "plain $HOME text"},
           Case{"open ${MOXEL_TEST_SET", "open ${MOXEL_TEST_SET"},
       })
    EXPECT_EQ(ExpandEnv(tc.in), tc.want) << tc.in;
}

TEST_F(ConfigTest, ReloadMergesAndKeepsRemovedKeys) {
  ConfigPtr first = With("smtp_host = a.example\ndomain = panel.example\n");
  EXPECT_EQ(first->Domain, "panel.example");
  // This With does not clear the document, so domain from the earlier load is still there although
  // the new file no longer has it.
  ConfigPtr second = With("smtp_host = b.example\n");
  EXPECT_EQ(second->SMTPHost, "b.example");
  EXPECT_EQ(second->Domain, "panel.example") << "a key removed from the file stays until restart";
}

TEST_F(ConfigTest, RecordHandedOutBeforeReloadStaysUnchanged) {
  ConfigPtr before = With("smtp_host = old.example\n");
  // What the settings routes do: set the key, write the file, reload.
  ASSERT_TRUE(Shared().Set("smtp_host", "new.example"));
  ASSERT_TRUE(Save());
  ASSERT_TRUE(Reload());
  ConfigPtr after = Get();
  EXPECT_EQ(after->SMTPHost, "new.example");
  EXPECT_EQ(before->SMTPHost, "old.example");
  EXPECT_NE(before, after);
}

TEST_F(ConfigTest, ReloadReportsUnreadableFile) {
  // Reading a folder fails, and the error message must name the path so the user can find the
  // file.
  fs::create_directory(path_);  // a folder where the file should be
  auto st = Reload();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr(path_));
}

TEST_F(ConfigTest, MalformedFileChangesNothing) {
  Document doc;
  ASSERT_TRUE(doc.Set("a", "1"));
  auto st = doc.LoadText("a = 2\nnot a pair\n", "f.ini");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "f.ini: line 2: expected key = value");
  EXPECT_EQ(doc.Value("a"), "1");
  // An unclosed section header, an empty key and an empty section name are each rejected.
  EXPECT_FALSE(doc.LoadText("[broken\n", "f.ini"));
  EXPECT_FALSE(doc.LoadText("= 1\n", "f.ini"));
  EXPECT_FALSE(doc.LoadText("[]\n", "f.ini"));
}

TEST_F(ConfigTest, ExactWrittenForm) {
  Document doc;
  ASSERT_TRUE(doc.LoadText("; a comment that is not kept\n"
                           "zeta = last\n"
                           "Alpha=  upper first  \n"
                           "db_path = ${HOME}/x.db\n"
                           "url = http://a/?x=1\n"
                           "\n"
                           "[z]\n"
                           "k = v\n"
                           "# another comment\n"
                           "[b]\n"
                           "y = 2\n"
                           "x = 1\n",
                           "in"));
  ASSERT_TRUE(doc.Set("alpha", "lower"));
  // The header's time is printed in local time, so the zone is pinned to make the expected text
  // fixed.
  setenv("TZ", "UTC", 1);
  tzset();
  const int64_t at = 1797262124;  // 2026-12-14 15:28:44 UTC
  // Comments are dropped and values trimmed; keys sort bytewise, so "Alpha" and "alpha" are two
  // keys with the capital first; top-level keys come before sections, which sort by name, each
  // after a blank line.
  const std::string want =
      "; exported at 2026-12-14 15:28:44\n"
      "\n"
      "Alpha = upper first\n"
      "alpha = lower\n"
      "db_path = ${HOME}/x.db\n"
      "url = http://a/?x=1\n"
      "zeta = last\n"
      "\n"
      "[b]\n"
      "x = 1\n"
      "y = 2\n"
      "\n"
      "[z]\n"
      "k = v\n";
  EXPECT_EQ(doc.Format(at), want);

  // An existing file with the old, group-readable mode is replaced by a
  // private one.
  WriteRaw("old\n");
  chmod(path_.c_str(), 0664);
  // The written file must hold exactly the formatted text and end with mode 0600 whatever mode it
  // had before.
  ASSERT_TRUE(doc.WriteFile(path_, [at] { return at; }));
  EXPECT_EQ(base::ReadFile(path_).value(), want);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  for (const auto& e : fs::directory_iterator(dir_.Path()))
    EXPECT_EQ(e.path().filename(), "config.ini") << "no temporary file is left behind";

  Document empty;
  // An empty document still writes the header and a blank line, then one further newline.
  EXPECT_EQ(empty.Format(at), "; exported at 2026-12-14 15:28:44\n\n\n");
}

TEST_F(ConfigTest, SetRefusesWhatTheFileCannotCarry) {
  // A value sent to the settings routes must not be able to add lines (and so
  // keys such as encryption_key or db_path) to the file.
  Document doc;
  EXPECT_FALSE(doc.Set("smtp_host", "mail.example\nencryption_key = attacker"));
  EXPECT_FALSE(doc.Set("smtp_host", "mail.example\r"));
  // Keys that are empty, padded with spaces, or hold "=", a newline, a leading comment sign or
  // brackets are refused, as are section names holding "]" or a newline.
  for (std::string key : {"", " k", "k ", "a=b", "a\nb", ";k", "#k", "[k]"}) EXPECT_FALSE(doc.Set(key, "v")) << key;
  EXPECT_FALSE(doc.Set("s]", "k", "v"));
  EXPECT_FALSE(doc.Set("s\n", "k", "v"));
  // A refused value must leave no trace in the document.
  EXPECT_EQ(doc.Format(0).find("attacker"), std::string::npos);
  // Values may hold "=", ";", "#", brackets and "${", and must load back as the same raw text.
  EXPECT_TRUE(doc.Set("smtp_pass", "p=a;s#s [x] ${y}"));
  Document back;
  ASSERT_TRUE(back.LoadText(doc.Format(0), "round trip"));
  EXPECT_EQ(back.Raw("", "smtp_pass"), "p=a;s#s [x] ${y}");
}

TEST_F(ConfigTest, WrittenFileReadsBackTheSame) {
  ConfigPtr c = With("smtp_port = 2525\nsmtp_tls = 0\n");
  ASSERT_TRUE(Save());
  // The cleared document forces the values to come from the saved file alone.
  Shared().Clear();
  ASSERT_TRUE(Reload());
  EXPECT_EQ(Get()->SMTPPort, 2525);
  EXPECT_FALSE(Get()->SMTPTLS);
  EXPECT_EQ(Get()->EncryptionKey, "k");
}

TEST_F(ConfigTest, ConcurrentSavesNeverInterleave) {
  With("");
  std::vector<std::jthread> threads;
  // Each of 4 threads sets its own key to a 4096-character value and saves 25 times.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(Shared().Set("key_" + std::to_string(t), std::string(4096, char('a' + t)) + std::to_string(i)));
        EXPECT_TRUE(Save());
      }
    });
  // Clearing the vector joins the threads; the last save of all comes after every thread's final
  // Set, so the file must hold each key's value ending in "24".
  threads.clear();
  Document back;
  ASSERT_TRUE(back.LoadFile(path_));
  for (int t = 0; t < 4; ++t) EXPECT_EQ(back.Value("key_" + std::to_string(t)), std::string(4096, char('a' + t)) + "24");
}

TEST_F(ConfigTest, GetDuringReloadSeesWholeRecords) {
  With("domain = panel.example\n");
  std::atomic<bool> stop = false;
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // Reload clears the record while these run, so each Get may rebuild; every record seen must
      // be whole, with both keys set.
      while (!stop) {
        ConfigPtr c = Get();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->Domain, "panel.example");
        ASSERT_EQ(c->EncryptionKey, "k");
      }
    });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Reload());
  stop = true;
}

using ConfigDeathTest = ConfigTest;

TEST_F(ConfigDeathTest, EmptyEncryptionKeyEndsTheProcess) {
  WriteRaw("domain = panel.example\n");
  // The file exists without an encryption key, so Reload succeeds but the build in Get ends the
  // process.
  ASSERT_TRUE(Reload());
  // Err writes on standard output; point it at standard error for the matcher.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Get();
      },
      ::testing::ExitedWithCode(1),
      "\nError: config: encryption_key is empty — set it in " + EscapeRegex(path_) +
          " \\(.*panel/config/config\\.cpp#[0-9]+\\)\n");
}

TEST_F(ConfigDeathTest, UnreadableFileEndsTheNextBuild) {
  WriteRaw("encryption_key = k\nthis line is no pair\n");
  // Reload reports the error and has already dropped the record, so the Get below rebuilds and
  // fails the same way.
  EXPECT_FALSE(Reload());
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Get();
      },
      ::testing::ExitedWithCode(1), "\nError: " + EscapeRegex(path_) + ": line 2: expected key = value \\(");
}

TEST_F(ConfigDeathTest, ErrNamesItsCallSite) {
  Err(base::Status());  // success: nothing happens
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Err(base::Error("boom"));
      },
      ::testing::ExitedWithCode(1), "\nError: boom \\(.*panel/config/config_test\\.cpp#[0-9]+\\)\n");
}

TEST_F(ConfigTest, UpdateChannelLines) {
  struct Case {
    std::string file, want;
  };
  for (const Case& tc : {
           // The first line whose value is a known channel wins: "nightly" and "a=b" are skipped,
           // a ";" comment or a line without "=" never counts, and surrounding spaces are trimmed.
           Case{"update_channel = beta\n", "beta"},
           Case{"update_channel=nightly\nother = 1\n  update_channel = alpha  \n", "alpha"},
           Case{"update_channel = nightly\n", "stable"},
           Case{"; update_channel = beta\n", "stable"},
           Case{"update_channel\n", "stable"},
           Case{"update_channel = a=b\nupdate_channel = beta\n", "beta"},
           Case{"", "stable"},
       }) {
    WriteRaw(tc.file);
    EXPECT_EQ(ReadUpdateChannel(path_), tc.want) << tc.file;
  }
  // A missing file gives "stable" rather than an error.
  EXPECT_EQ(ReadUpdateChannel(dir_.File("missing.ini")), "stable");
}

}  // namespace
}  // namespace config
