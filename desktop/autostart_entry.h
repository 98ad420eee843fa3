#pragma once

// The XDG autostart entry: its text, where it lives and which program it starts.
// Plain C++; the file operations are in xdg_autostart.h.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"

namespace nimbel::desktop {

// Error text when neither HOME nor the password database names a home.
inline constexpr std::string_view no_home_directory_error = "no home directory";

// One argument of an Exec key: unchanged when it holds no reserved character,
// else in double quotes with '"', '`', '$' and '\' escaped by a backslash.
// Every '%' is doubled in both cases.
std::string quote_exec_argument(std::string_view argument);

// Escapes a value for a desktop-entry string key: '\' becomes "\\", line feed
// "\n", carriage return "\r", tab "\t", and a leading space "\s".
std::string escape_entry_value(std::string_view value);

// The eight-line entry, with no line feed after the last line
// ("Terminal=false"). The Exec value is the program path followed by the
// arguments, joined by single spaces, each quoted as an Exec argument; the
// whole value is then escaped as a desktop-entry string.
std::string autostart_entry_text(std::string_view app_name, std::string_view program_path,
                                 const std::vector<std::string>& args);

// "<home>/.config/autostart/<app_name>.desktop"; fails with
// no_home_directory_error when there is no home directory.
Result<std::filesystem::path> autostart_entry_path(std::string_view app_name);

// True when `path` is inside the absolute directory `dir` (compared by
// components after lexical normalisation; `dir` itself is not inside).
bool lies_under(std::string_view path, const char* dir);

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

}  // namespace nimbel::desktop
