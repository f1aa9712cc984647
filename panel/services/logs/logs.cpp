/*
 * Serves pages of log rows as JSON-ready entries. List maps a log type to a fixed table through
 * Tables and fetches one page with LIMIT and OFFSET plus the table's total. Entries converts each
 * row, turning its time column into text and putting the other columns in extra. SyslogList builds
 * the same Page from the syslog table, limited to a recent time window and to optional host,
 * subsystem, severity and text filters. ToJSON renders a Page as rows plus a total.
 */
#include "panel/services/logs/logs.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <limits>
#include <map>

#include "panel/db/db.h"
#include "panel/services/syslog/message.h"
#include "pkg/base/strings.h"

namespace logs {
namespace {

struct Table {
  // The full query without paging; List appends LIMIT and OFFSET to it.
  const char* rows;
  const char* count;
  // The column that dates a row. The browser shows the listings' times as
  // they stand and merges syslog rows with live events by their text, so
  // every listing gives the same UTC form the live events carry.
  const char* time;
};

// The std::less<> comparator lets find take the type without building a std::string key; a type
// missing from this map is refused.
const std::map<std::string, Table, std::less<>>& Tables() {
  static const std::map<std::string, Table, std::less<>> kT = {
      {"task", {"SELECT * FROM tasks ORDER BY id DESC", "SELECT COUNT(*) FROM tasks", "started"}},
      {"login", {"SELECT * FROM logs_login ORDER BY id DESC", "SELECT COUNT(*) FROM logs_login", "date"}},
      {"action", {"SELECT * FROM logs_vmaction ORDER BY id DESC", "SELECT COUNT(*) FROM logs_vmaction", "date"}},
      {"alerts", {"SELECT * FROM alerts ORDER BY id DESC", "SELECT COUNT(*) FROM alerts", "created_at"}},
  };
  return kT;
}

// Maps a database value to JSON by its kind: a blob becomes a string of its bytes, and null or any
// other kind becomes JSON null.
boost::json::value Cell(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kInt:
      return v.Int();
    case db::Value::Kind::kReal:
      return v.Real();
    case db::Value::Kind::kText:
      return boost::json::string(v.Text());
    case db::Value::Kind::kBlob:
      return boost::json::string(v.Bytes().bytes);
    default:
      return nullptr;
  }
}

std::string TimeText(const db::Value& v) {
  // An integer time is formatted by RFC3339UTC when positive; zero or negative means unset and
  // gives an empty string. Text is passed through as stored.
  if (v.kind() == db::Value::Kind::kInt) return v.Int() > 0 ? syslog::RFC3339UTC(v.Int()) : "";
  if (v.kind() == db::Value::Kind::kText) return v.Text();
  return "";
}

std::vector<Entry> Entries(const db::Rows& rows, std::string_view time_column) {
  std::vector<Entry> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    Entry e;
    for (size_t i = 0; i < rows.columns.size(); ++i) {
      const std::string& col = rows.columns[i];
      // The time column fills e.time, and unless it is named time or started it also stays in
      // extra, so a "date" column appears in both.
      if (col == time_column) e.time = TimeText(row[i]);
      // A non-integer id is not copied, and id never goes into extra.
      if (col == "id") {
        if (row[i].kind() == db::Value::Kind::kInt) e.id = row[i].Int();
      } else if (col != "time" && col != "started") {
        e.extra[col] = Cell(row[i]);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

boost::json::value ToJSON(const Page& page) {
  boost::json::array rows;
  for (const auto& e : page.rows) {
    boost::json::object o;
    o["id"] = e.id;
    // An empty time leaves the key out rather than sending an empty string.
    if (!e.time.empty()) o["time"] = e.time;
    o["extra"] = e.extra;
    rows.push_back(std::move(o));
  }
  return boost::json::object{{"rows", std::move(rows)}, {"total", page.total}};
}

base::Result<Page> List(const std::string& type, int64_t limit, int64_t offset) {
  auto t = Tables().find(type);
  // Only the four types in Tables are accepted.
  if (t == Tables().end()) return base::Fail(ErrUnknownType);
  auto rows = db::Query(std::string(t->second.rows) + " LIMIT ? OFFSET ?", limit, offset);
  if (!rows) return base::Wrap(rows, "logs: list");
  Page page{Entries(*rows, t->second.time), 0};
  // The total counts the whole table, not just this page.
  auto total = db::Get<int64_t>(t->second.count);
  if (!total) return base::Wrap(total, "logs: count");
  page.total = *total;
  if (type == "alerts") {
    // A deleted node keeps its number.
    if (auto nodes = db::Query("SELECT id, hostname FROM nodes")) {
      std::map<int64_t, std::string> names;
      for (const auto& n : nodes->rows)
        if (n[0].kind() == db::Value::Kind::kInt && n[1].kind() == db::Value::Kind::kText)
          names[n[0].Int()] = n[1].Text();
      for (auto& e : page.rows)
        if (auto* node = e.extra.if_contains("node"); node && node->is_int64())
          if (auto it = names.find(node->as_int64()); it != names.end()) *node = it->second;
    }
  }
  return page;
}

base::Result<Page> SyslogList(int64_t limit, int64_t offset, const SyslogFilter& f, const base::Clock& clock) {
  std::string where = " WHERE \"time\" > ?";
  // Only rows newer than now minus kSyslogWindow are listed and counted.
  db::Args args{clock() - kSyslogWindow};
  if (!f.hostname.empty()) {
    where += " AND hostname = ?";
    args.emplace_back(f.hostname);
  }
  if (!f.subsystem.empty()) {
    where += " AND subsystem = ?";
    args.emplace_back(f.subsystem);
  }
  // A max_severity of 0 or less means no severity filter. Lower numbers are more severe, so <=
  // keeps the given level and worse.
  if (f.max_severity > 0) {
    where += " AND severity <= ?";
    args.emplace_back(f.max_severity);
  }
  if (!f.search.empty()) {
    where += " AND LOWER(message) LIKE ?";
    // The search is lowercased and matched anywhere in the lowercased message.
    args.emplace_back("%" + base::ToLower(f.search) + "%");
  }
  // The filter arguments are copied before LIMIT and OFFSET are added, so the count query reuses
  // the same filters without paging.
  db::Args page_args = args;
  page_args.emplace_back(limit);
  page_args.emplace_back(offset);
  auto rows = db::Shared().QueryArgs(
      "SELECT \"time\", server_id, hostname, facility, severity, app_name, proc_id, message, subsystem FROM syslog" +
          where + " ORDER BY \"time\" DESC LIMIT ? OFFSET ?",
      std::move(page_args), std::numeric_limits<size_t>::max());
  if (!rows) return base::Wrap(rows, "logs: syslog list");
  Page page{Entries(*rows, "time"), 0};
  auto total = db::Shared().QueryArgs("SELECT COUNT(*) FROM syslog" + where, std::move(args), 1);
  if (!total) return base::Wrap(total, "logs: syslog count");
  // A count result with no row or a non-integer value is an error rather than a zero total.
  if (total->rows.empty() || total->rows[0][0].kind() != db::Value::Kind::kInt)
    return base::Fail("logs: syslog count: no count");
  page.total = total->rows[0][0].Int();
  return page;
}

base::Result<std::vector<std::string>> ListSyslogServers() {
  // Hostnames of all node rows, sorted by name.
  auto rows = db::Select<std::string>("SELECT hostname FROM nodes ORDER BY hostname");
  if (!rows) return base::Wrap(rows, "logs: syslog servers");
  return *rows;
}

}  // namespace logs
