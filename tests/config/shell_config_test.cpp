/*
 * Pins the values that build_configuration() returns, the package types that have a release
 * target, and the version strings that SemanticVersion::parse accepts. The configuration tests
 * each build their own object and compare its fields with literals, so changing a setting means
 * changing the expectation here as well. The parser test walks a table of texts and checks that an
 * accepted one prints back unchanged.
 */
#include "config/shell_config.h"

#include <gtest/gtest.h>

namespace nimbel::config {
namespace {

// The version is held twice, as text in the shell part and as parsed numbers in the package part.
// Both must say 0.2.1, and text() must rebuild the same string from the numbers.
TEST(ShellConfig, VersionTextRoundTripsThroughTheParsedVersion) {
    const auto c = build_configuration();
    EXPECT_EQ(c.shell.version, "0.2.1");
    EXPECT_EQ(c.package.version.major, 0u);
    EXPECT_EQ(c.package.version.minor, 2u);
    EXPECT_EQ(c.package.version.patch, 1u);
    EXPECT_TRUE(c.package.version.pre_release.empty());
    EXPECT_TRUE(c.package.version.build_metadata.empty());
    EXPECT_EQ(c.package.version.text(), "0.2.1");
}

TEST(ShellConfig, IdentityAndNeutralSettings) {
    const auto c = build_configuration();
    EXPECT_EQ(c.shell.product_name, "Nimbel");
    EXPECT_EQ(c.package.name, "Nimbel");
    EXPECT_TRUE(c.package.authors.empty());
    EXPECT_FALSE(c.package.description.empty());
    EXPECT_EQ(c.shell.identifier, "ru.nimbel.desktop");
    EXPECT_FALSE(c.shell.main_executable_name.has_value());
    EXPECT_FALSE(c.shell.register_desktop_application_id);
    EXPECT_FALSE(c.shell.page_global_service_api);
    EXPECT_FALSE(c.shell.content_security_policy.has_value());
    EXPECT_EQ(c.shell.web_content_dir, "dist");
    EXPECT_FALSE(c.shell.development_url.has_value());
    EXPECT_TRUE(c.shell.declared_windows.empty());
    EXPECT_FALSE(c.shell.declares_tray_icon);
    EXPECT_FALSE(c.shell.local_file_protocol);
    EXPECT_TRUE(c.shell.local_file_scope.empty());
    EXPECT_EQ(c.shell.bridge_pattern, BridgePattern::plain);
    EXPECT_TRUE(c.shell.inline_permissions.empty());
    EXPECT_TRUE(c.shell.extra_response_headers.empty());
    EXPECT_TRUE(c.shell.service_settings.empty());
}

TEST(ShellConfig, IdentifierIsThreeLowerCaseLabelsEndingInDesktop) {
    const std::string id = build_configuration().shell.identifier;
    int dots = 0;
    for (char ch : id) {
        if (ch == '.') ++dots;
        else EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-') << id;
    }
    EXPECT_EQ(dots, 2);
    EXPECT_TRUE(id.ends_with(".desktop"));
}

TEST(ShellConfig, ReleaseTargetFollowsThePackageType) {
    EXPECT_EQ(release_target_for(PackageType::deb), "linux-x86_64-deb");
    EXPECT_EQ(release_target_for(PackageType::appimage), "linux-x86_64-appimage");
    // A package type without a release target gives nullopt rather than an empty string.
    EXPECT_EQ(release_target_for(PackageType::rpm), std::nullopt);
    EXPECT_EQ(release_target_for(PackageType::none), std::nullopt);
}

TEST(SemanticVersion, ParsesAndRejects) {
    struct Case { const char* text; bool ok; const char* back; };
    // The rejected rows each break one rule: a missing patch number, a leading zero in the major
    // number, an empty pre-release, a numeric pre-release with a leading zero, a letter as patch,
    // and no text.
    const Case cases[] = {
        {"0.2.1", true, "0.2.1"},
        {"1.4.0-beta.2+abc.5", true, "1.4.0-beta.2+abc.5"},
        {"10.20.30", true, "10.20.30"},
        {"1.2", false, ""},
        {"01.2.3", false, ""},
        {"1.2.3-", false, ""},
        {"1.2.3-01", false, ""},
        {"1.2.x", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        const auto v = SemanticVersion::parse(c.text);
        // ASSERT ends the test at the first wrong verdict. The empty back values of rejected rows
        // are not compared, since text() is checked just for parsed versions.
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        if (v) {
            EXPECT_EQ(v->text(), c.back);
        }
    }
}

}  // namespace
}  // namespace nimbel::config
