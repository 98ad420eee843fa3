#pragma once

// The program's own web content and what its pages may ask, in the shapes the
// application layer takes them.

#include "src/platform/bridge/bridge_request.h"
#include "src/platform/gtk/content_scheme.h"

namespace nimbel::shell {

// The compiled-in asset table on the private content scheme.
platform::gtk::ContentSource embedded_content();

// The program's grant table as the page bridge's check.
platform::bridge::GrantCheck program_grant_check();

}  // namespace nimbel::shell
