#pragma once

// Start-at-login through the XDG autostart entry
// ~/.config/autostart/<name>.desktop: its text, where it lives, which program
// it starts, and its writing and removal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"
#include "src/platform/services.h"

namespace nimbel::desktop {

// Error text when neither HOME nor the password database names a home.
inline constexpr std::string_view no_home_directory_error = "no home directory";

// One argument of an Exec key: unchanged when it holds no reserved character,
// else in double quotes with '"', '`', '$' and '\' escaped by a backslash.
// Every '%' is doubled in both cases.
std::string quote_exec_argument(std::string_view argument);

// The eight-line entry, with no line feed after the last line
// ("Terminal=false"). The Exec value is the program path followed by the
// arguments, joined by single spaces, each quoted as an Exec argument; the
// whole value is then escaped as a desktop-entry string.
std::string autostart_entry_text(std::string_view app_name, std::string_view program_path,
                                 const std::vector<std::string>& args);

// "<home>/.config/autostart/<app_name>.desktop"; fails with
// no_home_directory_error when there is no home directory.
Result<std::filesystem::path> autostart_entry_path(std::string_view app_name);

// The program an entry starts: `appimage` (the APPIMAGE variable) when given,
// not empty, valid UTF-8 and the executable lies under `appdir` (the APPDIR
// variable, where that image is mounted): a variable inherited from some other
// AppImage names another program. Else `executable_path` with ill-formed
// UTF-8 replaced by U+FFFD.
std::string choose_program_path(const char* appimage, const char* appdir, std::string_view executable_path);

// choose_program_path for this process: APPIMAGE and APPDIR from the
// environment and the executable from /proc/self/exe. Fails with the system's error text when the
// executable's path cannot be read. Meant to be called once at start-up.
Result<std::string> autostart_program_path();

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
