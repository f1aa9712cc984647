#include "agent/backup.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/flags.h"
#include "agent/testing.h"
#include "pkg/backup/testing.h"

namespace vm {
namespace {

// Each case registers the same three options on a fresh FlagSet, then checks either the parsed
// values and leftover arguments or the exact error text. One or two dashes both name an option,
// and a text option takes the next argument even when it starts with a dash. The first non-option
// argument ends parsing and stays in Rest with everything after it, while "--" ends parsing
// without being kept. Error messages spell the option with one dash, as "-volume" for "--volume".
TEST(FlagSet, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::string lv;
    bool all;
    int64_t n;
    std::vector<std::string> rest;
    std::string err;  // empty: parses
  };
  const Case cases[] = {
      {{"--lv=vg1/vm1_os"}, "vg1/vm1_os", false, 0, {}, ""},
      {{"-lv", "vg1/vm1_os"}, "vg1/vm1_os", false, 0, {}, ""},
      {{"--lv", "-dash-value"}, "-dash-value", false, 0, {}, ""},
      {{"-lv="}, "", false, 0, {}, ""},
      {{"--all", "-n=-3"}, "", true, -3, {}, ""},
      {{"--all=false", "-n", "7"}, "", false, 7, {}, ""},
      // a yes/no option never takes the next argument as its value
      {{"--all", "false"}, "", true, 0, {"false"}, ""},
      {{"/key", "--lv", "x"}, "", false, 0, {"/key", "--lv", "x"}, ""},
      {{"--", "--lv", "x"}, "", false, 0, {"--lv", "x"}, ""},
      {{"-", "x"}, "", false, 0, {"-", "x"}, ""},
      {{"--volume", "x"}, "", false, 0, {}, "flag provided but not defined: -volume"},
      {{"--lv"}, "", false, 0, {}, "flag needs an argument: -lv"},
      {{"-n", "7days"}, "", false, 0, {}, "invalid value \"7days\" for flag -n"},
      {{"-n", ""}, "", false, 0, {}, "invalid value \"\" for flag -n"},
      {{"--all=maybe"}, "", false, 0, {}, "invalid value \"maybe\" for flag -all"},
      {{"---lv", "x"}, "", false, 0, {}, "bad flag syntax: ---lv"},
      {{"-=x"}, "", false, 0, {}, "bad flag syntax: -=x"},
  };
  // Locals and parser are rebuilt per case, so a value set by one case cannot leak into the next
  // case's expectations.
  for (const auto& c : cases) {
    std::string lv;
    bool all = false;
    int64_t n = 0;
    FlagSet fs("t");
    fs.Text("lv", &lv, "");
    fs.YesNo("all", &all, "");
    fs.Integer("n", &n, "");
    auto st = fs.TryParse(c.args);
    std::string label = fmt::format("{}", fmt::join(c.args, " "));
    if (!c.err.empty()) {
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().message(), c.err) << label;
      continue;
    }
    ASSERT_TRUE(st) << label << ": " << st.error().message();
    EXPECT_EQ(lv, c.lv) << label;
    EXPECT_EQ(all, c.all) << label;
    EXPECT_EQ(n, c.n) << label;
    EXPECT_EQ(fs.Rest(), c.rest) << label;
  }
  // No option is registered here, yet each help spelling is refused with an error that base::Is
  // matches to ErrHelpRequested, not with "flag provided but not defined".
  for (std::string h : {"-h", "--help", "-help"}) {
    FlagSet fs("t");
    auto st = fs.TryParse({h});
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrHelpRequested)) << h;
  }
}

// The top-level usage text, compared byte for byte after help, after an unknown command's message,
// and for an empty command line.
const std::string kUsage =
    "Usage: vm backup <command> [options]\n\nCommands:\n"
    "  create    Create a backup of a logical volume\n"
    "  restore   Restore a backup to a target device\n"
    "  delete    Delete a backup from S3\n"
    "  list      List available backups for a logical volume\n"
    "  all       Backup all eligible logical volumes\n\nExamples:\n"
    "  vm backup create --lv vg1/vm123_os\n"
    "  vm backup list --lv vm123_os\n"
    "  vm backup list --all --json\n"
    "  vm backup restore --file /vm123_os/1234567890_full.zst --target /dev/vg1/vm123_os\n"
    "  vm backup delete --key /vm123_os/1234567890_full.zst\n"
    "  vm backup all\n";

// The installed program against a real S3 server, s3.conf in its place.
class BackupCommand : public backup::testing::S3Suite {
 protected:
  // Each test gets a new bucket, "cli1", "cli2" and so on, and the node's s3.conf is replaced with
  // the server's generated config for that bucket.
  void SetUp() override {
    ASSERT_TRUE(server_->Up());
    bucket_ = fmt::format("cli{}", ++buckets_);
    server_->Bucket(bucket_);
    node_.Put("/etc/tavrinx/s3.conf", base::ReadFile(server_->Config(dir_, bucket_)).value());
  }
  // Callers pass only the subcommand and its options; "backup" is prepended here.
  testing::Run Vm(std::vector<std::string> args) {
    args.insert(args.begin(), "backup");
    return node_.Vm(args);
  }
  // Seeds the bucket through the server's test control endpoint: {{"/a", 5}} is sent as
  // [["/a",5]], one key and size per object.
  void Fill(const std::vector<std::pair<std::string, int>>& objects) {
    boost::json::array a;
    for (const auto& [k, size] : objects) a.push_back(boost::json::array{boost::json::value(k), size});
    server_->Control("/_test/fill?bucket=" + bucket_, boost::json::serialize(a));
  }
  // True unless the control endpoint's reply for the key has a "missing" member.
  bool Stored(const std::string& key) {
    return !server_->Control("/_test/object?bucket=" + bucket_ + "&key=" + key).as_object().contains("missing");
  }

  // Shared by all BackupCommand tests in the process, so bucket names do not repeat between them.
  static inline int buckets_ = 0;
  support::TempDir dir_;
  testing::Node node_;
  std::string bucket_;
};

// Checks exit status and exact standard output per case. Missing required options exit 1 and print
// the subcommand's error and usage on standard output. Options the parser refuses exit 2 and print
// nothing there. An empty bucket lists as "[]" in JSON or as the header line alone in text.
TEST_F(BackupCommand, EntryAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact
  };
  const Case cases[] = {
      {{"help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"frobnicate"}, 1, "Unknown backup command: frobnicate\n" + kUsage},
      {{"create"},
       1,
       "Error: --lv is required\n\nUsage: vm backup create --lv <vg/lv>\n\nExample:\n"
       "  vm backup create --lv vg1/vm123_os\n"},
      {{"restore", "--file", "/vm1_os/1_full.zst"},
       1,
       "Error: --target is required\n\nUsage: vm backup restore --file <s3-path> --target <device>\n\n"
       "Example:\n  vm backup restore --file /vm123_os/1234567890_full.zst --target /dev/vg1/vm123_os\n"},
      {{"restore", "--target", "/dev/vg1/vm1_os"},
       1,
       "Error: --file is required\n\nUsage: vm backup restore --file <s3-path> --target <device>\n\n"
       "Example:\n  vm backup restore --file /vm123_os/1234567890_full.zst --target /dev/vg1/vm123_os\n"},
      {{"delete"},
       1,
       "Error: S3 key is required\n\nUsage: vm backup delete --key <s3-path>\n       vm backup delete <s3-path>\n\n"
       "Examples:\n  vm backup delete --key /vm123_os/1234567890_full.zst\n"
       "  vm backup delete /vm123_os/1234567890_full.zst\n"},
      {{"list", "--json"},
       1,
       "Error: --lv is required (or use --all)\n\nUsage: vm backup list --lv <lv-name>\n"
       "       vm backup list --all [--json]\n\nExamples:\n  vm backup list --lv vm123_os\n"
       "  vm backup list --all\n  vm backup list --all --json\n"},
      {{"list", "--all", "--json"}, 0, "[]\n"},
      {{"list", "--all"}, 0, "LV            | S3 Key                                      | Type   | Size (GB)\n"},
      // refused by the option parser: standard output stays empty
      {{"create", "--volume", "x"}, 2, ""},
      {{"delete", "-x"}, 2, ""},
      {{"all", "--full-interval", "week"}, 2, ""},
      {{"create", "-h"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = Vm(c.args);
    std::string label = fmt::format("{}", fmt::join(c.args, " "));
    // Standard error is attached to a status mismatch to show why it happened.
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << label;
  }
  // The option list goes to standard error.
  EXPECT_NE(Vm({"create", "-h"}).err.find("Logical volume to backup (vg/lv format, e.g., vg1/vm123_os)"),
            std::string::npos);
}

TEST_F(BackupCommand, WithoutUsableConfig) {
  // Too few arguments is told before s3.conf is read.
  node_.Remove("/etc/tavrinx/s3.conf");
  auto r = Vm({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kUsage);

  // "help", which exits 0 with the usage when s3.conf is present, now fails at client setup: it
  // exits 1 with the config error and the hint about s3.conf.
  r = Vm({"help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Failed to initialize backup client: error reading config file: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nMake sure /etc/tavrinx/s3.conf exists with valid S3 credentials\n")) << r.out;
}

// Objects are filled out of time order and listed by the timestamp in their keys: 100, 200, then
// 300. The key without a slash is not listed. The LV column matches the key's first path part, and
// the type matches what follows the timestamp's underscore, as in "snap1".
TEST_F(BackupCommand, ListAllInTimeOrder) {
  const std::string long_key = "/vm12_data_with_a_long_name/1700000300_full.zst";
  Fill({{"/vm2_os/1700000200_snap1.zst", 1024},
        {"/vm1_<x>&/1700000100_full.zst", 3 << 20},
        {long_key, 0},
        {"stray-object-without-slash", 5}});
  auto r = Vm({"list", "--lv", "vm1_os", "--all", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "["
            R"({"lv":"vm1_\u003cx\u003e\u0026","s3_key":"/vm1_\u003cx\u003e\u0026/1700000100_full.zst",)"
            R"("type":"full","size":3145728,"timestamp":1700000100,"duration_ms":0,"source_bytes":0,)"
            R"("disk_read_bps":0,"s3_upload_bps":0,"disk_read_iops":0},)"
            R"({"lv":"vm2_os","s3_key":"/vm2_os/1700000200_snap1.zst","type":"snap1","size":1024,)"
            R"("timestamp":1700000200,"duration_ms":0,"source_bytes":0,"disk_read_bps":0,"s3_upload_bps":0,)"
            R"("disk_read_iops":0},)"
            R"({"lv":"vm12_data_with_a_long_name","s3_key":"/vm12_data_with_a_long_name/1700000300_full.zst",)"
            R"("type":"full","size":0,"timestamp":1700000300,"duration_ms":0,"source_bytes":0,)"
            R"("disk_read_bps":0,"s3_upload_bps":0,"disk_read_iops":0})"
            "]\n");

  // Single-dash "-all" works too. Sizes print with three decimals: 3<<20 = 3145728 bytes prints
  // 0.003, and 1024 bytes prints 0.000. A name or key wider than its column is printed whole,
  // pushing the rest of the row right.
  r = Vm({"list", "-all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "LV            | S3 Key                                      | Type   | Size (GB)\n"
            "vm1_<x>&      | /vm1_<x>&/1700000100_full.zst               | full   | 0.003\n"
            "vm2_os        | /vm2_os/1700000200_snap1.zst                | snap1  | 0.000\n"
            "vm12_data_with_a_long_name | " +
                long_key + " | full   | 0.000\n");
}

// An operator names a provider's endpoints in the node configuration; an
// s3.conf that gives the alias reaches the provider.
TEST_F(BackupCommand, EndpointAliasesComeFromTheNodeConfiguration) {
  Fill({{"/vm1_os/1700000100_full.zst", 10}});
  // The generated config's real endpoint is kept for config.ini, and s3.conf gets the alias host
  // "fra.alias.example" in its place.
  auto conf = boost::json::parse(base::ReadFile(server_->Config(dir_, bucket_)).value()).as_object();
  const std::string provider(conf.at("endpoint").as_string());
  conf["endpoint"] = "https://fra.alias.example";
  node_.Put("/etc/tavrinx/s3.conf", boost::json::serialize(conf));

  node_.Put("/etc/tavrinx/config.ini",
            "domain=panel.example\ns3_alias_domain=alias.example\ns3_alias_fra=" + provider + "\n");
  auto r = Vm({"list", "--all", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"s3_key\":\"/vm1_os/1700000100_full.zst\""), std::string::npos) << r.out;
}

TEST(EndpointAliases, OnlyConfiguredCodesOfAConfiguredDomain) {
  // Renders the alias map as "alias>url " pairs; value() assumes the text parses.
  auto aliases = [](std::string_view text) {
    std::string out;
    for (const auto& [alias, url] : EndpointAliasesFrom(NodeConfig::Parse(text).value()))
      out += alias + ">" + url + " ";
    return out;
  };
  EXPECT_EQ(
      aliases("s3_alias_domain=a.example\ns3_alias_fra=https://f\ns3_alias_par=https://p\ns3_alias_xx=https://x\n"),
      "https://fra.a.example>https://f https://par.a.example>https://p ");
  EXPECT_EQ(aliases("s3_alias_fra=https://f\n"), "") << "no domain, no aliases";
  // A domain with no codes gives no aliases either.
  EXPECT_EQ(aliases("s3_alias_domain=a.example\n"), "");
}

// A key may be given bare or after --key. Each delete prints two lines and removes just that
// object, checked before and after.
TEST_F(BackupCommand, DeleteWithOrWithoutKeyOption) {
  Fill({{"/vm1_os/1700000000_full.zst", 10}, {"/vm1_os/1700000100_snap1.zst", 10}});
  for (auto args : {std::vector<std::string>{"delete", "/vm1_os/1700000000_full.zst"},
                    std::vector<std::string>{"delete", "--key", "/vm1_os/1700000100_snap1.zst"}}) {
    const std::string& key = args.back();
    ASSERT_TRUE(Stored(key));
    auto r = Vm(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Deleting S3 object: " + key + "\nSuccessfully deleted: " + key + "\n");
    EXPECT_FALSE(Stored(key));
  }
}

// create, restore and all run in a child of the test against volumes of
// the in-process LVM stand-in.
class BackupRun : public backup::testing::S3Suite {
 protected:
  static constexpr size_t kChunk = 4096;
  void SetUp() override {
    ASSERT_TRUE(server_->Up());
    bucket_ = fmt::format("run{}", ++buckets_);
    server_->Bucket(bucket_);
    env_.s3_config = server_->Config(dir_, bucket_);
    env_.cycle.run = [this](const std::vector<std::string>& a, bool) { return lvm_.Run(a); };
    env_.cycle.dev_root = dir_.Path() + "/dev";
    env_.cycle.lock_dir = dir_.Path() + "/locks";
    // A settable clock makes key timestamps exact: the first create is stamped 1700000000.
    env_.cycle.now = [this] { return now_; };
    env_.cycle.flush_pause = std::chrono::milliseconds(0);
    env_.cycle.interactive = [] { return false; };
    env_.cycle.exists = [](const std::string&) { return true; };
    // Chunk i is filled with the letter 'a'+i, so every chunk differs from its neighbours.
    for (int i = 0; i < 8; ++i) vol_ += std::string(kChunk, char('a' + i));
    lvm_.Volume("vm1_os", vol_);
  }
  // Backup runs in a child process; its status and output come back as a testing::Run.
  testing::Run Run(const std::vector<std::string>& args) {
    return testing::InChild([&] { Backup(args, env_); });
  }
  // The record of a create's output: its one "tvr_backup" line, whole.
  static boost::json::object Record(const std::string& out) {
    std::vector<std::string> lines;
    for (auto l : base::Split(out, "\n"))
      if (l.find("tvr_backup") != std::string::npos) lines.push_back(std::string(l));
    // Any count other than one fails the test, and an empty object is returned instead of parsing
    // some other line.
    EXPECT_EQ(lines.size(), 1u) << out;
    if (lines.size() != 1) return {};
    auto v = boost::json::parse(lines[0]).as_object();
    // The line must hold the record and nothing else.
    EXPECT_EQ(v.size(), 1u);
    return v.at("tvr_backup").as_object();
  }

  static inline int buckets_ = 0;
  support::TempDir dir_;
  backup::testing::FakeLVM lvm_{dir_.Path() + "/dev", kChunk};
  int64_t now_ = 1'700'000'000;
  std::string vol_;
  std::string bucket_;
  BackupEnv env_;
};

// One volume goes through a full backup, then an incremental after a one-chunk change, then a run
// with nothing changed, then a rejected name. Last comes a restore of the incremental, whose
// result must equal the whole current volume.
TEST_F(BackupRun, CreateChangedUnchangedAndRestore) {
  auto r = Run({"create", "--lv=vg0/vm1_os"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Starting backup of vg0/vm1_os...\n")) << r.out;
  auto full = Record(r.out);
  std::vector<std::string> keys;
  // boost::json keeps members in parse order, so this checks the order the record was printed in.
  for (const auto& kv : full) keys.push_back(std::string(kv.key()));
  EXPECT_EQ(keys, (std::vector<std::string>{"lv", "s3_key", "type", "size", "timestamp", "duration_ms", "source_bytes",
                                            "disk_read_bps", "s3_upload_bps", "disk_read_iops"}));
  EXPECT_EQ(full.at("lv"), "vm1_os");
  EXPECT_EQ(full.at("s3_key"), "/vm1_os/1700000000_full.zst");
  EXPECT_EQ(full.at("type"), "full");
  // A full backup reads the whole 32768-byte volume; its stored size only has to be positive.
  EXPECT_EQ(full.at("source_bytes").as_int64(), int64_t(vol_.size()));
  EXPECT_GT(full.at("size").as_int64(), 0);

  now_ += 100;
  // Bytes 8192 to 12287, the third chunk, become 'X', the only change since the full backup.
  vol_.replace(2 * kChunk, kChunk, std::string(kChunk, 'X'));
  lvm_.Write("vm1_os", vol_);
  r = Run({"create", "-lv", "vg0/vm1_os"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto snap = Record(r.out);
  EXPECT_EQ(snap.at("s3_key"), "/vm1_os/1700000100_snap1.zst");
  EXPECT_EQ(snap.at("type"), "snap1");
  // Only the changed chunk was read: 4096 bytes.
  EXPECT_EQ(snap.at("source_bytes").as_int64(), int64_t(kChunk));

  // Nothing changed: no record, and still success.
  now_ += 100;
  r = Run({"create", "--lv", "vg0/vm1_os"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("tvr_backup"), std::string::npos) << r.out;

  // A space in the name fails validation with status 1.
  r = Run({"create", "--lv", "vg0/vm1 os"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("Backup failed: invalid lv param: must be specified like vg1/vm123_os\n")) << r.out;

  std::string img = dir_.Write("target.img", "");
  backup::testing::Loop loop(img, vol_.size());
  // Without a loop device the rest is skipped; the backup checks above still count.
  if (loop.Dev().empty()) GTEST_SKIP() << "no loop device here (losetup failed)";
  r = Run({"restore", "--file", "/vm1_os/1700000100_snap1.zst", "--target", loop.Dev()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Restoring /vm1_os/1700000100_snap1.zst to " + loop.Dev() + "...\n")) << r.out;
  // The restored image equals the current volume, the full backup's data plus the changed chunk,
  // byte for byte.
  EXPECT_TRUE(base::ReadFile(img).value() == vol_);

  // No object with this key was ever made.
  r = Run({"restore", "--file", "/vm1_os/1700000050_snap9.zst", "--target", loop.Dev()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Restore failed: "), std::string::npos) << r.out;
}

// Each pass changes the volume first, so "all" always has something to back up. A full interval
// above zero adds its own first line, while 0 or no option prints just the start line.
TEST_F(BackupRun, AllWithAndWithoutFullInterval) {
  struct Case {
    std::vector<std::string> args;
    std::string head;
  };
  const Case cases[] = {
      {{"all", "--full-interval", "7"},
       "Full backup interval: 7 days\nStarting backup of all eligible logical volumes...\n"},
      {{"all", "--full-interval=0"}, "Starting backup of all eligible logical volumes...\n"},
      {{"all"}, "Starting backup of all eligible logical volumes...\n"},
  };
  for (const auto& c : cases) {
    now_ += 100;
    // Bumping the first byte changes chunk 0 on every pass.
    vol_[0]++;
    lvm_.Write("vm1_os", vol_);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.head)) << r.out;
    EXPECT_TRUE(r.out.ends_with("All backups completed\n")) << r.out;
    // Each pass backed up the one volume; the snapshot it left was passed over.
    EXPECT_NE(r.out.find("LV: vg0/vm1_os\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(lvm_.Snapshots(), std::vector<std::string>{"vm1_os_snap2"});
}

}  // namespace
}  // namespace vm
