#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/tray/tray_status.h"

namespace nimbel::tray {

// A release to announce: `release.version` holds the normalized version.
struct ReleaseAlert {
    TrayReleaseStatus release;
    bool sound = false;

    friend bool operator==(const ReleaseAlert&, const ReleaseAlert&) = default;
};

// The release rule. Announces each trimmed target and normalized version once
// across runs: the first call that creates "<target>__<version>.notified" in
// `marker_dir` returns the alert; later calls find the file and return nothing.
// Failures to create the directory or the file are written to standard error
// and suppress the alert.
std::optional<ReleaseAlert> evaluate_release_notification(const std::filesystem::path& marker_dir,
                                                          const TrayStatus& status);

// `version` up to its first "+", without surrounding white space.
std::string normalize_release_version(std::string_view version);

// Every character other than an ASCII letter, digit, "-", "." or "_" becomes
// one "_" (a multi-byte UTF-8 character counts as one character).
std::string sanitize_marker_segment(std::string_view text);

}  // namespace nimbel::tray
