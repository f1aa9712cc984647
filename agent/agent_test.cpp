/*
 * Tests the frame's contract. One table-driven case list covers absent, good, malformed and
 * unreadable configurations across a range of argument lists, checking exit status, empty standard
 * output and at most one dated log line. The parser's rules for comments, whitespace, duplicates
 * and bad lines are tested directly. The shared patterns are tested against sample lines of what
 * they read.
 */
#include "agent/agent.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/testing.h"

namespace vm {
namespace {

// Every run loads the node configuration before it looks at its arguments,
// so a broken file stops even runs that would do nothing.
TEST(Agent, DispatchAndConfiguration) {
  enum Config { kAbsent, kGood, kMalformed, kUnreadable };
  struct Case {
    Config config;
    std::vector<std::string> args;
    int status;
    std::string fatal;  // the one log line's text after its date; empty: no output at all
  } cases[] = {
      {kAbsent, {}, 0, ""},
      {kAbsent, {"help"}, 0, ""},
      {kAbsent, {"STATS"}, 0, ""},
      {kAbsent, {"no-such-command", "x"}, 0, ""},
      {kAbsent, {"installx"}, 0, ""},
      {kGood, {}, 0, ""},
      {kGood, {"help"}, 0, ""},
      {kMalformed, {}, 1, R"(parse /etc/tavrinx/config\.ini: line 2: no "=" in "garbage")"},
      {kMalformed, {"download", "http://x/y.iso"}, 1, R"(parse /etc/tavrinx/config\.ini: line 2: .*)"},
      {kMalformed, {"no-such-command"}, 1, R"(parse .*)"},
      {kMalformed, {"install"}, 1, R"(parse .*)"},
      {kUnreadable, {}, 1, R"(load /etc/tavrinx/config\.ini: .*)"},
  };
  // Each case gets a fresh node, so files from one case do not carry over to the next.
  for (const auto& c : cases) {
    testing::Node node;
    switch (c.config) {
      case kAbsent:
        node.Remove("/etc/tavrinx");
        break;
      case kGood:
        node.Put("/etc/tavrinx/config.ini", "domain=panel.example\nport_http=80\nport_https=443\n");
        break;
      case kMalformed:
        node.Put("/etc/tavrinx/config.ini", "domain=panel.example\ngarbage\n");
        break;
      case kUnreadable:
        node.Put("/etc/tavrinx/config.ini/x", "");  // a folder where the file belongs
        break;
    }
    // a run that gets past the configuration must not reach a real tool
    node.StandIn("apt-get", "echo apt-get ran; exit 1");
    auto r = node.Vm(c.args);
    std::string what = fmt::format("config {} args {}", int(c.config), fmt::join(c.args, " "));
    EXPECT_EQ(r.status, c.status) << what;
    // Standard output must be empty in every case: neither the frame nor an unmatched name prints
    // anything.
    EXPECT_EQ(r.out, "") << what;
    if (c.fatal.empty()) {
      EXPECT_EQ(r.err, "") << what;
    } else {
      // The log line starts with a "YYYY/MM/DD hh:mm:ss " stamp; the case's text is a pattern, and
      // FullMatch allows nothing else in standard error.
      EXPECT_TRUE(RE2::FullMatch(r.err, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + c.fatal + "\n"))
          << what << ": " << r.err;
    }
  }
}

TEST(Agent, ConfigurationValues) {
  // Covers a comment line, spaces around "=", a CRLF ending, an empty value, a value holding "="
  // (split at the first one) and a repeated key whose last value wins.
  auto c = NodeConfig::Parse(
      "# written by the node setup\n"
      "domain = panel.example\r\n"
      "\n"
      "port_http=8080\n"
      "port_https=\n"
      "stats_token=ab=cd\n"
      "domain=later.example\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Get("domain"), "later.example");
  EXPECT_EQ(c->Get("port_http"), "8080");
  EXPECT_EQ(c->Get("port_https"), "");
  EXPECT_EQ(c->Get("stats_token"), "ab=cd");
  EXPECT_EQ(c->Get("phy_hostname"), "");

  // Rejected: a section header, an empty key and a line without "=".
  for (const char* bad : {"domain=x\n[section]\n", "=value\n", "just text"})
    EXPECT_FALSE(NodeConfig::Parse(bad)) << bad;

  testing::Node node;  // only for its folder
  std::string file = node.Dir() + "/config.ini";
  std::ofstream(file) << "domain=panel.example\nport_http=8080\nport_https=8443\nphy_hostname=n1\n";
  // Empty arguments load the file and return without dispatching, which is enough to fill the
  // process state.
  ASSERT_EQ(Main({}, file), 0);
  EXPECT_EQ(Process().domain, "panel.example");
  EXPECT_EQ(Process().port_http, "8080");
  EXPECT_EQ(Process().port_https, "8443");
  EXPECT_EQ(Process().config.Get("phy_hostname"), "n1");

  // A missing file is not an error: it loads as an empty configuration whose keys all read "".
  auto missing = NodeConfig::Load("/nonexistent-" + std::to_string(::getpid()) + "/config.ini");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Get("domain"), "");
}

TEST(Agent, PatternsMatchWhatTheyRead) {
  Agent& a = Process();
  ASSERT_TRUE(a.challenge_id.ok() && a.process_table.ok() && a.tap_counters.ok());
  // The challenge id allows 16 to 128 characters from letters, digits, "_" and "-": 32 passes, the
  // 8-character "short_id" is too short, and a "/" fails.
  EXPECT_TRUE(RE2::FullMatch(std::string(32, 'A'), a.challenge_id));
  EXPECT_FALSE(RE2::FullMatch("short_id", a.challenge_id));
  EXPECT_FALSE(RE2::FullMatch(std::string(20, 'a') + "/", a.challenge_id));

  std::string pid, days, h, m, s, name;
  // The optional days group keeps its trailing "-", and the name is the text between "-name " and
  // the next space.
  ASSERT_TRUE(RE2::PartialMatch("  4242 2-03:04:05 /usr/bin/qemu-system-x86_64 -name vm101 -m 512", a.process_table,
                                &pid, &days, &h, &m, &s, &name));
  EXPECT_EQ(pid, "4242");
  EXPECT_EQ(days, "2-");
  EXPECT_EQ(name, "vm101");

  std::string dev, first;
  ASSERT_TRUE(RE2::PartialMatch("tap.vm101: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", a.tap_counters, &dev, &first));
  EXPECT_EQ(dev, "vm101");
  EXPECT_EQ(first, "1");
}

}  // namespace
}  // namespace vm
