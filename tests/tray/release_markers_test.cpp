#include "src/tray/release_markers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "src/common/queued_line_writer.h"
#include "src/common/unicode_text.h"
#include "tests/common/small_tmpfs.h"
#include "tests/tray/alerts_test_support.h"

namespace nimbel::tray {
namespace {

namespace fs = std::filesystem;
using testing::StderrCapture;
using testing::TempDir;

TrayStatus offering(std::string target, std::string version, bool sound = true) {
    TrayStatus status;
    status.notifications_sound_enabled = sound;
    status.release = TrayReleaseStatus{std::move(target), std::move(version), "1.3.0", "https://example.org/get"};
    return status;
}

// Recurses and lists directories too, so a stray temporary or an unwanted subdirectory shows up. A
// missing directory counts as empty. The order of entries is unspecified, so callers compare the
// list only when at most one entry is expected.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> found;
    if (!fs::exists(dir)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path());
    return found;
}

TEST(MarkerSegment, SanitizesCharacterByCharacter) {
    // Each disallowed character becomes one underscore whatever its length in bytes: the six
    // Cyrillic letters take twelve bytes but give six underscores. Bytes that are not valid UTF-8
    // are replaced one by one. Dots are kept, even in "..".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"linux-x86_64-deb", "linux-x86_64-deb"},
        {"1.2.0", "1.2.0"},
        {"2.0 beta/1", "2.0_beta_1"},
        {"a+b:c\\d", "a_b_c_d"},
        {"", ""},
        {"..", ".."},
        {"версия", "______"},            // 2-byte characters
        {"v€1", "v_1"},                  // 3-byte character
        {"x😀y", "x_y"},                 // 4-byte character
        {"\t\n ", "___"},
        {"a\xc2\xa0z", "a_z"},           // no-break space
        {"\xff\xfe", "__"},              // stray bytes count one each
        {"ZzAa09", "ZzAa09"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(sanitize_marker_segment(input), expected);
    }
}

TEST(MarkerSegment, NormalizesVersionsAndTrimsUnicodeWhiteSpace) {
    // The text is cut at the first plus sign and trimmed at both ends. For "1.4.0 +x+y" the cut
    // leaves "1.4.0 " with a trailing space, so trimming must also happen after the cut. Inner
    // spaces survive, as in "1 0".
    const std::vector<std::pair<std::string, std::string>> versions = {
        {"1.4.0+abc", "1.4.0"},
        {" 1.4.0+abc", "1.4.0"},
        {"1.4.0 +x+y", "1.4.0"},
        {"+abc", ""},
        {"   ", ""},
        {"\u3000\u00a01.0\u2003\u0085", "1.0"},
        {"1.0", "1.0"},
        {"1 0", "1 0"},
    };
    for (const auto& [input, expected] : versions) {
        SCOPED_TRACE(input);
        EXPECT_EQ(normalize_release_version(input), expected);
    }
}

class ReleaseRule : public ::testing::Test {
protected:
    TempDir data_dir;
    // Initialized from data_dir, so it must stay declared after it. The directory is not created
    // here, which lets tests see whether the rule created it.
    fs::path marker_dir = data_dir.path() / "release-notified";
};

TEST_F(ReleaseRule, AnnouncesEachNormalizedVersionOnce) {
    auto first = evaluate_release_notification(marker_dir, offering("linux-x86_64-deb", "1.4.0+abc"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->release.version, "1.4.0");
    EXPECT_EQ(first->release.target, "linux-x86_64-deb");
    EXPECT_EQ(first->release.installed_version, "1.3.0");
    EXPECT_EQ(first->release.release_url, "https://example.org/get");
    EXPECT_TRUE(first->sound);

    // Build metadata is not part of the identity: "1.4.0+def" normalizes to the 1.4.0 already
    // announced. The next call shows the same for white space around the target.
    EXPECT_FALSE(evaluate_release_notification(marker_dir, offering("linux-x86_64-deb", "1.4.0+def")));
    EXPECT_FALSE(evaluate_release_notification(marker_dir, offering(" linux-x86_64-deb\n", "1.4.0")));

    const fs::path marker = marker_dir / "linux-x86_64-deb__1.4.0.notified";
    EXPECT_EQ(entries(marker_dir), std::vector<fs::path>{marker});
    EXPECT_EQ(testing::read_file(marker), "target=linux-x86_64-deb\nversion=1.4.0\n");

    // Another version or target is a new announcement.
    auto next = evaluate_release_notification(marker_dir, offering("linux-x86_64-deb", "1.5.0", false));
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->sound);
    EXPECT_TRUE(evaluate_release_notification(marker_dir, offering("linux-x86_64-rpm", "1.5.0")));
    // The markers are deb 1.4.0, deb 1.5.0 and rpm 1.5.0.
    EXPECT_EQ(entries(marker_dir).size(), 3u);
}

TEST_F(ReleaseRule, CreatesMissingParentsWithDefaultPermissions) {
    // The umask belongs to the whole process, so it is fixed to get predictable modes and put back
    // before any assertion can leave the test early. With 022, a directory asked for as 0777
    // becomes 0755 and a file asked for as 0666 becomes 0644.
    const mode_t old_mask = ::umask(022);
    const fs::path nested = data_dir.path() / "a" / "b" / "release-notified";
    auto alert = evaluate_release_notification(nested, offering("t", "1"));
    ::umask(old_mask);
    ASSERT_TRUE(alert);
    struct stat info {};
    ASSERT_EQ(::stat(nested.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((nested / "t__1.notified").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ReleaseRule, EmptyVersionOrTargetTouchesNothing) {
    // Each pair has one side that is empty after normalizing or trimming, such as "+abc", where
    // nothing precedes the plus sign. No directory may be created and no line printed for them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"linux-x86_64-deb", "+abc"},
        {"linux-x86_64-deb", " \t "},
        {"linux-x86_64-deb", ""},
        {" \u3000", "1.0"},
        {"", "1.0"},
    };
    StderrCapture err;
    for (const auto& [target, version] : cases) {
        SCOPED_TRACE(target + "|" + version);
        EXPECT_FALSE(evaluate_release_notification(marker_dir, offering(target, version)));
    }
    TrayStatus no_release;
    EXPECT_FALSE(evaluate_release_notification(marker_dir, no_release));
    err.restore();
    EXPECT_FALSE(fs::exists(marker_dir));
    EXPECT_EQ(err.text(), "");
}

TEST_F(ReleaseRule, ExistingMarkerIsSilent) {
    fs::create_directories(marker_dir);
    testing::write_file(marker_dir / "linux-x86_64-appimage__1.2.0.notified", "old");
    StderrCapture err;
    EXPECT_FALSE(evaluate_release_notification(marker_dir, offering("linux-x86_64-appimage", "1.2.0")));
    err.restore();
    EXPECT_EQ(err.text(), "");
    // The unchanged content shows that the marker's existence decides, not what it holds, and that
    // it is not rewritten.
    EXPECT_EQ(testing::read_file(marker_dir / "linux-x86_64-appimage__1.2.0.notified"), "old");
}

TEST_F(ReleaseRule, UncreatableDirectoryIsReportedOncePerMarker) {
    testing::write_file(marker_dir, "not a directory");
    StderrCapture err;
    for (int poll = 0; poll < 4; ++poll) EXPECT_FALSE(evaluate_release_notification(marker_dir, offering("t", "1.0")));
    EXPECT_FALSE(evaluate_release_notification(marker_dir, offering("t", "2.0")));
    // Returning to 1.0 after 2.0 must stay quiet, so remembering only the last reported marker
    // would not be enough.
    EXPECT_FALSE(evaluate_release_notification(marker_dir, offering("t", "1.0")));
    err.restore();
    const std::string prefix = "[tray] failed to create release marker dir " + marker_dir.string() + ": ";
    const std::string text = err.text();
    const auto first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    const std::string line = text.substr(0, first_end + 1);
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    // The newline accounts for the one extra character, so a longer line has at least some error
    // text.
    EXPECT_GT(line.size(), prefix.size() + 1);  // an error text follows
    // One line for 1.0, one for 2.0.
    EXPECT_EQ(text, line + line);
}

TEST_F(ReleaseRule, AnythingAtTheMarkerNameCountsAsAnnounced) {
    fs::create_directories(marker_dir);
    // Also a directory or a dangling symlink; nothing is written through it.
    fs::create_directory(marker_dir / "t__1.0.notified");
    // A check that follows symlinks would call this name free, because its target does not exist.
    // Creating the file through the link would then make "elsewhere", which is tested below.
    fs::create_symlink(data_dir.path() / "elsewhere", marker_dir / "t__2.0.notified");
    StderrCapture err;
    EXPECT_FALSE(evaluate_release_notification(marker_dir, offering("t", "1.0")));
    EXPECT_FALSE(evaluate_release_notification(marker_dir, offering("t", "2.0")));
    err.restore();
    EXPECT_FALSE(fs::exists(data_dir.path() / "elsewhere"));
    EXPECT_EQ(err.text(), "");
}

TEST_F(ReleaseRule, UncreatableMarkerFileReportsItsPathOnceAndNoMoreOfTheServersText) {
    // Linux file systems commonly limit a name to 255 bytes, so creating this marker fails
    // although its directory is fine.
    const std::string target(300, 't');  // longer than a file name may be
    StderrCapture err;
    for (int poll = 0; poll < 3; ++poll) EXPECT_FALSE(evaluate_release_notification(marker_dir, offering(target, "1.0")));
    err.restore();
    // The name is cut to the character limit and closed with an ellipsis, so the version and
    // suffix do not appear.
    const std::string line = "[tray] failed to create release marker " +
                             (marker_dir / (std::string(max_outside_characters_in_line, 't') + "\u2026")).string() +
                             ": File name too long\n";
    EXPECT_EQ(err.text(), line);
    EXPECT_TRUE(entries(marker_dir).empty());
}

TEST_F(ReleaseRule, MarkerLinesOfManyReleasesAreRateLimited) {
    const std::string target(300, 'x');
    StderrCapture err;
    // Every version has its own marker, so reporting once per marker would let all forty lines
    // through. Only a limit shared between markers can hold the count at the burst size.
    for (int version = 0; version < 40; ++version) {
        EXPECT_FALSE(evaluate_release_notification(marker_dir, offering(target, std::to_string(version))));
    }
    err.restore();
    const std::string text = err.text();
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), LineRateLimit::default_burst)
        << text;
}

// A full disk: no blocks left, or no inodes either. The rule never leaves
// a marker that is empty or partial, nor a temporary beside it, reports
// once, and announces once there is room, with the whole content.
TEST_F(ReleaseRule, FullDiskLeavesNoEmptyMarkerAndAnnouncesOnceThereIsRoom) {
    struct Case {
        const char* what;
        int inodes;  // the root and the filler take two
    };
    for (const Case& c : {Case{"no blocks left", 64}, Case{"no blocks and no inodes left", 2}}) {
        SCOPED_TRACE(c.what);
        TempDir data;
        const fs::path dir = data.path() / "release-notified";
        // Declared after the TempDir that contains its mount point, so it is destroyed first.
        nimbel::testing::SmallTmpfs disk(dir, c.inodes);
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.error();
        ASSERT_TRUE(disk.fill());

        StderrCapture err;
        const std::string version = std::string("1.") + std::to_string(c.inodes);
        // A failed attempt must not count as an announcement: all three polls return nothing, yet
        // only the first one prints.
        for (int poll = 0; poll < 3; ++poll) EXPECT_FALSE(evaluate_release_notification(dir, offering("t", version)));
        const fs::path marker = dir / ("t__" + version + ".notified");
        EXPECT_EQ(err.text(), "[tray] failed to create release marker " + marker.string() + ": No space left on device\n");
        // Only the filler may remain. An empty marker left here would silence the release for
        // good, since existence alone counts as announced.
        EXPECT_EQ(entries(dir), std::vector<fs::path>{dir / ".filler"});

        ASSERT_TRUE(disk.free_up());
        auto alert = evaluate_release_notification(dir, offering("t", version));
        ASSERT_TRUE(alert);
        EXPECT_EQ(testing::read_file(marker), "target=t\nversion=" + version + "\n");
        EXPECT_FALSE(evaluate_release_notification(dir, offering("t", version)));
        EXPECT_EQ(entries(dir), std::vector<fs::path>{marker});
        err.restore();
    }
}

TEST_F(ReleaseRule, ExistingMarkerOnAFullDiskIsSilent) {
    // Three inodes cover the root, the marker and the filler. With the disk full, a rule that
    // tried to write before looking for the marker would fail and print an error.
    nimbel::testing::SmallTmpfs disk(marker_dir, 3);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << disk.error();
    ASSERT_TRUE(evaluate_release_notification(marker_dir, offering("t", "1.0")));
    ASSERT_TRUE(disk.fill());
    StderrCapture err;
    EXPECT_FALSE(evaluate_release_notification(marker_dir, offering("t", "1.0")));
    err.restore();
    EXPECT_EQ(err.text(), "");
}

TEST_F(ReleaseRule, TargetWithSlashAndSpaceStaysInOneFile) {
    auto alert = evaluate_release_notification(marker_dir, offering("  linux/x86 64\t", "\u20031.0+build"));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->release.target, "  linux/x86 64\t");  // carried as received
    const auto found = entries(marker_dir);
    ASSERT_EQ(found.size(), 1u);
    // An unreplaced slash would have put the marker in a "linux" subdirectory.
    EXPECT_EQ(found[0].parent_path(), marker_dir);
    EXPECT_EQ(found[0].filename(), "linux_x86_64__1.0.notified");
    // The content holds the trimmed target with its slash and space, while the file name has
    // underscores in their place.
    EXPECT_EQ(testing::read_file(found[0]), "target=linux/x86 64\nversion=1.0\n");
}

TEST_F(ReleaseRule, NonAsciiTargetKeepsRawTextInContent) {
    auto alert = evaluate_release_notification(marker_dir, offering("сборка", "2.0 beta/1"));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->release.version, "2.0 beta/1");
    // Eight underscores: six for the letters of the target and two for the separator before the
    // version.
    const fs::path expected = marker_dir / "________2.0_beta_1.notified";
    ASSERT_TRUE(fs::exists(expected));
    EXPECT_EQ(testing::read_file(expected), "target=сборка\nversion=2.0 beta/1\n");
}

}  // namespace
}  // namespace nimbel::tray
