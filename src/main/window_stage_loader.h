#pragma once

// Loads the window stage's module (window_stage.h) and finds its entry.

#include <filesystem>

#include "src/common/result.h"
#include "src/main/window_stage.h"

namespace nimbel::shell {

// The module is looked for in `resource_dir`'s program_library_dir, then
// beside the executable.
// Every symbol is bound at once, so a module that cannot run fails here,
// with the dynamic linker's reason; its libraries are loaded for the whole
// process (RTLD_GLOBAL).
Result<WindowStageEntry> load_window_stage(const std::filesystem::path& resource_dir);

}  // namespace nimbel::shell
