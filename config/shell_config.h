#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::config {

// The package format this build was stamped with when it was packed.
enum class PackageType { none, deb, rpm, appimage };

struct SemanticVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    std::string pre_release;     // empty: none
    std::string build_metadata;  // empty: none

    // "major.minor.patch[-pre][+build]"
    std::string text() const;
    // Strict semver 2.0 reading; nothing when `text` is not a version.
    static std::optional<SemanticVersion> parse(std::string_view text);
};

// How page and shell are connected: directly, or through an isolating frame.
enum class BridgePattern { plain, isolation };

// The compiled-in identity and web-view settings of the shell. Nearly every
// setting stays neutral: windows and the tray are made in code.
struct ShellConfig {
    std::string product_name;
    std::optional<std::string> main_executable_name;  // unset
    std::string version;
    std::string identifier;
    // Where the shell's own web content came from at build time; it is
    // compiled in as the asset table. No development-server address.
    std::string web_content_dir;
    std::optional<std::string> development_url;
    std::vector<std::string> declared_windows;           // none
    bool declares_tray_icon = false;
    bool register_desktop_application_id = false;
    bool page_global_service_api = false;
    bool freeze_prototypes = false;
    bool local_file_protocol = false;
    std::vector<std::string> local_file_scope;           // empty
    std::optional<std::string> content_security_policy;  // none, release and development alike
    BridgePattern bridge_pattern = BridgePattern::plain;
    std::vector<std::string> inline_permissions;         // none: grants are compiled separately
    std::map<std::string, std::string> extra_response_headers;  // none
    std::map<std::string, std::string> service_settings;        // every service on its defaults
};

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Both records, built once at start-up and read-only afterwards.
struct BuiltInConfiguration {
    ShellConfig shell;
    PackageIdentity package;
    PackageType package_type = PackageType::none;
};

// Builds the records from the compiled-in constants. Throws std::runtime_error
// only if those constants are broken (a defect of the build).
BuiltInConfiguration build_configuration();

// The release target handed to the local server for a package type; nothing
// for builds that have none.
std::optional<std::string> release_target_for(PackageType type);

// Display name shown as window and notification title.
inline constexpr std::string_view display_name = "ВЕЛН-ТОРИК";

}  // namespace nimbel::config
