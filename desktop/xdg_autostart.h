#pragma once

// Start-at-login through ~/.config/autostart/<name>.desktop.

#include <string>
#include <vector>

#include "src/platform/services.h"

namespace nimbel::desktop {

class XdgAutostart final : public nimbel::platform::Autostart {
public:
    // `program_path` is fixed for the run (see autostart_program_path()).
    XdgAutostart(std::string app_name, std::string program_path, std::vector<std::string> args);

    // Enabled when the entry's metadata can be read (following symlinks).
    // Never fails: without a home directory it reports disabled.
    Result<bool> is_enabled() const override;

    // Creates the autostart directory (last component only, 0777 before the
    // umask) when missing, then writes the entry (0666 before the umask,
    // truncating an existing one). Errors are the system's texts.
    Status enable() override;

    // Removes the entry; success when there is none.
    Status disable() override;

private:
    std::string app_name_;
    std::string entry_text_;
};

}  // namespace nimbel::desktop
