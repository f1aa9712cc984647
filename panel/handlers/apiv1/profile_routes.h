// The account's own profile under "/api/v1/profile": identity, last login
// from another address, usage against the plan (administrators and
// resellers), e-mail, session security mode, password, and enrolment of an
// authenticator app. JSON bodies in, the API envelope out. The routes write
// the users row directly and keep no state of their own.
//
// Authenticator secrets are kept in the stored-secret form (column and
// pending session copy alike), and turning the second factor off takes the
// current password or a valid code.
#pragma once

#include <string>

#include "panel/handlers/apiv1/context.h"
#include "panel/models/models.h"

namespace apiv1 {

void HandleProfileRoute(net::Request& r, net::ResponseWriter& w, Context& ctx);

void GetProfile(net::Request& r, net::ResponseWriter& w, Context& ctx);
void PatchProfileEmail(net::Request& r, net::ResponseWriter& w, Context& ctx);
void PatchProfileSessionSecurity(net::Request& r, net::ResponseWriter& w, Context& ctx);
void PostProfilePassword(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetProfileTwoFactor(net::Request& r, net::ResponseWriter& w, Context& ctx);
void PostProfileTwoFactorVerify(net::Request& r, net::ResponseWriter& w, Context& ctx);
void DeleteProfileTwoFactor(net::Request& r, net::ResponseWriter& w, Context& ctx);

// The column holds a JSON object whose "ga" is the text "1".
bool TwoFactorEnabled(const models::User& u);
// Limits read as numbers: digits in order, the rest skipped; "" and
// "unlimited" are 0.
int64_t ParsePlanInt(std::string_view text);

}  // namespace apiv1
