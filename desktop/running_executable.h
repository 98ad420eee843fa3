#pragma once

// Where the running program lives, as /proc/self/exe reports it.

#include <string>
#include <string_view>

#include "src/common/result.h"

namespace nimbel::desktop {

// The kernel appends " (deleted)" to the executable's link once its file was
// removed or replaced (a package upgrade while the shell runs). When the
// reported path does not exist but the one without the marker does, the
// latter is what the program was started as.
std::string without_deleted_marker(std::string reported, bool reported_exists, bool unmarked_exists);

// The running executable's path (raw bytes); the system's error text when
// /proc/self/exe cannot be read.
Result<std::string> running_executable_path();

}  // namespace nimbel::desktop
