// Handing a sign-in's one outcome to the page: a global event, then a navigation of the window
// "main" to the frontend's /desktop-auth path with the result in the fragment. Any thread.
#pragma once

#include <string_view>

#include "google_auth/oauth.h"
#include "platform/app/app_handle.h"

namespace zarnik::google_auth {

void deliver_success(AppHandle& app, const AuthResult& r);
void deliver_failure(AppHandle& app, std::string_view message);

}  // namespace zarnik::google_auth
