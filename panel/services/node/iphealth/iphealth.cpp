#include "panel/services/node/iphealth/iphealth.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "panel/services/node_command.h"
#include "panel/services/secrets.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace iphealth {
namespace {

// The address as a number; none unless it is a plain dotted quad.
std::optional<uint32_t> ParseIPv4(std::string_view s) {
  uint32_t out = 0;
  int fields = 0;
  size_t i = 0;
  while (fields < 4) {
    size_t start = i;
    uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(s[i] - '0');
      if (v > 255) return std::nullopt;
      i++;
    }
    size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return std::nullopt;
    out = out << 8 | v;
    fields++;
    if (fields < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      i++;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

struct Prefix {
  uint32_t net, mask;
};

Prefix MustPrefix(std::string_view cidr) {
  auto slash = cidr.find('/');
  auto ip = ParseIPv4(cidr.substr(0, slash));
  int bits = static_cast<int>(base::ParseInt(cidr.substr(slash + 1)).value_or(-1));
  if (!ip || bits < 0 || bits > 32) std::abort();  // a typo in the table below
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return {*ip & mask, mask};
}

bool In(uint32_t ip, const Prefix& p) { return (ip & p.mask) == p.net; }

const Prefix kLoopback = MustPrefix("127.0.0.0/8");
const Prefix kMulticast = MustPrefix("224.0.0.0/4");

const std::array<Prefix, 14> kReservedPrefixes = {
    MustPrefix("0.0.0.0/8"),     MustPrefix("10.0.0.0/8"),      MustPrefix("100.64.0.0/10"),
    MustPrefix("127.0.0.0/8"),   MustPrefix("169.254.0.0/16"),  MustPrefix("172.16.0.0/12"),
    MustPrefix("192.0.0.0/24"),  MustPrefix("192.0.2.0/24"),    MustPrefix("192.168.0.0/16"),
    MustPrefix("198.18.0.0/15"), MustPrefix("198.51.100.0/24"), MustPrefix("203.0.113.0/24"),
    MustPrefix("224.0.0.0/4"),   MustPrefix("240.0.0.0/4"),
};

bool LoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  auto ip = ParseIPv4(host);
  return ip && In(*ip, kLoopback);
}

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > (1 << 16)) return 0;  // no answer of ours is this long
  out->append(data, size * n);
  return size * n;
}

std::string Text(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

bool Assignable(std::string_view ip, std::string_view /*netmask*/) {
  auto v = ParseIPv4(ip);
  return v && *v != 0 && !In(*v, kLoopback) && !In(*v, kMulticast);
}

bool PublicTestEligible(std::string_view ip, std::string_view netmask) {
  if (!Assignable(ip, netmask)) return false;
  uint32_t v = *ParseIPv4(ip);
  for (const auto& p : kReservedPrefixes)
    if (In(v, p)) return false;
  return true;
}

// ---- the probe service ------------------------------------------------------

base::Result<ProbeClient> ProbeClient::New(std::string base_url, std::string token) {
  auto u = boost::urls::parse_absolute_uri(base_url);
  if (!u) return base::Fail("route probe service address {}: not an absolute URL", db::Quote(base_url));
  // The token travels with every request: only over TLS, bar a service on
  // this very machine.
  if (u->scheme() != "https" && !(u->scheme() == "http" && LoopbackHost(u->encoded_host())))
    return base::Fail("route probe service address {}: must be https", db::Quote(base_url));
  ProbeClient c;
  while (base_url.ends_with('/')) base_url.pop_back();
  c.url_ = base_url + "/v1/probes";
  c.token_ = std::move(token);
  return c;
}

base::Result<ProbeAnswer> ProbeClient::Probe(const ProbeRequest& req, std::chrono::milliseconds timeout) const {
  static const bool kInit = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!kInit) return base::Fail("route probe: curl initialisation failed");
  if (timeout.count() <= 0) return base::Fail("route probe: context deadline exceeded");

  boost::json::object body;
  body["target_ip"] = req.target_ip;
  body["challenge_id"] = req.challenge_id;
  body["expected_nonce"] = req.expected_nonce;
  std::string payload = boost::json::serialize(body);

  CURL* c = curl_easy_init();
  if (!c) return base::Fail("route probe: cannot make a curl handle");
  curl_slist* headers = nullptr;
  std::string auth = "Authorization: Bearer " + token_;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  std::string out;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // the token goes nowhere else
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tavrinx-panel");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return base::Fail("route probe: {}", errbuf[0] ? errbuf : curl_easy_strerror(rc));

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  const boost::json::object* o = !ec && v.is_object() ? &v.get_object() : nullptr;
  if (status < 200 || status > 299) {
    std::string why = o ? Text(*o, "error") : "";
    if (why.empty()) return base::Fail("route probe: service answered {}", status);
    return base::Fail("route probe: service answered {}: {}", status, why);
  }
  if (!o) return base::Fail("route probe: answer is not a JSON object");
  ProbeAnswer a;
  a.status = Text(*o, "status");
  a.target_ip = Text(*o, "target_ip");
  a.worker_id = Text(*o, "worker_id");
  a.region = Text(*o, "region");
  a.error = Text(*o, "error");
  if (auto* t = o->if_contains("checked_at"); t && t->is_int64()) a.checked_at = t->get_int64();
  return a;
}

base::Result<ProbeClient> ClientFromSettings(db::SharedHandle& db) {
  auto rows = db.Query("SELECT config_name, config_value FROM config WHERE config_name IN (?, ?)",
                       std::string(kURLSetting), std::string(kTokenSetting));
  if (!rows) return base::Wrap(rows, "read route probe settings");
  std::string url, token;
  for (const auto& row : rows->rows) {
    if (row.size() < 2 || row[0].IsNull() || row[1].IsNull() || row[1].kind() != db::Value::Kind::kText) continue;
    (row[0].Text() == kURLSetting ? url : token) = base::Trim(row[1].Text());
  }
  if (token.starts_with(services::kSecretPrefix)) token = base::Trim(services::Decrypt(token));
  if (url.empty() || token.empty())
    return base::Fail(
        base::Error(ErrNotConfigured).Wrap(fmt::format("settings {} and {}", kURLSetting, kTokenSetting)));
  return ProbeClient::New(std::move(url), std::move(token));
}

// ---- rows ---------------------------------------------------------------------

base::Status RecordResult(db::SharedHandle& db, int64_t id, const std::string& node, const std::string& status,
                          const std::optional<base::Error>& err, int64_t now) {
  auto r = db.Exec(
      "UPDATE ip_addresses SET route_status = ?, route_node = ?, route_checked_at = ?, route_error = ? WHERE id = ?",
      status, node, now, err ? err->message() : std::string(), id);
  if (!r) return base::Wrap(r, "record IP routing result");
  return base::Ok();
}

base::Result<std::string> RandomValue(size_t n) {
  auto b = crypto::RandomBytes(n);
  if (!b) return base::Fail(b.error());
  return base::Base64URLEncode(*b);
}

std::string FirstServer(std::string_view servers) {
  for (const auto& s : base::Split(servers, ","))
    if (auto t = base::Trim(s); !t.empty()) return t;
  return "";
}

base::Result<int64_t> ReleaseTesting(db::SharedHandle& db) {
  auto r = db.Exec("UPDATE ip_addresses SET route_status = 'unknown' WHERE route_status = 'testing'");
  if (!r) return base::Wrap(r, "release addresses under test");
  return r->rows_affected;
}

// ---- the prober ---------------------------------------------------------------

Manager::Manager(Options options) : options_(std::move(options)) {}

Manager::~Manager() {
  stop_.request_stop();
  sleep_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Manager::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  // Only this process tests addresses, and it has not begun: a row still
  // "testing" was left by one that ended mid-test and would otherwise never
  // be free again.
  if (auto n = ReleaseTesting(db::Shared()); !n)
    base::Logf("IP health: {}", n.error().message());
  else if (*n > 0)
    base::Logf("IP health: released {} address(es) left under test", *n);
  thread_ = std::jthread([this](std::stop_token) { Loop(stop_.get_token()); });
}

bool Manager::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(sleep_mu_);
  auto token = stop_.get_token();
  return !sleep_cv_.wait_for(lock, token, d, [] { return false; }) && !token.stop_requested();
}

void Manager::Loop(std::stop_token stop) {
  while (Sleep(options_.interval) && !stop.stop_requested()) {
    auto st = RunOnce(std::chrono::steady_clock::now() + options_.run_limit);
    if (st) {
      said_not_configured_ = false;
      continue;
    }
    if (base::Is(st.error(), ErrNotConfigured)) {
      // Said once, not every minute; said again after it was set and unset.
      if (!said_not_configured_)
        base::Logf("IP health: {}; addresses are not tested until both are set", st.error().message());
      said_not_configured_ = true;
      continue;
    }
    said_not_configured_ = false;
    base::Logf("IP health: {}", st.error().message());
  }
}

base::Status Manager::RunOnce(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard pass(run_mu_);
  auto client = options_.client ? options_.client() : ClientFromSettings(db::Shared());
  if (!client) return base::Fail(client.error());

  struct Row {
    int64_t id = 0;
    std::string ip, netmask, servers;
  };
  auto rows = db::Query(
      "SELECT a.id, a.ip, p.netmask, p.servers FROM ip_addresses a JOIN ippools p ON p.id = a.pool "
      "WHERE a.vm = '' AND a.exclude_reason = '' AND a.route_status <> 'testing' "
      "ORDER BY CASE WHEN a.route_status = 'unknown' THEN 0 ELSE 1 END, a.route_checked_at, a.id LIMIT 100");
  if (!rows) return base::Wrap(rows, "select address");
  std::vector<Candidate> candidates;
  for (const auto& row : rows->rows) {
    Candidate c;
    std::string* texts[] = {&c.ip, &c.netmask, &c.servers};
    if (auto s = db::ConvertCell(row[0], c.id); !s) return base::Fail(s.error().Wrap("select address"));
    for (int i = 0; i < 3; i++)
      if (auto s = db::ConvertCell(row[i + 1], *texts[i]); !s) return base::Fail(s.error().Wrap("select address"));
    candidates.push_back(std::move(c));
  }

  for (const auto& c : candidates) {
    if (!PublicTestEligible(c.ip, c.netmask)) {
      (void)db::Exec("UPDATE ip_addresses SET route_status = 'exempt', route_error = '' WHERE id = ?", c.id);
      continue;
    }
    std::string node = FirstServer(c.servers);
    if (node.empty()) {
      (void)RecordResult(db::Shared(), c.id, "", "error", base::Error("pool has no server"), options_.clock());
      continue;
    }
    auto claim = db::Exec(
        "UPDATE ip_addresses SET route_status = 'testing', route_node = ?, route_error = '' "
        "WHERE id = ? AND vm = '' AND exclude_reason = '' AND route_status <> 'testing'",
        node, c.id);
    if (!claim) return base::Fail(claim.error());
    if (claim->rows_affected == 1) return TestCandidate(*client, c, node, deadline);
  }
  return base::Ok();
}

base::Status Manager::TestCandidate(const ProbeClient& client, const Candidate& c, const std::string& node,
                                    std::chrono::steady_clock::time_point deadline) {
  auto record = [&](const std::string& status, std::optional<base::Error> err) {
    return RecordResult(db::Shared(), c.id, node, status, err, options_.clock());
  };
  auto challenge = options_.random(24);
  if (!challenge) return record("error", challenge.error());
  auto nonce = options_.random(32);
  if (!nonce) return record("error", nonce.error());

  auto q = [](std::string_view v) { return base::ShellQuoteIfNeeded(v); };
  std::string cmd = fmt::format("nohup {} ip-probe {} {} {} 75 >/tmp/tavrinx-ip-probe-{}.log 2>&1 </dev/null &",
                                options_.agent, q(c.ip), q(*challenge), q(*nonce), q(*challenge));
  auto ran = services::NodeCommandOutput(node, cmd);
  if (!ran) return record("error", ran.error().Wrap("start node challenge"));

  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  if (!Sleep(std::min(options_.settle, std::max(left(), std::chrono::milliseconds(0)))))
    return record("error", base::Error("route probe: stopped"));

  auto answer = client.Probe({c.ip, *challenge, *nonce}, left());
  if (!answer) return record("error", answer.error());
  std::optional<base::Error> err;
  if (!answer->error.empty()) err = base::Error(answer->error);
  return record(answer->status.empty() ? "error" : answer->status, err);
}

Manager& GetManager() {
  static Manager* m = new Manager();  // runs until the process ends
  return *m;
}

}  // namespace iphealth
