/*
 * Implements a client for QEMU's JSON monitor protocol over a Unix socket. Connect reads the
 * greeting line, and Open also sends qmp_capabilities, after which commands can be sent. Each
 * command goes out as one JSON line, and replies are read line by line from buf_, skipping events
 * until a "return" or "error" object arrives. Every write and each limited read is bounded by
 * limit_. QueryBlock and QueryMigrate decode the replies into structs, and any missing or mistyped
 * field becomes empty, false or 0.
 */
#include "agent/qmp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>

#include "agent/sock.h"

namespace vm {
namespace {

namespace json = boost::json;

// A missing key or a non-integer value gives 0.
int64_t Int(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (auto* i = v->if_int64()) return *i;
  if (auto* u = v->if_uint64()) return int64_t(*u);
  return 0;
}
bool Bool(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}
std::string Text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Parsing reports errors through ec instead of throwing, so bad JSON becomes a failed Result.
base::Result<json::value> Decode(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::Fail("decode reply: {}", ec.message());
  return v;
}

}  // namespace

// The nested "ram" fields are flattened with a "ram-" prefix; for example, QMP's ram.normal comes
// out as "ram-normal-dirtied".
std::string ToJSON(const MigrateStatus& s) {
  json::object o;
  o["status"] = s.status;
  o["ram-transferred"] = s.ram_transferred;
  o["ram-total"] = s.ram_total;
  o["ram-remaining"] = s.ram_remaining;
  o["ram-duplicate"] = s.ram_duplicate;
  o["ram-normal-dirtied"] = s.ram_normal_dirtied;
  o["ram-normal-bytes"] = s.ram_normal_bytes;
  o["compression"] = s.compression;
  o["xbzrle-cache"] = s.xbzrle_cache;
  o["setup-time"] = s.setup_time;
  o["expected-downtime"] = s.expected_downtime;
  o["downtime"] = s.downtime;
  o["total-time"] = s.total_time;
  return json::serialize(o);
}

base::Result<std::unique_ptr<QMPClient>> QMPClient::Connect(const std::string& socket_path,
                                                            std::chrono::milliseconds limit, std::string* greeting) {
  auto fd = DialUnix(socket_path, limit);
  if (!fd) return base::Wrap(fd, "failed to connect to QMP socket");
  // From here the client owns the descriptor, and its destructor closes it on each failing return
  // below.
  std::unique_ptr<QMPClient> c(new QMPClient(*fd, limit));
  // QEMU serves one monitor client at a time: while another holds the
  // socket, the connection is accepted but no greeting comes. The disk
  // deletion script waits for us, so the greeting gets a limit too.
  auto line = c->ReadLine(true);
  if (!line) return base::Wrap(line, "failed to read QMP greeting");
  // The greeting is handed out only when asked for; Open passes nullptr.
  if (greeting) *greeting = std::move(*line);
  return c;
}

base::Result<std::unique_ptr<QMPClient>> QMPClient::Open(const std::string& socket_path,
                                                         std::chrono::milliseconds limit) {
  auto c = Connect(socket_path, limit, nullptr);
  if (!c) return c;
  // QMP accepts no other command until capabilities have been negotiated.
  if (auto st = (*c)->Execute("qmp_capabilities"); !st) return base::Wrap(st, "failed to negotiate capabilities");
  return c;
}

base::Result<std::vector<std::string>> QMPClient::Relay(std::string_view line) {
  std::string out(line);
  // Replies are read line by line, so the sent command is given a terminating line break.
  if (!out.ends_with('\n')) out += '\n';
  if (!WriteWithin(fd_, out, limit_)) return base::Fail("write: {}", errno == EAGAIN ? "i/o timeout" : strerror(errno));
  std::vector<std::string> read;
  for (;;) {
    auto got = ReadLine(true);
    if (!got) return base::Fail(got.error());
    auto v = Decode(*got);
    if (!v) return base::Fail(v.error());
    read.push_back(std::move(*got));
    // Every line read, events included, is returned as raw text. An error reply also ends the loop
    // and is returned as data, not as a failure.
    if (auto* o = v->if_object(); o && (o->contains("return") || o->contains("error"))) return read;
  }
}

QMPClient::~QMPClient() { Close(); }

void QMPClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The deadline is set once per call, so however many reads a line takes, the total wait is at most
// limit_. An unlimited read waits up to a day.
base::Result<std::string> QMPClient::ReadLine(bool limited) {
  auto deadline = std::chrono::steady_clock::now() + limit_;
  for (;;) {
    // An earlier read may have left whole lines in buf_; these are served before the socket is
    // read again.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = limited
                    ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    : std::chrono::milliseconds(24 * 3600 * 1000);
    // A timeout and a poll failure both come back as "i/o timeout".
    if (WaitFor(fd_, POLLIN, left) <= 0) return base::Fail("read: i/o timeout");
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail("read: {}", strerror(errno));
    if (n == 0) return base::Fail("read: EOF");
    buf_.append(chunk, size_t(n));
  }
}

base::Result<std::string> QMPClient::ReadCommandResponse() {
  for (;;) {
    auto line = ReadLine(true);
    if (!line) return base::Fail(line.error());
    auto v = Decode(*line);
    if (!v) return base::Fail(v.error());
    auto* o = v->if_object();
    // Non-object lines are skipped, and so are events, since they carry neither "error" nor
    // "return".
    if (!o) continue;
    // An error reply becomes "<class>: <desc>", for example "GenericError: ...".
    if (auto* err = o->if_contains("error"); err && err->is_object())
      return base::Fail("{}: {}", Text(err->get_object(), "class"), Text(err->get_object(), "desc"));
    // The return value is re-serialised as JSON text; callers decode it again when they need its
    // fields.
    if (auto* ret = o->if_contains("return")) return json::serialize(*ret);
  }
}

base::Result<std::string> QMPClient::ExecuteWithResponse(const std::string& command, const QMPArgs& args) {
  json::object cmd;
  cmd["execute"] = command;
  // The "arguments" member is left out entirely when there are no arguments.
  if (!args.empty()) {
    json::object a;
    for (const auto& [k, v] : args) a[k] = v;
    cmd["arguments"] = std::move(a);
  }
  std::string line = json::serialize(cmd) + "\n";
  if (!WriteWithin(fd_, line, limit_))
    return base::Fail("write: {}", errno == EAGAIN ? "i/o timeout" : strerror(errno));
  return ReadCommandResponse();
}

base::Status QMPClient::Execute(const std::string& command, const QMPArgs& args) {
  auto r = ExecuteWithResponse(command, args);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::vector<BlockDevice>> QMPClient::QueryBlock() {
  auto raw = ExecuteWithResponse("query-block");
  if (!raw) return base::Fail(raw.error());
  auto v = Decode(*raw);
  if (!v) return base::Fail(v.error());
  if (!v->is_array()) return base::Fail("query-block: the reply is not a list");
  std::vector<BlockDevice> out;
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) continue;
    const auto& o = e.get_object();
    BlockDevice d;
    d.Device = Text(o, "device");
    d.QDev = Text(o, "qdev");
    if (auto* ins = o.if_contains("inserted"); ins && ins->is_object()) {
      d.inserted = true;
      d.File = Text(ins->get_object(), "file");
      d.Node = Text(ins->get_object(), "node-name");
      d.BNode = Text(ins->get_object(), "backing_file");
    }
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> QMPClient::FindDeviceByFile(const std::string& path) {
  auto devices = QueryBlock();
  if (!devices) return base::Fail(devices.error());
  for (const auto& d : *devices)
    if (d.inserted && d.File == path) return std::pair{d.Device.empty() ? d.QDev : d.Device, d.Node};
  return std::pair<std::string, std::string>{};
}

base::Result<MigrateStatus> QMPClient::QueryMigrate() {
  auto raw = ExecuteWithResponse("query-migrate");
  if (!raw) return base::Fail(raw.error());
  auto v = Decode(*raw);
  if (!v) return base::Fail(v.error());
  MigrateStatus s;
  auto* o = v->if_object();
  // A reply that is not an object yields a default MigrateStatus instead of an error.
  if (!o) return s;
  s.status = Text(*o, "status");
  s.compression = Bool(*o, "compression");
  s.xbzrle_cache = Bool(*o, "xbzrle-cache");
  s.downtime = Int(*o, "downtime");
  s.total_time = Int(*o, "total-time");
  s.setup_time = Int(*o, "setup-time");
  if (auto* ram = o->if_contains("ram"); ram && ram->is_object()) {
    const auto& r = ram->get_object();
    s.ram_transferred = Int(r, "transferred");
    s.ram_total = Int(r, "total");
    s.ram_remaining = Int(r, "remaining");
    s.ram_duplicate = Int(r, "duplicate");
    s.ram_normal_dirtied = Int(r, "normal");
    s.ram_normal_bytes = Int(r, "normal-bytes");
    s.expected_downtime = Int(r, "expected-downtime");
    // A positive setup-time inside "ram" overrides the top-level value; 0 or a missing value keeps
    // the top-level one.
    if (int64_t t = Int(r, "setup-time"); t > 0) s.setup_time = t;
  }
  return s;
}

}  // namespace vm
