#pragma once

// What the process learns from its environment and its account.

#include <filesystem>
#include <optional>
#include <string>

namespace nimbel {

// The environment variable's value when it is set (possibly empty).
std::optional<std::string> environment_value(const char* name);

// The user's home directory: HOME when set and not empty, else the password
// database's entry for the real user; nothing when neither names one.
std::optional<std::filesystem::path> home_directory();

// The system's description of an errno value ("No such file or directory").
std::string errno_text(int error);

}  // namespace nimbel
