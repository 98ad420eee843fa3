#pragma once

#include <string>

namespace nimbel::platform {

// One navigation a web view is about to perform.
struct NavigationRequest {
    std::string url;            // the full address text
    bool user_started = false;  // the user clicked a link: its own navigation or a redirect of it
    bool has_body = false;      // a request with a body, such as a form post
};

}  // namespace nimbel::platform
