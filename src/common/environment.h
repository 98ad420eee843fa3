#pragma once

// What the process learns from its environment and its account.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbel {

// The environment variable's value when it is set (possibly empty).
std::optional<std::string> environment_value(const char* name);

// Sets `name` to `value` for this process and the helpers its libraries
// start (the web engine's processes), unless it is set already; the
// programs the shell starts itself get the environment it was started with
// (without_own_variables). Before any thread reads the environment.
void set_own_variable(const char* name, const char* value);
// `environment` ("NAME=value" entries) without the entries set_own_variable
// made; the names of those entries.
std::vector<std::string> without_own_variables(const std::vector<std::string>& environment);
const std::vector<std::string>& own_variable_names();

// The user's home directory: HOME when set and not empty, else the password
// database's entry for the real user; nothing when neither names one.
std::optional<std::filesystem::path> home_directory();

// The system's description of an errno value ("No such file or directory").
std::string errno_text(int error);

}  // namespace nimbel
