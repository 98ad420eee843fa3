#include "config/shell_config.h"

#include <charconv>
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
// The #error above catches only a missing macro. A malformed value such as "1.2" compiles and is
// found when build_configuration runs.
constexpr std::string_view version_text = NIMBEL_VERSION;
constexpr std::string_view identifier = "ru.nimbel.desktop";
constexpr std::string_view package_name = "nimbel-desktop";
constexpr std::string_view description =
    "Desktop shell that starts the packaged PHP server application and shows its user interface";

// One dot-separated part of a pre-release or build identifier: letters,
// digits and '-'; a numeric one without leading zeros unless allowed.
bool is_identifier_chars(std::string_view s, bool allow_leading_zero_digits) {
    if (s.empty()) return false;
    bool all_digits = true;
    for (char c : s) {
        const bool digit = c >= '0' && c <= '9';
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!digit && !alpha) return false;
        all_digits = all_digits && digit;
    }
    // Only a part made wholly of digits can fail here: with the flag off, "007" is rejected, while
    // "0" and "0a7" pass.
    return allow_leading_zero_digits || !all_digits || s.size() == 1 || s.front() != '0';
}

bool dot_separated(std::string_view s, bool allow_leading_zero_digits) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        // With no dot left this takes the rest of the text. An empty part, as in "a..b" or "rc.",
        // is rejected by the next check.
        const std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (!is_identifier_chars(part, allow_leading_zero_digits)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A version number: digits without a leading zero, nothing past the range
// of unsigned.
std::optional<unsigned> numeric_part(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The package type this build was stamped with (a build option).
PackageType stamped_package_type() {
    // Compared exactly, so any other spelling, "DEB" included, counts as none.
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
    SemanticVersion v;
    // The '+' must be cut off before looking for '-', because build metadata may contain a dash:
    // "1.0.0+b-5" has no pre-release. "1.2.3-rc.1+b-5" splits into "1.2.3", "rc.1" and "b-5".
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build_metadata = std::string(text.substr(plus + 1));
        if (!dot_separated(v.build_metadata, true)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (!dot_separated(v.pre_release, false)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto d1 = text.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    const auto ma = numeric_part(text.substr(0, d1));
    const auto mi = numeric_part(text.substr(d1 + 1, d2 - d1 - 1));
    const auto pa = numeric_part(text.substr(d2 + 1));
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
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
    // Stops the start of a record with an unusable version instead of leaving its parsed form
    // empty.
    if (!version) throw std::runtime_error("the built-in version is not a semantic version");
    c.package.name = c.shell.product_name;
    c.package.version = std::move(*version);
    c.package.description = std::string(description);
    c.package.package_name = std::string(package_name);
    c.package_type = stamped_package_type();
    return c;
}

}  // namespace nimbel::config
