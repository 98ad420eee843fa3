#pragma once

// Finishing a request of one of the shell's own URI schemes with an answer
// held in memory.

#include <string>
#include <utility>
#include <vector>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace nimbel::platform::gtk {

struct SchemeAnswer {
    unsigned status = 200;
    std::string reason = "OK";
    std::string mime_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beside the content type
};

// Answers `request` with `answer`. GUI thread.
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeAnswer& answer);

// Fails `request` with `message` (the page sees a failed load). GUI thread.
void fail_scheme_request(WebKitURISchemeRequest* request, const char* message);

}  // namespace nimbel::platform::gtk
