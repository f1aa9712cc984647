// The whole way of a node's log record: the setup step writes the node's
// rsyslog file, a real rsyslogd on the fake node reads it and forwards what
// `logger` writes (and what lands in a QEMU log) to the panel's receiver on
// port 1514 of the test's end of the node's link; the records become rows
// and live events. UDP is a real `logger` sending straight to the receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json/serialize.hpp>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/node/monitor/node_test.h"
#include "panel/services/syslog/server.h"
#include "pkg/base/shell.h"
#include "tests/support/support.h"

namespace servermon {
namespace {

using ::testing::HasSubstr;
using testing::OneNode;

// rsyslogd as the node would run it: the distribution's main file reduced
// to a local socket for `logger` and the include of the panel's file.
constexpr const char* kMainConf = R"(global(workDirectory="/tmp/rs")
module(load="imuxsock" SysSock.Name="/tmp/rs/log.sock" SysSock.Use="on")
include(file="/etc/rsyslog.d/*.conf")
)";

struct Row {
  int64_t server_id;
  std::string hostname, app, message, subsystem;
  int severity;
};

std::vector<Row> Rows() {
  std::vector<Row> out;
  auto rows =
      db::Query("SELECT server_id, hostname, app_name, message, subsystem, severity FROM syslog ORDER BY rowid");
  if (!rows) return out;
  for (const auto& r : rows->rows)
    out.push_back({r[0].Int(), r[1].Text(), r[2].Text(), r[3].Text(), r[4].Text(), static_cast<int>(r[5].Int())});
  return out;
}

bool HasMessage(const std::string& text) {
  for (const auto& r : Rows())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

TEST(SyslogForwardingE2E, ARealRsyslogdForwardsTheNodesRecordsToTheReceiver) {
  OneNode n;
  ASSERT_NO_FATAL_FAILURE(n.Start());
  // The panel's domain as the node reaches the panel.
  ASSERT_TRUE(config::Shared().Set("domain", n.node.HostAddress()));
  ASSERT_TRUE(config::Save());
  ASSERT_TRUE(config::Reload());
  ASSERT_TRUE(db::Exec("DELETE FROM syslog"));

  std::mutex mu;
  std::vector<std::string> events;
  syslog::ServerOptions o;
  o.address = n.node.HostAddress();
  o.writer.tick = std::chrono::milliseconds(50);
  syslog::Server receiver(o);
  receiver.SetBroadcaster([&](const std::string& event, const boost::json::value& data, const std::string& filter) {
    std::lock_guard lock(mu);
    events.push_back(event + " " + filter + " " + boost::json::serialize(data));
  });
  ASSERT_TRUE(receiver.Start());
  ASSERT_EQ(receiver.TCPPort(), 1514);
  ASSERT_EQ(receiver.UDPPort(), 1514);

  n.server->ConfigureSyslog();
  n.Run("mkdir -p /tmp/rs /var/log/qemu && echo " + base::ShellQuote(kMainConf) + " > /tmp/rs/main.conf");
  n.Run("rsyslogd -N1 -f /tmp/rs/main.conf >/dev/null 2>&1");  // the file as rsyslogd reads it: valid
  n.Run("rsyslogd -f /tmp/rs/main.conf -i /tmp/rs/pid </dev/null >/dev/null 2>&1");
  ASSERT_TRUE(support::WaitUntil([&] { return n.Run("test -S /tmp/rs/log.sock && echo up || true") == "up"; }));

  // Informational records stay on the node; warnings go to the panel.
  n.Run("logger -u /tmp/rs/log.sock -p user.info -t myapp 'routine chatter'");
  n.Run("logger -u /tmp/rs/log.sock -p daemon.warning -t myapp -i 'disk nearly full'");
  ASSERT_TRUE(support::WaitUntil([] { return HasMessage("disk nearly full"); }, std::chrono::seconds(60)))
      << n.File("/tmp/rs/pid");
  // What QEMU writes to its log files is picked up by polling.
  n.Run("echo 'guest panicked' >> /var/log/qemu/vm1.log");
  ASSERT_TRUE(support::WaitUntil([] { return HasMessage("guest panicked"); }, std::chrono::seconds(60)));

  // UDP: logger itself speaks the protocol, the token in the message.
  std::string file = n.File("/etc/rsyslog.d/tavrinx.conf");
  std::string token;
  ASSERT_TRUE(RE2::PartialMatch(file, R"re(secret=\\"([^"\\]+)\\")re", &token));
  n.Run("logger -d -n " + n.node.HostAddress() + " -P 1514 --rfc3164 -t udpapp -p user.err " +
        base::ShellQuote("[tavrinx secret=\"" + token + "\"] over udp"));
  ASSERT_TRUE(support::WaitUntil([] { return HasMessage("over udp"); }, std::chrono::seconds(60)));

  int64_t id = n.fleet.Column("a", "id");
  EXPECT_FALSE(HasMessage("routine chatter"));
  std::map<std::string, std::string> got;
  for (const auto& r : Rows()) {
    EXPECT_EQ(r.server_id, id);
    // The node the token belongs to, whatever host name the line claims.
    EXPECT_EQ(r.hostname, "a");
    EXPECT_THAT(r.message, ::testing::Not(HasSubstr("secret"))) << r.message;
    got[r.message] = fmt::format("{} {} {}", r.app, r.severity, r.subsystem);
  }
  EXPECT_EQ(got["disk nearly full"], "myapp 4 system");
  EXPECT_EQ(got["guest panicked"], "qemu 6 qemu");
  EXPECT_EQ(got["over udp"], "udpapp 3 system");

  // Each record went out twice, after it was queued: to the streams of all
  // nodes, then to this node's own.
  auto filters = [&](const char* text) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.find(fmt::format("\"message\":\"{}\"", text)) != std::string::npos)
        out.push_back(e.substr(0, e.find(" {")));
    return out;
  };
  for (const char* text : {"disk nearly full", "guest panicked", "over udp"}) {
    EXPECT_TRUE(support::WaitUntil([&] { return filters(text).size() >= 2; })) << text;
    EXPECT_EQ(filters(text), (std::vector<std::string>{"syslog syslog", "syslog syslog:a"})) << text;
  }
}

}  // namespace
}  // namespace servermon
