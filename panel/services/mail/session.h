// One SMTP exchange over libcurl: connect (implicit TLS, or plain with
// STARTTLS when offered), EHLO, AUTH PLAIN when a user is given, MAIL FROM,
// one RCPT TO per recipient, DATA, QUIT. Failures name the step that failed
// and carry the server's reply, or the transport's error when there was no
// reply. Used by one thread per call.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace mail {

struct Session {
  std::string host;
  int64_t port = 0;
  bool tls = true;  // implicit TLS from the first byte; else plain + STARTTLS
  std::string user;
  std::string password;
  std::string from;
  std::vector<std::string> to;
  std::string text;  // header block and body, CR LF line ends, not dot-stuffed
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds exchange_timeout{120'000};
  std::stop_token stop;  // abandons the exchange when requested
};

inline const base::Sentinel ErrStopped{"mail: stopped"};

base::Status SendSession(const Session& s);

// The names for which credentials may go over a connection without TLS.
bool IsLocalhost(std::string_view host);

}  // namespace mail
