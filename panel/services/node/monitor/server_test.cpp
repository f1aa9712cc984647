// The node primitives on their own: the success rule, the file-write command
// (run through a real shell), the live events as streams receive them, and
// commands on a real node.
#include "panel/services/node/monitor/server.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "panel/services/events/hub.h"
#include "panel/services/node/ssh/accept_all_test.h"
#include "panel/services/node_command.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "tests/harness/test_node.h"

namespace servermon {
namespace {

using namespace std::chrono_literals;

// Each case captures the log and checks the lines logged for one status and one set of
// standard-error lines.
TEST(WarnCSCerr, LogsEachErrorLineOnlyForAFailedStatus) {
  struct Case {
    std::string status;
    std::vector<std::string> err;
    std::vector<std::string> logged;
  } cases[] = {
      {"", {"noise"}, {}},
      {"0", {"noise"}, {}},
      {"OK", {"noise"}, {}},
      {"exit code: 1", {}, {}},
      {"exit code: 2", {"first", "second"}, {"[n1] [FAIL] mkdir > first", "[n1] [FAIL] mkdir > second"}},
      {"ERROR",
       {"SSH connection for n1 failed to start"},
       {"[n1] [FAIL] mkdir > SSH connection for n1 failed to start"}},
  };
  for (const auto& c : cases) {
    base::CaptureLog(true);
    // Standard output is passed non-empty to show it never reaches the log.
    WarnOnCommandError("n1", "mkdir", c.status, {"stdout is never looked at"}, c.err);
    auto lines = base::CapturedLog();
    base::CaptureLog(false);
    ASSERT_EQ(lines.size(), c.logged.size()) << c.status;
    // Compared by suffix, since a captured line may carry text before the message.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(c.logged[i])) << lines[i];
  }
}

// What the node's shell makes of the command: the file's bytes.
std::string WriteThroughShell(const std::string& path, const std::string& content) {
  // The command is fed to a real /bin/sh, so the quoting is tested as a shell reads it, not only
  // as text.
  std::string script = WriteFileCommand(path, content);
  FILE* sh = popen("/bin/sh", "w");
  fwrite(script.data(), 1, script.size(), sh);
  pclose(sh);
  // "<missing>" when the shell wrote no file, which no case expects.
  return base::ReadFile(path).value_or("<missing>");
}

TEST(CmdWrite, QuotesOnlyWhereNeededAndWritesTheExactBytes) {
  // A plain path stays unquoted; empty content still gets quotes so echo has an argument.
  EXPECT_EQ(WriteFileCommand("/etc/tavrinx/config.ini", ""), "echo '' | base64 -d > /etc/tavrinx/config.ini\n");
  EXPECT_EQ(WriteFileCommand("/tmp/a b", "hi"), "echo aGk= | base64 -d > '/tmp/a b'\n");
  // A single quote is closed, given inside double quotes, then reopened.
  EXPECT_EQ(WriteFileCommand("/tmp/it's", "hi"), "echo aGk= | base64 -d > '/tmp/it'\"'\"'s'\n");

  // A fresh directory for each run, removed after the cases.
  char tmpl[] = "/tmp/moxel-cmdwrite-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  struct Case {
    std::string path, content;
  } cases[] = {
      {dir + "/plain", "domain=panel.test\nport_https=8443\n"},
      {dir + "/with space", "x"},
      {dir + "/quote'd $(id) `id` ;id", "y"},
      {dir + "/binary", std::string("\0\xff\n'\"`$", 8)},
      {dir + "/empty", ""},
  };
  // Every path, including one full of shell metacharacters, must come back byte for byte; the
  // binary content is built with an explicit length of 8 so its leading NUL counts.
  for (const auto& c : cases) EXPECT_EQ(WriteThroughShell(c.path, c.content), c.content) << c.path;
  std::filesystem::remove_all(dir);
}

TEST(SetAutoStart, KeepsTheWaitWithinOneToSixtySeconds) {
  Server s("n1");
  // 0 and -5 rise to 1, 90 falls to 60, and values inside the range stay.
  for (auto [in, out] : std::vector<std::pair<int, int>>{{0, 1}, {-5, 1}, {1, 1}, {30, 30}, {60, 60}, {90, 60}}) {
    s.SetAutoStart({1, in});
    EXPECT_EQ(s.autoStart.Wait, out) << in;
  }
}

// A stream that keeps what the hub hands it.
class Collector : public net::EventStream {
 public:
  // Every frame is kept and accepted; the stream never reports itself closed, so the hub keeps
  // writing to it.
  bool Write(std::string frame) override {
    std::lock_guard l(mu_);
    frames_.push_back(std::move(frame));
    return true;
  }
  void Close() override {}
  bool Closed() const override { return false; }
  void OnClose(std::function<void()>) override {}
  // The "data" lines' envelopes with the given event name, waiting up to 30 s
  // until there are want of them (0: what is there now).
  std::vector<boost::json::object> Events(const std::string& event, size_t want) {
    std::vector<boost::json::object> out;
    // All frames are parsed again on each try, so out holds the full count each time; with want 0
    // the first scan returns.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      out.clear();
      {
        std::lock_guard l(mu_);
        for (const auto& f : frames_) {
          // Only "data: " lines carry an envelope; comment frames such as the opening one are
          // skipped.
          if (!f.starts_with("data: ")) continue;
          auto v = boost::json::parse(std::string_view(f).substr(6));
          if (v.as_object().at("event") == event.c_str()) out.push_back(v.as_object());
        }
      }
      if (out.size() >= want) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

models::User Viewer(std::string name, std::string level) {
  models::User u;
  // Every viewer shares ID 3; only name and level tell them apart here.
  u.ID = 3;
  u.Username = std::move(name);
  u.Level = std::move(level);
  return u;
}

TEST(InformWS, VMUpdatesReachThoseWhoMaySeeTheVMAndNodeEventsAdministrators) {
  struct Open {
    std::shared_ptr<events::SSEClient> client;
    std::shared_ptr<Collector> stream = std::make_shared<Collector>();
  };
  const models::User admin = Viewer("root", "admin");
  // An administrator with no filter, hearing the hub: gets every hub event its subject allows.
  Open all{std::make_shared<events::SSEClient>("all", "", 64, events::Hears::kHub, admin)};
  // The VM's own stream hears the events addressed to its user name; a hub
  // filter that happens to read the same (a node or container of that name)
  // does not.
  Open mine{std::make_shared<events::SSEClient>("mine", "vm123", 64, events::Hears::kBoth, Viewer("vm123", "vm"))};
  Open namesake{std::make_shared<events::SSEClient>("namesake", "vm123", 64, events::Hears::kHub, admin)};
  // Another VM's login hears neither the VM nor the node.
  Open other{std::make_shared<events::SSEClient>("other", "vm456", 64, events::Hears::kBoth, Viewer("vm456", "vm"))};
  // Each client is registered and given its stream before anything is published.
  for (auto* o : {&all, &mine, &namesake, &other}) {
    ASSERT_TRUE(events::GetHub().Register(o->client));
    o->client->Attach(o->stream, ": opening\n\n");
  }

  PublishLiveEvent("vm_update", VMUpdate{"vm123", "running", 1});
  // Sends nothing, so every vm_update count below comes from the first publish alone.
  PublishLiveEvent("vm_update", boost::json::value("no record, no event"));
  PublishLiveEvent("server_stats", boost::json::value{{"hostname", "n1"}, {"cpu", 3}});
  // Published last as a barrier: once every stream has it, the earlier events have all been
  // delivered.
  events::GetHub().Broadcast({"end", 0, ""});

  auto want = boost::json::object{{"username", "vm123"}, {"status", "running"}, {"status_arp", 1}};
  // Every stream has seen "end", published last, so nothing else is on its way.
  for (auto* o : {&all, &mine, &namesake, &other}) ASSERT_EQ(o->stream->Events("end", 1).size(), 1u);
  // want 0: reads what has arrived, which is complete after the barrier.
  auto everyone = all.stream->Events("vm_update", 0);
  ASSERT_EQ(everyone.size(), 1u);
  EXPECT_EQ(everyone[0].at("data"), want);
  EXPECT_EQ(everyone[0].at("Filter"), "");
  auto own = mine.stream->Events("vm_update", 0);
  // The VM's own login hears both copies: the hub one with an empty filter and the account one
  // filtered by vm123.
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].at("Filter"), "");
  EXPECT_EQ(own[1].at("data"), want);
  EXPECT_EQ(own[1].at("Filter"), "vm123");
  // The namesake gets only the hub copy; its matching filter does not bring in the account copy.
  EXPECT_EQ(namesake.stream->Events("vm_update", 0).size(), 1u);
  EXPECT_EQ(other.stream->Events("vm_update", 0).size(), 0u);

  // The node event reaches both administrator streams and neither VM login.
  auto stats = all.stream->Events("server_stats", 0);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].at("data").at("cpu"), 3);
  EXPECT_EQ(stats[0].at("Filter"), "");
  EXPECT_EQ(namesake.stream->Events("server_stats", 0).size(), 1u);
  EXPECT_EQ(mine.stream->Events("server_stats", 0).size(), 0u);
  EXPECT_EQ(other.stream->Events("server_stats", 0).size(), 0u);
  for (auto* o : {&all, &mine, &namesake, &other}) events::GetHub().Unregister(o->client);
}

TEST(ServerRunCommand, AnswersTheNodesStatusAndLinesOrErrorWhenItCannotRun) {
  harness::TestNode node;
  ASSERT_TRUE(node.Start()) << node.LogText();
  sshpool::testing::AcceptAll keys;
  sshpool::Options o;
  // Only n1 resolves to the test node; any other name fails as a missing row would.
  o.ssh_info = [&](const std::string& hostname) -> base::Result<sshpool::SSHInfo> {
    if (hostname != "n1") return base::Fail("sql: no rows in result set");
    return sshpool::SSHInfo{node.User(), node.Address(), std::to_string(node.Port()), node.PrivateKeyPEM()};
  };
  // The stored key is used as it stands.
  o.read_key = [](const std::string& s) { return s; };
  o.host_keys = &keys;
  sshpool::Pool pool(o);
  // Changed after pool is built; quick, built next, is the pool used for the unreachable n2.
  o.start_poll = 10ms;  // n2 never starts: keep its wait short
  sshpool::Pool quick(o);

  services::PoolShell shell(pool), quick_shell(quick);
  {
    // RunCommand goes through services::Nodes(), which this scope points at pool.
    services::ScopedNodeShell use(shell);
    Server s("n1");
    auto r = s.RunCommand("echo out; echo err >&2; exit 3");
    // A nonzero exit is reported by its code, with the output lines split per stream.
    EXPECT_EQ(r.Status, "exit code: 3");
    EXPECT_EQ(r.StdOut, std::vector<std::string>{"out"});
    EXPECT_EQ(r.StdErr, std::vector<std::string>{"err"});
  }

  services::ScopedNodeShell use(quick_shell);
  Server gone("n2");
  base::CaptureLog(true);
  auto failed = gone.RunCommand("true");
  auto lines = base::CapturedLog();
  base::CaptureLog(false);
  // The connection never starts: Status is ERROR, there is no output, the pool's message is the
  // only standard-error line, and the same text is logged under the host.
  EXPECT_EQ(failed.Status, "ERROR");
  EXPECT_TRUE(failed.StdOut.empty());
  EXPECT_EQ(failed.StdErr, std::vector<std::string>{"SSH connection for n2 failed to start"});
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("[n2] SSH error: SSH connection for n2 failed to start")) << lines.back();
}

}  // namespace
}  // namespace servermon
