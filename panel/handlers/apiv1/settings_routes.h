// The settings routes: the general settings (any key; the configuration's
// own keys go to its file, the rest to the config table) and the SMTP page
// (its six keys and the test mail). Forms in, the API envelope out; the SMTP
// password is accepted but never answered. Safe from any request thread.
#pragma once

#include <set>
#include <string>

#include "panel/handlers/apiv1/context.h"

namespace apiv1 {

// The only keys the SMTP route saves (compared exactly, case included).
extern const std::set<std::string, std::less<>> kSMTPSettingKeys;

void GeneralSettings(net::Request& r, net::ResponseWriter& w, Context& ctx);
void SaveGeneralSetting(net::Request& r, net::ResponseWriter& w, Context& ctx);
void SMTPSettings(net::Request& r, net::ResponseWriter& w, Context& ctx);
// PUT saves a key, POST sends the test mail to the caller.
void SaveSMTPSetting(net::Request& r, net::ResponseWriter& w, Context& ctx);
void TestSMTPSetting(net::Request& r, net::ResponseWriter& w, Context& ctx);

}  // namespace apiv1
