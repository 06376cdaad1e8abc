#pragma once

#include <string>

#include "support/test_server.h"

namespace veltrane::testing {

// Makes `server` load like the site: "/" (and any path under "/app/") is a
// page that sets the cookies "csrf_token" ("csrf-1") and
// "veltrane_workspace_id" ("ws-cookie"), records the messages the
// application delivers in `window.__received`, and can add frames; "/frame"
// is a page for those frames that posts to the bridge itself and through its
// parent and reports both outcomes, and whether it has a bridge of its own, to
// the parent (`window.__frameResults`);
// "/api/auth/csrf" sets a fresh "csrf_token" ("csrf-2"); every other "/api/"
// path answers 200 with {"method", "path"}. Tests add routes over these.
void serveSitePages(TestServer& server);

// The first CSRF token and the one "/api/auth/csrf" sets.
inline constexpr const char* kStandInCSRF = "csrf-1";
inline constexpr const char* kStandInFreshCSRF = "csrf-2";

}  // namespace veltrane::testing
