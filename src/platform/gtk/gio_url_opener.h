#pragma once

#include "src/platform/services.h"

namespace nimbel::platform::gtk {

// Hands addresses to the desktop's default handler for their scheme through
// GIO's application registry (mimeapps.list and desktop files). The handler is
// launched asynchronously and never waited for; no shell is involved, so the
// address cannot be read as a command line.
class GioUrlOpener final : public UrlOpener {
public:
    void open_url(const std::string& url) override;
};

}  // namespace nimbel::platform::gtk
