// Writes entries for programs at awkward paths and starts them through GIO's
// desktop-entry launcher, the way a desktop session runs autostart entries.
// Paths with '%' are left out: GIO looks the program up before it turns "%%"
// back into '%', so it refuses any entry whose program path holds one.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/autostart_entry.h"
#include "tests/desktop/test_support.h"

namespace nimbel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace nimbel::desktop::test_support;

struct LaunchCase {
    const char* name;
    std::string directory;  // where the program lives
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class EntryLaunch : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(EntryLaunch, StartsTheProgramWithHidden) {
    TempDir dir;
    const fs::path program_dir = dir.path() / GetParam().directory;
    fs::create_directories(program_dir);
    const fs::path program = program_dir / "nimbel desktop";
    const fs::path output = dir.path() / "launched.txt";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << output.native() << ".part'\n"
                           << "mv '" << output.native() << ".part' '" << output.native() << "'\n";
    fs::permissions(program, fs::perms(0755));

    const fs::path entry = dir.path() / "Nimbel.desktop";
    std::ofstream(entry, std::ios::binary) << autostart_entry_text("Nimbel", program.native(), {"--hidden"});

    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << "GIO cannot read " << read_file(entry);
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << (error ? error->message : "") << "\n" << read_file(entry);

    ASSERT_TRUE(wait_until([&] { return fs::exists(output); })) << read_file(entry);
    EXPECT_EQ(read_file(output), program.native() + "\n--hidden\n") << read_file(entry);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryLaunch,
    ::testing::Values(LaunchCase{"Space", "My Apps"}, LaunchCase{"DoubleQuote", "say \"hi\""},
                      LaunchCase{"Backslash", "back\\slash"}, LaunchCase{"DollarSign", "$HOME"},
                      LaunchCase{"Backtick", "`id`"},
                      LaunchCase{"SingleQuote", "it's"}, LaunchCase{"Tab", "tab\there"},
                      LaunchCase{"Everything", "a \" \\ $ ` ' ~ ; & | < > * ? # ( ) = b"},
                      LaunchCase{"Cyrillic", "Велн Торик"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbel::desktop
