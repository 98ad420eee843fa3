#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"

namespace nimbel::tray {

// The release the local server offers, the "release" object of a tray status.
struct TrayReleaseStatus {
    std::string target;
    std::string version;
    std::optional<std::string> installed_version;
    std::optional<std::string> release_url;

    friend bool operator==(const TrayReleaseStatus&, const TrayReleaseStatus&) = default;
};

// One answer of the local server's "/api/tray-status" endpoint. Lives for one
// poll cycle.
struct TrayStatus {
    bool has_problems = false;
    std::vector<std::string> problem_domains;
    std::optional<std::string> last_new_problem_at;
    bool notifications_sound_enabled = true;
    std::optional<TrayReleaseStatus> release;

    friend bool operator==(const TrayStatus&, const TrayStatus&) = default;
};

// Reads a tray-status body. The body must be exactly one JSON object (white
// space around it allowed) in valid UTF-8. Unknown keys are skipped with their
// values at any depth; a known key twice in one object, a value of the wrong
// type, or null where null is not allowed makes the whole answer invalid.
nimbel::Result<TrayStatus> parse_tray_status(std::string_view body);

}  // namespace nimbel::tray
