#include "src/main/window_stage_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "src/common/installed_file.h"

namespace nimbel::shell {

Result<WindowStageEntry> load_window_stage(const std::filesystem::path& resource_dir) {
    using R = Result<WindowStageEntry>;
    const std::filesystem::path library_dir = resource_dir / program_library_dir;
    const auto module = find_installed_file(library_dir, window_stage_module, {},
                                            [](const std::filesystem::path& path) {
                                                return ::access(path.c_str(), R_OK) == 0;
                                            });
    if (!module) {
        return R::fail(std::string(window_stage_module) + " is missing from " + library_dir.string());
    }
    // Never unloaded: the process ends from inside it. Its libraries join
    // the process's global scope, as if the program had linked them: what
    // they load later (GTK's modules, the indicator library) finds them
    // there as it would in any GTK program.
    void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        return R::fail("failed to load " + module->string() + ": " + (reason != nullptr ? reason : "unknown error"));
    }
    void* entry = ::dlsym(handle, window_stage_entry);
    if (entry == nullptr) {
        return R::fail(module->string() + " has no " + window_stage_entry);
    }
    return R::ok(reinterpret_cast<WindowStageEntry>(entry));
}

}  // namespace nimbel::shell
