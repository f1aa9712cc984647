// The administrators' settings: the keys the configuration reads at start-up
// live in the configuration file (saved whole, then reloaded so they apply at
// once); every other key is a name/value row of the `config` table. The SMTP
// password and the route probe service's token are stored only in
// stored-secret form and never listed.
// Every function is safe from any thread; saves are serialised.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "panel/db/db.h"
#include "pkg/base/error.h"

namespace settings {

using Map = std::map<std::string, std::string>;

// The keys written to the configuration file (lower case).
extern const std::set<std::string, std::less<>> kIniSettingKeys;

// A value that would end its line in the file (and start a key of its own)
// or a header line of the mail.
inline const base::Sentinel ErrLineBreak{"settings: value holds a line break"};
inline const base::Sentinel ErrSMTPNotConfigured{"SMTP is not configured. Please save SMTP settings first."};
inline const base::Sentinel ErrNoEmail{"Your account does not have an email address configured"};

// Every general setting as text; an empty map unless is_admin.
base::Result<Map> ListGeneral(db::SharedHandle& db, bool is_admin);
// Lower-cases the key; "domains" is tidied into a list without blanks or
// repeats; INI keys go to the file ("smtp_pass" encrypted first), others to
// the config table ("ip_probe_token" encrypted first).
base::Status SaveGeneral(db::SharedHandle& db, std::string_view key, std::string_view value);
// The two above on the panel's shared handle.
base::Result<Map> ListGeneral(bool is_admin);
base::Status SaveGeneral(std::string_view key, std::string_view value);
// smtp_host, smtp_port, smtp_user, smtp_from, smtp_tls; never the password.
Map ListSMTP();
// Sends the test mail to the recipient at once, outside the queue.
base::Status TestSMTP(std::string_view recipient);

}  // namespace settings
