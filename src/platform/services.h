#pragma once

// The desktop services the application registers: login autostart, desktop
// notifications and the URL opener. Each is a narrow interface; the GTK-side
// implementations live beside this file.

#include <string>

#include "src/common/result.h"

namespace nimbel::platform {

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Result<bool> is_enabled() const = 0;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Returns at once; delivery happens in the background and its outcome is
    // never reported. Callable from any thread.
    virtual void show(const std::string& title, const std::string& body) = 0;
};

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Hands `url` to the desktop's default handler without waiting for it.
    // Failures are ignored. GUI thread.
    virtual void open_url(const std::string& url) = 0;
};

}  // namespace nimbel::platform
