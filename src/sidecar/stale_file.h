#pragma once

#include <filesystem>

#include "src/common/result.h"

namespace nimbel::sidecar {

// Removes a file that an earlier server left behind. A file that is not
// there (nor any directory on its way) is fine; any other failure leaves
// it in place and is reported as "failed to remove the stale file <path>"
// followed by ": " and the system's description, the start it belongs to
// failing: whatever the file says would be taken for the new server's.
Status remove_stale_file(const std::filesystem::path& file);

}  // namespace nimbel::sidecar
