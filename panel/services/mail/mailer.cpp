/*
 * Builds and sends the panel's outgoing mail. Queue puts a message on a bounded queue that one
 * worker thread empties in order: each message goes through Send with the configuration read
 * fresh, and then the worker waits out the pause. Send checks the header values, turns the message
 * into CR LF text with BuildText, and hands it with the SMTP settings to SendSession. Start, Stop
 * and Running share mu_, and the worker's stop token reaches the queue wait, the pause and the
 * exchange itself.
 */
#include "panel/services/mail/mailer.h"

#include <condition_variable>

#include "panel/db/db.h"
#include "panel/services/mail/session.h"
#include "panel/services/secrets.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace mail {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Bare LF becomes CR LF; CR LF stays as it is.
void AppendCRLF(std::string& out, std::string_view body) {
  for (size_t i = 0; i < body.size(); ++i) {
    // The check looks at the previous input byte, not the output, so "a\nb\r\nc" becomes
    // "a\r\nb\r\nc". A LF at position 0 has no byte before it and always gets a CR, and a lone CR
    // is left as it is.
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) out += '\r';
    out += body[i];
  }
}

// The default for Options::record_sent, giving one mail_sent row per delivered message, stamped
// with the time the worker passes in.
base::Status RecordInTable(int64_t now) {
  auto r = db::Exec("INSERT INTO mail_sent (sent_at) VALUES (?)", now);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace

std::string FormatList(const std::vector<std::string>& items) { return "[" + base::Join(items, " ") + "]"; }

base::Result<std::string> BuildText(const std::string& from, const Message& message) {
  // Each of these ends up on a header line (or a command line); a line break
  // would let the text start headers or commands of its own.
  if (HasLineBreak(from)) return base::Fail(base::Error(ErrLineBreak).Wrap("sender"));
  for (const auto& r : message.To)
    if (HasLineBreak(r)) return base::Fail(base::Error(ErrLineBreak).Wrap("recipient"));
  if (HasLineBreak(message.Subject)) return base::Fail(base::Error(ErrLineBreak).Wrap("subject"));

  std::string text;
  text.reserve(message.Body.size() + 256);
  text += "From: " + from + "\r\n";
  text += "To: " + base::Join(message.To, ", ") + "\r\n";
  text += "Subject: " + message.Subject + "\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/plain; charset=utf-8\r\n";
  text += "\r\n";
  AppendCRLF(text, message.Body);
  return text;
}

// queue_ is declared after options_, so it is built from the queue_size that has already been
// moved in.
Mailer::Mailer(Options options) : options_(std::move(options)), queue_(options_.queue_size) {
  if (!options_.record_sent) options_.record_sent = RecordInTable;
}

Mailer::~Mailer() { Stop(); }

void Mailer::Start() {
  std::lock_guard lock(mu_);
  // stopped_ makes Stop final: a later Start returns here without starting a worker.
  if (running_ || stopped_) return;
  running_ = true;
  worker_ = std::jthread([this](std::stop_token stop) { ProcessQueue(stop); });
}

void Mailer::Stop() {
  std::jthread worker;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stopped_ = true;
    // The thread is moved out under the lock, and the local jthread's destructor joins it at the
    // end of the scope without mu_ held, so Running and Start do not wait on that join.
    worker = std::move(worker_);
  }
  // The stop token also abandons an exchange in progress, so the join that
  // ends this scope is short.
  worker.request_stop();
}

bool Mailer::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

void Mailer::Queue(Message message) {
  config::ConfigPtr cfg = config::Get();
  if (cfg->SMTPHost.empty() || cfg->SMTPFrom.empty()) return;
  // The message is moved into TrySend, so the recipients are formatted first for the warning.
  std::string to = FormatList(message.To);
  if (!queue_.TrySend(std::move(message))) base::Logf("Mail: [WARN] Queue full, dropping message to {}", to);
}

void Mailer::ProcessQueue(std::stop_token stop) {
  std::mutex pause_mu;
  std::condition_variable_any pause_cv;
  while (!stop.stop_requested()) {
    std::optional<Message> msg = queue_.ReceiveFor(std::chrono::hours(1), stop);
    if (!msg) continue;
    config::ConfigPtr cfg = config::Get();
    if (auto st = Send(*msg, *cfg, stop); !st) {
      // A send cut short by Stop returns at once, with no log line, no record and no pause.
      if (base::Is(st.error(), ErrStopped)) return;
      base::Logf("Mail: [ERROR] Failed to send to {}: {}", FormatList(msg->To), st.error().message());
    } else {
      (void)options_.record_sent(options_.clock());
    }
    std::unique_lock lock(pause_mu);
    // The predicate is never true, so this waits the whole pause unless the stop token fires. The
    // local mutex and condition variable exist only for this timed wait.
    pause_cv.wait_for(lock, stop, options_.pause, [] { return false; });
  }
}

// An empty stop_token can never be stopped, so a send made outside the worker is never abandoned
// by Stop.
base::Status Mailer::Send(const Message& message) { return Send(message, *config::Get(), {}); }

base::Status Mailer::Send(const Message& message, const config::Config& cfg) { return Send(message, cfg, {}); }

base::Status Mailer::Send(const Message& message, const config::Config& cfg, std::stop_token stop) {
  if (cfg.SMTPHost.empty()) return base::Fail(ErrNoHost);
  auto text = BuildText(cfg.SMTPFrom, message);
  if (!text) return base::Fail(text.error());

  Session s;
  s.host = cfg.SMTPHost;
  s.port = cfg.SMTPPort;
  s.tls = cfg.SMTPTLS;
  s.user = cfg.SMTPUser;
  // Saved from the settings page in stored-secret form; a value written
  // into the file by hand is the password itself.
  s.password = cfg.SMTPPass.starts_with(services::kSecretPrefix) ? services::Decrypt(cfg.SMTPPass, cfg.EncryptionKey)
                                                                 : cfg.SMTPPass;
  s.from = cfg.SMTPFrom;
  s.to = message.To;
  s.text = std::move(*text);
  s.ca_file = options_.ca_file;
  s.connect_timeout = options_.connect_timeout;
  s.exchange_timeout = options_.exchange_timeout;
  s.stop = std::move(stop);
  return SendSession(s);
}

Mailer& GetMailer() {
  // Initialisation of a function-local static is thread-safe, so callers that race on the first
  // call still share one Mailer. It is never deleted, so its destructor and Stop do not run at
  // exit.
  static Mailer* m = new Mailer();  // lives for the whole process
  return *m;
}

}  // namespace mail
