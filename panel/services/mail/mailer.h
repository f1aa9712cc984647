// The panel's outgoing mail: one process-wide Mailer with a bounded queue and
// a single worker thread that sends one message at a time and pauses after
// each. A message that cannot be sent is logged and dropped, never retried.
// The SMTP server and credentials are read from the configuration at each
// send, so a saved change applies to the next message.
//
// Queue and Send are safe from any thread; Send runs on the caller's thread
// over a connection of its own. Start and Stop are guarded by one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/config/config.h"
#include "pkg/base/error.h"
#include "pkg/base/queue.h"
#include "pkg/base/time.h"

namespace mail {

struct Message {
  std::vector<std::string> To;
  std::string Subject;
  std::string Body;  // plain UTF-8
};

inline const base::Sentinel ErrNoHost{"SMTP host not configured"};
// A header value that would end its line early and start another.
inline const base::Sentinel ErrLineBreak{"mail header holds a line break"};

struct Options {
  size_t queue_size = 100;
  std::chrono::milliseconds pause{1000};  // after each message, sent or not
  // Keep a server that never answers from holding the worker or a request.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds exchange_timeout{120'000};
  // Roots that server certificates must chain to; empty: the system's.
  std::string ca_file;
  base::Clock clock = base::SystemClock();
  // Called with the send time after each message the worker delivered;
  // empty: a row in mail_sent. Its failure is ignored.
  std::function<base::Status(int64_t)> record_sent;
};

class Mailer {
 public:
  explicit Mailer(Options options = {});
  ~Mailer();
  Mailer(const Mailer&) = delete;
  Mailer& operator=(const Mailer&) = delete;

  // Starts the worker unless it runs or has been stopped before.
  void Start();
  // Ends the worker (an exchange in progress is abandoned); messages still
  // queued are not sent. A stopped mailer does not start again.
  void Stop();
  bool Running();

  // Never blocks and never fails: without smtp_host or smtp_from the message
  // is dropped silently; a full queue drops it with a warning.
  void Queue(Message message);
  // Sends at once on the calling thread with the current configuration.
  base::Status Send(const Message& message);
  base::Status Send(const Message& message, const config::Config& cfg);

 private:
  void ProcessQueue(std::stop_token stop);
  // Send; a requested stop abandons the exchange (the worker's sends only).
  base::Status Send(const Message& message, const config::Config& cfg, std::stop_token stop);

  Options options_;
  base::Queue<Message> queue_;
  std::mutex mu_;  // guards running_, stopped_ and worker_
  bool running_ = false;
  bool stopped_ = false;
  std::jthread worker_;
};

// The single mailer, made on first use.
Mailer& GetMailer();

// The message as it goes into the SMTP data phase: the header block, then the
// body, every line ended by CR LF. Fails when the sender, a recipient or the
// subject holds CR or LF.
base::Result<std::string> BuildText(const std::string& from, const Message& message);

// "[a b]": the recipient list as the log lines print it.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace mail
