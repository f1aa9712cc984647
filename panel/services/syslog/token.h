// The node token: the one secret a node's forwarded records carry, in the
// element `[tavrinx secret="<token>"]`. The node's setup writes it into the
// node's forwarding file; the receiver reads the node's host name out of it
// to find the node's row, then checks the whole text against that row.
//
//   token = padded standard Base64 of "node:<host name>:<secret>:<issued>"
//
// <secret> is random letters and digits, <issued> the Unix seconds of the
// setup run that made it. The panel keeps only the lower-case hex SHA-256 of
// the whole token text (StoredTokenForm); nothing on the panel can give the
// token back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace syslog {

std::string MakeNodeToken(std::string_view hostname, std::string_view secret, int64_t issued);

// The form the nodes table's secret column holds.
std::string StoredTokenForm(std::string_view token);
// Whether stored is in that form: 64 lower-case hexadecimal digits.
bool IsStoredTokenForm(std::string_view stored);

// How a token compares with a node's stored secret. Only forms that are
// cheap to check are read: the stored form above, and the older reversible
// form (under encryption_key) that earlier installations wrote, which a
// match asks to rewrite. Anything else, an Argon2id hash above all, is
// refused unread: a forged record naming the node must never cost a slow
// check.
enum class TokenMatch { kNo, kYes, kYesRewrite };
TokenMatch MatchStoredToken(std::string_view token, std::string_view stored, std::string_view encryption_key);

// The node's host name, or why the token names none: "invalid token
// encoding: ..." or "invalid token format (missing parts)".
base::Result<std::string> TokenHostname(std::string_view token);

}  // namespace syslog
