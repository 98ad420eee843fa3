#pragma once

#include <filesystem>
#include <string_view>

namespace nimbel {

// How a finished file takes its place.
enum class FilePublish {
    replace,    // renamed over whatever is at the path (GLib's consistent write)
    exclusive,  // linked to the path, which must not exist yet (EEXIST)
};

// Writes `content` to a new temporary file in the directory of `path`
// (permissions 0666 before the umask), flushes it to stable storage, and
// then puts it at `path` as `how` says, so that the path never shows an
// empty or partial file, not even on a full disk. On any failure the
// temporary is removed and nothing appears at `path`. Returns 0 or the
// errno value of the step that failed.
int publish_file(const std::filesystem::path& path, std::string_view content, FilePublish how) noexcept;

}  // namespace nimbel
