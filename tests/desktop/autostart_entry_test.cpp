/*
 * Checks the autostart desktop entry, from its exact text to the program path written in it.
 * Tables of awkward paths go through quote_exec_argument and autostart_entry_text, and the
 * resulting entries are also given to desktop-file-validate. Other tests settle where the entry
 * file lives, when an AppImage path takes the place of the executable's, and when a " (deleted)"
 * marker is dropped from a path. Several of them change environment variables, which belong to the
 * whole process, so they restore or clear them for the tests that follow. The last test replaces
 * or removes a program's file while that program runs.
 */
#include "desktop/autostart_entry.h"
#include "desktop/running_executable.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/desktop/test_support.h"

namespace nimbel::desktop {
namespace {

using namespace std::chrono_literals;

// Searching for the key together with the line feed before it makes it match at the start of a
// line and not inside another value. The result has neither line feed. If Exec were the last line,
// end would be npos and the length would be huge, which substr cuts down to the rest of the text.
// An entry without the key gives an empty string.
std::string exec_line_of(const std::string& entry) {
    const auto start = entry.find("\nExec=");
    if (start == std::string::npos) return {};
    const auto end = entry.find('\n', start + 1);
    return entry.substr(start + 1, end - start - 1);
}

// The whole text is compared, so the order of the keys counts, and a line feed after
// Terminal=false would fail the test.
TEST(AutostartEntryText, IsTheEightLinesWithoutAFinalLineFeed) {
    EXPECT_EQ(autostart_entry_text("Nimbel", "/usr/bin/nimbel-desktop", {"--hidden"}),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Nimbel\n"
              "Comment=Nimbelstartup script\n"
              "Exec=/usr/bin/nimbel-desktop --hidden\n"
              "StartupNotify=false\n"
              "Terminal=false");
}

// An empty argument list must not leave a space after the program path.
TEST(AutostartEntryText, JoinsSeveralArgumentsWithSingleSpaces) {
    EXPECT_EQ(exec_line_of(autostart_entry_text("Nimbel", "/bin/n", {"--hidden", "--x"})), "Exec=/bin/n --hidden --x");
    EXPECT_EQ(exec_line_of(autostart_entry_text("Nimbel", "/bin/n", {})), "Exec=/bin/n");
}

// A program path, the Exec argument it becomes, and the Exec line as written
// in the file, where backslashes of the argument are escaped once more and
// control characters are written as \t, \n, \r.
struct QuotingCase {
    const char* name;
    std::string program_path;
    std::string exec_argument;
    std::string exec_line;
};

// GoogleTest finds PrintTo by argument-dependent lookup and uses it to show the parameter. Without
// it a failure would show the raw bytes of the struct.
void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.name; }

class ExecQuoting : public ::testing::TestWithParam<QuotingCase> {};

// Checks the two escaping stages separately, so a failure tells whether the quoting of the
// argument or the writing of the line went wrong.
TEST_P(ExecQuoting, QuotesTheProgramPath) {
    const auto& c = GetParam();
    EXPECT_EQ(quote_exec_argument(c.program_path), c.exec_argument);
    EXPECT_EQ(exec_line_of(autostart_entry_text("Nimbel", c.program_path, {"--hidden"})), c.exec_line);
}

// Runs the same paths through an outside judge of the file format, so an expected string in the
// table that is itself invalid would be noticed here.
TEST_P(ExecQuoting, WrittenEntryPassesDesktopFileValidate) {
    using namespace test_support;
    TempDir dir;
    const auto file = dir.path() / "Nimbel.desktop";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the validator opens it.
    std::ofstream(file, std::ios::binary) << autostart_entry_text("Nimbel", GetParam().program_path, {"--hidden"});

    SpawnOptions options;
    options.argv = {"/usr/bin/desktop-file-validate", file.native()};
    options.stdout_file = dir.path() / "validate.out";
    options.stderr_file = dir.path() / "validate.err";
    ChildProcess validate(options);
    const auto status = validate.wait(60s);
    // The status is dereferenced below, so the test has to stop here if there is none.
    ASSERT_TRUE(status.has_value());
    const std::string output = read_file(dir.path() / "validate.out") + read_file(dir.path() / "validate.err");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
    // An exit code of zero is not enough: a mere warning or hint on either output stream fails the
    // case too.
    EXPECT_EQ(output, "");
}

// C++ escaping comes on top of the two stages in these literals. In the Backslash case the path
// has one backslash, the argument two and the Exec line four, typed as eight. A percent sign is
// doubled because it starts a field code in Exec, but alone it brings no quotes: /opt/100%/nimbel
// becomes /opt/100%%/nimbel. A tab stays a raw tab inside the quoted argument and becomes a
// backslash and a t in the line. The name of a case becomes part of the test name, so it must be
// unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecQuoting,
    ::testing::Values(
        QuotingCase{"Plain", "/usr/bin/nimbel-desktop", "/usr/bin/nimbel-desktop",
                    "Exec=/usr/bin/nimbel-desktop --hidden"},
        QuotingCase{"Space", "/opt/My Apps/Nimbel.AppImage", "\"/opt/My Apps/Nimbel.AppImage\"",
                    "Exec=\"/opt/My Apps/Nimbel.AppImage\" --hidden"},
        QuotingCase{"DoubleQuote", "/opt/a\"b/nimbel", "\"/opt/a\\\"b/nimbel\"",
                    "Exec=\"/opt/a\\\\\"b/nimbel\" --hidden"},
        QuotingCase{"Backslash", "/opt/a\\b/nimbel", "\"/opt/a\\\\b/nimbel\"",
                    "Exec=\"/opt/a\\\\\\\\b/nimbel\" --hidden"},
        QuotingCase{"DollarSign", "/opt/$HOME/nimbel", "\"/opt/\\$HOME/nimbel\"",
                    "Exec=\"/opt/\\\\$HOME/nimbel\" --hidden"},
        QuotingCase{"Backtick", "/opt/a`b/nimbel", "\"/opt/a\\`b/nimbel\"", "Exec=\"/opt/a\\\\`b/nimbel\" --hidden"},
        QuotingCase{"Percent", "/opt/100%/nimbel", "/opt/100%%/nimbel", "Exec=/opt/100%%/nimbel --hidden"},
        QuotingCase{"PercentAndSpace", "/opt/100% sure/nimbel", "\"/opt/100%% sure/nimbel\"",
                    "Exec=\"/opt/100%% sure/nimbel\" --hidden"},
        QuotingCase{"SingleQuote", "/opt/it's/nimbel", "\"/opt/it's/nimbel\"", "Exec=\"/opt/it's/nimbel\" --hidden"},
        QuotingCase{"Tilde", "/home/u/~apps/nimbel", "\"/home/u/~apps/nimbel\"",
                    "Exec=\"/home/u/~apps/nimbel\" --hidden"},
        QuotingCase{"Tab", "/opt/a\tb", "\"/opt/a\tb\"", "Exec=\"/opt/a\\tb\" --hidden"},
        QuotingCase{"UnreservedPunctuation", "/opt/a=b+c,d@e/nimbel", "/opt/a=b+c,d@e/nimbel",
                    "Exec=/opt/a=b+c,d@e/nimbel --hidden"},
        QuotingCase{"Cyrillic", "/opt/Велн Торик/nimbel", "\"/opt/Велн Торик/nimbel\"",
                    "Exec=\"/opt/Велн Торик/nimbel\" --hidden"}),
    [](const auto& info) { return std::string(info.param.name); });

// HOME is read at each call; these tests change it and put it back.
class HomeEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        // saved_ stays empty when HOME is unset, which lets TearDown tell an unset variable from
        // an empty one.
        if (const char* home = std::getenv("HOME")) saved_ = home;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    // Reads the home directory from the user database, which does not depend on HOME. The result
    // is a copy, because getpwuid may reuse its storage on the next call. It is empty when the
    // user has no entry.
    static std::string password_home() {
        const passwd* entry = ::getpwuid(::getuid());
        return entry != nullptr ? entry->pw_dir : "";
    }

    std::optional<std::string> saved_;
};

// The entry lives under $HOME/.config whatever XDG_CONFIG_HOME says.
TEST_F(HomeEnvironment, EntryPathIsUnderHomeAndXdgConfigHomeIsNotConsulted) {
    ::setenv("HOME", "/home/tester", 1);
    // The cast gives both list elements the type const char*. With a bare nullptr the compiler
    // could not deduce one element type for the list.
    for (const char* config_home : {static_cast<const char*>(nullptr), "/elsewhere"}) {
        SCOPED_TRACE(config_home != nullptr ? config_home : "XDG_CONFIG_HOME unset");
        if (config_home != nullptr) {
            ::setenv("XDG_CONFIG_HOME", config_home, 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        const auto path = autostart_entry_path("Nimbel");
        ::unsetenv("XDG_CONFIG_HOME");
        // XDG_CONFIG_HOME is cleared before this point because a failing ASSERT returns at once
        // and would otherwise leave it set for later tests.
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path.value(), "/home/tester/.config/autostart/Nimbel.desktop");
    }
}

TEST_F(HomeEnvironment, EmptyOrUnsetHomeFallsBackToThePasswordDatabase) {
    const std::string expected = password_home();
    ASSERT_FALSE(expected.empty());
    // An empty HOME and a missing one must both lead to the same fallback. Taking the empty value
    // literally would give a path without a home directory in front.
    for (const bool empty : {true, false}) {
        if (empty) {
            ::setenv("HOME", "", 1);
        } else {
            ::unsetenv("HOME");
        }
        const auto path = autostart_entry_path("Nimbel");
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path.value(), std::filesystem::path(expected) / ".config/autostart/Nimbel.desktop");
    }
}

// In the two optional fields nullopt stands for an unset variable and reaches choose_program_path
// as a null pointer, whereas an empty string stands for a variable that is set but empty.
struct ProgramPathCase {
    const char* name;
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    std::string executable;
    std::string expected;
};

void PrintTo(const ProgramPathCase& c, std::ostream* os) { *os << c.name; }

class ProgramPath : public ::testing::TestWithParam<ProgramPathCase> {};

// The AppImage path is expected when it is non-empty UTF-8 and the executable lies below an
// absolute APPDIR. In the other cases the executable itself is expected.
TEST_P(ProgramPath, PrefersAUsableAppImage) {
    const auto& c = GetParam();
    EXPECT_EQ(choose_program_path(c.appimage ? c.appimage->c_str() : nullptr, c.appdir ? c.appdir->c_str() : nullptr,
                                  c.executable), c.expected);
}

// Being below APPDIR is a matter of whole path components: /tmp/.mount_Nx/usr/bin/nimbel-desktop
// begins with the text /tmp/.mount_N but is not inside it, so the image is ignored. A trailing
// slash on APPDIR makes no difference. An ill-formed AppImage path is passed over, while an
// ill-formed executable path has no substitute, so its bad byte E9 is replaced by U+FFFD, the
// bytes EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramPath,
    ::testing::Values(
        ProgramPathCase{"NoAppImage", std::nullopt, std::nullopt, "/usr/bin/nimbel-desktop",
                        "/usr/bin/nimbel-desktop"},
        ProgramPathCase{"AppImage", "/home/u/Apps/Nimbel.AppImage", "/tmp/.mount_Nimbel",
                        "/tmp/.mount_Nimbel/usr/bin/nimbel-desktop", "/home/u/Apps/Nimbel.AppImage"},
        ProgramPathCase{"AppDirWithTrailingSlash", "/home/u/N.AppImage", "/tmp/.mount_N/",
                        "/tmp/.mount_N/usr/bin/nimbel-desktop", "/home/u/N.AppImage"},
        // Inherited from a terminal that some other AppImage started.
        ProgramPathCase{"InheritedFromAnotherImage", "/home/u/Other.AppImage", "/tmp/.mount_Other",
                        "/usr/bin/nimbel-desktop", "/usr/bin/nimbel-desktop"},
        ProgramPathCase{"SiblingWithTheSamePrefix", "/home/u/N.AppImage", "/tmp/.mount_N",
                        "/tmp/.mount_Nx/usr/bin/nimbel-desktop", "/tmp/.mount_Nx/usr/bin/nimbel-desktop"},
        ProgramPathCase{"AppImageWithoutAppDir", "/home/u/N.AppImage", std::nullopt,
                        "/tmp/.mount_N/usr/bin/nimbel-desktop", "/tmp/.mount_N/usr/bin/nimbel-desktop"},
        ProgramPathCase{"RelativeAppDir", "/home/u/N.AppImage", "tmp", "/tmp/usr/bin/nimbel-desktop",
                        "/tmp/usr/bin/nimbel-desktop"},
        ProgramPathCase{"AppImageNotUtf8", "/home/u/caf\xE9.AppImage", "/tmp/.mount_x",
                        "/tmp/.mount_x/usr/bin/nimbel-desktop", "/tmp/.mount_x/usr/bin/nimbel-desktop"},
        ProgramPathCase{"AppImageEmpty", "", "/usr", "/usr/bin/nimbel-desktop", "/usr/bin/nimbel-desktop"},
        ProgramPathCase{"ExecutableNotUtf8", std::nullopt, std::nullopt, "/opt/caf\xE9/nimbel",
                        "/opt/caf\xEF\xBF\xBD/nimbel"}),
    [](const auto& info) { return std::string(info.param.name); });

// Goes through the real environment and /proc/self/exe, where the table above passes its values
// in. The steps build on each other: APPIMAGE set earlier is still in place when APPDIR is added.
TEST(AutostartProgramPath, ReadsAppImageAndTheRunningExecutable) {
    const std::string executable = std::filesystem::read_symlink("/proc/self/exe").native();

    ::unsetenv("APPIMAGE");
    ::unsetenv("APPDIR");
    auto path = autostart_program_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path.value(), executable);

    ::setenv("APPIMAGE", "/home/u/My Apps/Nimbel.AppImage", 1);
    path = autostart_program_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path.value(), executable);  // no APPDIR: not this program's image

    ::setenv("APPDIR", std::filesystem::path(executable).parent_path().c_str(), 1);
    path = autostart_program_path();
    ASSERT_TRUE(path);
    // APPDIR now names the directory of the test binary, so the running program counts as part of
    // the image. The path comes back with its space and without quotes, as quoting belongs to the
    // entry text.
    EXPECT_EQ(path.value(), "/home/u/My Apps/Nimbel.AppImage");

    ::setenv("APPIMAGE", "/home/u/\xFF.AppImage", 1);
    path = autostart_program_path();
    ::unsetenv("APPIMAGE");
    ::unsetenv("APPDIR");
    ASSERT_TRUE(path);
    // The byte FF never occurs in UTF-8, so the image is passed over although APPDIR still
    // matches.
    EXPECT_EQ(path.value(), executable);
}

}  // namespace
}  // namespace nimbel::desktop

namespace nimbel::desktop {
namespace {

// reported is the path as the system gives it. reported_exists tells whether a file has exactly
// that name, and unmarked_exists whether there is one under the name without the marker.
struct MarkerCase {
    const char* name;
    std::string reported;
    bool reported_exists;
    bool unmarked_exists;
    std::string expected;
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class DeletedMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(DeletedMarker, IsDroppedOnlyWhenTheUnmarkedPathIsThere) {
    const auto& c = GetParam();
    EXPECT_EQ(without_deleted_marker(c.reported, c.reported_exists, c.unmarked_exists), c.expected);
}

// Linux adds " (deleted)" to the target of /proc/self/exe once the running file is unlinked, but a
// file may also really bear such a name. Replaced loses the marker because just the unmarked path
// exists. Removed keeps it because neither exists, and RealNameWithMarker keeps it because the
// reported path is a real file, even though the unmarked one exists too.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeletedMarker,
    ::testing::Values(MarkerCase{"Replaced", "/usr/bin/nimbel (deleted)", false, true, "/usr/bin/nimbel"},
                      MarkerCase{"Removed", "/usr/bin/nimbel (deleted)", false, false, "/usr/bin/nimbel (deleted)"},
                      MarkerCase{"RealNameWithMarker", "/opt/x (deleted)", true, true, "/opt/x (deleted)"},
                      MarkerCase{"NoMarker", "/usr/bin/nimbel", true, false, "/usr/bin/nimbel"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy of the probe runs from a temporary directory; its file is then
// replaced (as a package upgrade does) or removed.
TEST(RunningExecutable, ReplacedExecutableKeepsItsPath) {
    using namespace test_support;
    // Each pass has its own directory and probe, so the replaced file of the first pass cannot
    // affect the removal in the second.
    for (const bool replace : {true, false}) {
        TempDir dir;
        const auto program = dir.path() / "nimbel-desktop";
        std::filesystem::copy_file(NIMBEL_PROGRAM_PATH_PROBE, program);
        std::filesystem::permissions(program, std::filesystem::perms(0755));

        SpawnOptions options;
        options.argv = {program.native(), program.native()};
        options.environment["APPIMAGE"] = std::nullopt;
        options.pipe_stdout = true;
        ChildProcess probe(options);
        // The file may be touched only after this line has arrived, as it shows that the probe is
        // already running from the old file.
        ASSERT_EQ(probe.read_line(60s), "ready");

        // The replacement is renamed over the old file, so the probe never
        // sees the path missing in between (as it would after remove + rename).
        if (replace) {
            // The new copy is made in the same directory, hence on the same file system, where
            // rename swaps the file in one atomic step.
            std::filesystem::copy_file(NIMBEL_PROGRAM_PATH_PROBE, dir.path() / "new");
            std::filesystem::rename(dir.path() / "new", program);
        } else {
            std::filesystem::remove(program);
        }
        // The probe writes the path first and the bare name second, so these two reads must stay
        // in this order.
        const auto path = probe.read_line(60s);
        const auto name = probe.read_line(60s);
        if (replace) {
            EXPECT_EQ(path, program.native());
            EXPECT_EQ(name, "nimbel-desktop");
        } else {
            // Nothing exists under the unmarked path after the removal, so the marker stays in
            // both the path and the name.
            EXPECT_EQ(path, program.native() + " (deleted)");
            EXPECT_EQ(name, "nimbel-desktop (deleted)");
        }
    }
}

}  // namespace
}  // namespace nimbel::desktop
