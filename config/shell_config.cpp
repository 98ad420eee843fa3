#include "config/shell_config.h"

#include <charconv>
#include <regex>
#include <stdexcept>

#ifndef NIMBEL_PACKAGE_TYPE_MARKER
#define NIMBEL_PACKAGE_TYPE_MARKER "none"
#endif
#ifndef NIMBEL_VERSION
#error "NIMBEL_VERSION must name the project's version"
#endif

namespace nimbel::config {

namespace {

constexpr std::string_view product_name = "Nimbel";
constexpr std::string_view version_text = NIMBEL_VERSION;
constexpr std::string_view identifier = "ru.nimbel.desktop";
constexpr std::string_view package_name = "nimbel-desktop";
constexpr std::string_view description =
    "Desktop shell that starts the packaged PHP server application and shows its user interface";

// A whole version as semantic versioning 2.0 writes it: three numbers without
// leading zeros; after "-", dot-separated pre-release identifiers, numeric ones
// without leading zeros; after "+", dot-separated build identifiers.
const std::regex& semantic_version_form() {
    static const std::regex form(
        R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
        R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
        R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)");
    return form;
}

// A version number; nothing past the range of unsigned.
std::optional<unsigned> numeric_part(const std::string& s) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The package type this build was stamped with (a build option).
PackageType stamped_package_type() {
    constexpr std::string_view marker = NIMBEL_PACKAGE_TYPE_MARKER;
    if (marker == "deb") return PackageType::deb;
    if (marker == "rpm") return PackageType::rpm;
    if (marker == "appimage") return PackageType::appimage;
    return PackageType::none;
}

}  // namespace

std::string SemanticVersion::text() const {
    std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre_release.empty()) out += '-' + pre_release;
    if (!build_metadata.empty()) out += '+' + build_metadata;
    return out;
}

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    std::match_results<std::string_view::const_iterator> parts;
    if (!std::regex_match(text.begin(), text.end(), parts, semantic_version_form())) return std::nullopt;
    const auto ma = numeric_part(parts[1].str());
    const auto mi = numeric_part(parts[2].str());
    const auto pa = numeric_part(parts[3].str());
    if (!ma || !mi || !pa) return std::nullopt;
    SemanticVersion v;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    v.pre_release = parts[4].str();
    v.build_metadata = parts[5].str();
    return v;
}

std::optional<std::string> release_target_for(PackageType type) {
    switch (type) {
        case PackageType::deb: return std::string("linux-x86_64-deb");
        case PackageType::appimage: return std::string("linux-x86_64-appimage");
        case PackageType::rpm:
        case PackageType::none: return std::nullopt;
    }
    return std::nullopt;
}

BuiltInConfiguration build_configuration() {
    BuiltInConfiguration c;
    c.shell.product_name = std::string(product_name);
    c.shell.version = std::string(version_text);
    c.shell.identifier = std::string(identifier);
    c.shell.web_content_dir = "dist";

    auto version = SemanticVersion::parse(version_text);
    if (!version) throw std::runtime_error("the built-in version is not a semantic version");
    c.package.name = c.shell.product_name;
    c.package.version = std::move(*version);
    c.package.description = std::string(description);
    c.package.package_name = std::string(package_name);
    c.package_type = stamped_package_type();
    return c;
}

}  // namespace nimbel::config
