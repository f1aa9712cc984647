#include "panel/services/mail/session.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <cctype>
#include <cstring>
#include <mutex>

namespace mail {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The conversation as the debug callback sees it: which command was sent
// last and what the server answered. libcurl reports only a code for most
// SMTP failures; the step and the server's own words come from here.
struct Transcript {
  std::string phase;       // last command word sent: "", "EHLO", "AUTH", "RCPT", ...
  std::string rcpt;        // address of the last RCPT TO
  std::string pending_in;  // partial reply line
  std::vector<std::string> reply_lines;
  // The first refusal ("550 text") and the step it answered. libcurl sends
  // QUIT before it reports, so the step has to be kept here.
  std::string fail_reply, fail_phase, fail_rcpt;
  bool fail_after_data = false;
  bool quit = false;
  bool greeting = false;  // a first reply arrived
  bool auth_offered = false;
  bool auth_ok = false;
  bool data_open = false;  // 354 after DATA
  std::string refusal;     // set by the pre-request check
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void OnReplyLine(Transcript& t, std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.size() < 3) return;
  std::string text = line.size() > 4 ? line.substr(4) : "";
  if (t.phase == "EHLO") {
    std::string word = Upper(text.substr(0, text.find_first_of(" =")));
    if (word == "AUTH") t.auth_offered = true;
  }
  t.reply_lines.push_back(text);
  if (line.size() > 3 && line[3] == '-') return;  // more lines follow
  int code = std::atoi(line.substr(0, 3).c_str());
  std::string joined;
  for (size_t i = 0; i < t.reply_lines.size(); ++i) joined += (i ? "\n" : "") + t.reply_lines[i];
  t.reply_lines.clear();
  if (code >= 400 && t.fail_phase.empty() && !t.quit) {
    t.fail_reply = fmt::format("{:03d} {}", code, joined);
    t.fail_phase = t.phase.empty() ? "greeting" : t.phase;
    t.fail_rcpt = t.rcpt;
    t.fail_after_data = t.data_open;
  }
  if (t.phase.empty()) t.greeting = true;
  if (t.phase == "AUTH" && code == 235) t.auth_ok = true;
  if (t.phase == "DATA" && code == 354) t.data_open = true;
}

void OnCommand(Transcript& t, std::string_view line) {
  std::string word = Upper(line.substr(0, line.find_first_of(" \r\n")));
  static const char* const kCommands[] = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"};
  for (const char* c : kCommands) {
    if (word != c) continue;
    if (word == "QUIT") {
      t.quit = true;  // the step that failed stays the one to report
      return;
    }
    t.phase = word;
    if (word == "RCPT") {
      // "RCPT TO:<address>"
      auto lt = line.find('<'), gt = line.rfind('>');
      t.rcpt = lt != std::string_view::npos && gt != std::string_view::npos && gt > lt
                   ? std::string(line.substr(lt + 1, gt - lt - 1))
                   : std::string();
    }
    return;
  }
  // Anything else is a SASL continuation (the credentials): not kept.
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto& t = *static_cast<Transcript*>(userp);
  std::string_view chunk(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    OnCommand(t, chunk);
  } else if (type == CURLINFO_HEADER_IN) {
    t.pending_in.append(chunk);
    size_t nl;
    while ((nl = t.pending_in.find('\n')) != std::string::npos) {
      OnReplyLine(t, t.pending_in.substr(0, nl + 1));
      t.pending_in.erase(0, nl + 1);
    }
  }
  return 0;
}

struct Upload {
  const std::string* text;
  size_t done = 0;
};

size_t OnRead(char* buf, size_t size, size_t n, void* userp) {
  auto& u = *static_cast<Upload*>(userp);
  size_t len = std::min(size * n, u.text->size() - u.done);
  std::memcpy(buf, u.text->data() + u.done, len);
  u.done += len;
  return len;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Session*>(userp)->stop.stop_requested() ? 1 : 0;
}

// Runs after EHLO, STARTTLS and AUTH and before MAIL FROM: libcurl would
// carry on without authenticating when the server offers no AUTH, which
// would send as an anonymous client what was meant to be authenticated.
int OnPrereq(void* userp, char*, char*, int, int) {
  auto& t = *static_cast<Transcript*>(userp);
  if (!t.auth_offered)
    t.refusal = "server doesn't support AUTH";
  else if (!t.auth_ok)
    t.refusal = "server offers no PLAIN authentication";
  return t.refusal.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* rcpt = nullptr;
  CURLU* url = curl_url();
  ~Easy() {
    curl_slist_free_all(rcpt);
    curl_url_cleanup(url);
    curl_easy_cleanup(h);  // sends QUIT on a connection still open
  }
};

}  // namespace

bool IsLocalhost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

base::Status SendSession(const Session& s) {
  GlobalInit();
  Easy e;
  if (!e.h || !e.url) return base::Fail("mail: libcurl could not start");

  std::string host = s.host;
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  std::string port = std::to_string(s.port);
  // The path is the name EHLO presents.
  if (curl_url_set(e.url, CURLUPART_SCHEME, s.tls ? "smtps" : "smtp", 0) != CURLUE_OK ||
      curl_url_set(e.url, CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(e.url, CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(e.url, CURLUPART_PATH, "/localhost", 0) != CURLUE_OK)
    return base::Fail("mail: unusable SMTP server address {}:{}", s.host, s.port);

  Transcript t;
  Upload up{&s.text};
  char errbuf[CURL_ERROR_SIZE] = {};
  for (const auto& r : s.to) e.rcpt = curl_slist_append(e.rcpt, r.c_str());

  CURL* h = e.h;
  curl_easy_setopt(h, CURLOPT_CURLU, e.url);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(s.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(s.exchange_timeout.count()));
  if (!s.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.tls) {
    // STARTTLS whenever offered. Credentials go only over TLS, or in the
    // clear to this machine itself: elsewhere STARTTLS is required.
    bool need_tls = !s.user.empty() && !IsLocalhost(s.host);
    curl_easy_setopt(h, CURLOPT_USE_SSL, long(need_tls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  }
  if (!s.user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, s.from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, e.rcpt);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &up);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds the transcript, prints nothing
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return base::Ok();

  if (s.stop.stop_requested()) return base::Fail(ErrStopped);
  if (!t.refusal.empty()) return base::Fail("SMTP auth failed: {}", t.refusal);
  std::string transport = errbuf[0] ? errbuf : curl_easy_strerror(rc);

  if (!t.greeting) {
    curl_off_t connected = 0;
    curl_easy_getinfo(h, s.tls ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) return base::Fail("{} dial failed: {}", s.tls ? "TLS" : "SMTP", transport);
    return base::Fail("SMTP client failed: {}", transport);
  }
  // The server's refusal when there was one, else what the transport reports.
  std::string step = t.fail_phase.empty() ? t.phase : t.fail_phase;
  std::string cause = t.fail_reply.empty() ? transport : t.fail_reply;
  if (step.empty() || step == "greeting") return base::Fail("SMTP client failed: {}", cause);
  if (rc == CURLE_USE_SSL_FAILED) return base::Fail("SMTP auth failed: unencrypted connection");
  if (rc == CURLE_LOGIN_DENIED && step == "EHLO")
    return base::Fail("SMTP auth failed: {}",
                      t.auth_offered ? "server offers no PLAIN authentication" : "server doesn't support AUTH");
  if (step == "EHLO" || step == "HELO")
    return base::Fail("{}: {}", s.user.empty() ? "SMTP MAIL failed" : "SMTP auth failed", cause);
  if (step == "STARTTLS") return base::Fail("SMTP STARTTLS failed: {}", cause);
  if (step == "AUTH") return base::Fail("SMTP auth failed: {}", cause);
  if (step == "MAIL") return base::Fail("SMTP MAIL failed: {}", cause);
  if (step == "RCPT")
    return base::Fail("SMTP RCPT failed for {}: {}", t.fail_rcpt.empty() ? t.rcpt : t.fail_rcpt, cause);
  if (step == "DATA") {
    if (!t.fail_reply.empty()) return base::Fail("SMTP {} failed: {}", t.fail_after_data ? "close" : "DATA", cause);
    if (t.data_open) return base::Fail("SMTP write failed: {}", transport);
    return base::Fail("SMTP DATA failed: {}", transport);
  }
  return base::Fail("SMTP {} failed: {}", step, cause);
}

}  // namespace mail
