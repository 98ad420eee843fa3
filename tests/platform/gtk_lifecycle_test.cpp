// The application layer's life in a child process: set-up hook, exit with a
// code and the clean-ups before it, fatal start-up exits, the
// absence of a display, a second instance, path resolution and the URL
// opener handing addresses to the desktop's default handler.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "tests/platform/gtk_test_support.h"

namespace nimbel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Registered during static initialisation, so the session is set up before the first test runs.
// GoogleTest takes ownership of the object.
const auto* const desktop = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

struct ProbeRun {
    // Stays -1 when the probe did not exit in time, a value no real exit status can take.
    int status = -1;
    std::string out;
    std::string err;
};

// The hook of the probe's "hold" mode has run: the application is
// registered and its loop runs.
bool hook_ran(const ChildProcess& probe) {
    const std::string out = probe.stdout_text();
    const auto at = out.find("arguments ");
    return at != std::string::npos && out.find('\n', at) != std::string::npos;
}

// Runs the probe to its end with env applied on top of this process's environment, which already
// points at the private desktop. On a time-out the failure is recorded and the output so far is
// still returned; the child's destructor then stops the process.
ProbeRun run_probe(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                   const std::string& program = NIMBEL_GTK_PROBE) {
    args.insert(args.begin(), program);
    ChildProcess child(args, env, desktop_session().root());
    auto status = child.wait_exit(120s);
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so cannot
    // appear in a function that returns one.
    EXPECT_TRUE(status.has_value()) << "probe did not exit";
    return ProbeRun{status.value_or(-1), child.stdout_text(), child.stderr_text()};
}

TEST(GtkLifecycle, ExitRunsCleanUpsInOrderAndEndsWithTheCode) {
    const ProbeRun run = run_probe({"exit"});
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_EQ(run.out,
              "built\n"
              "hook\n"
              "readable x\n"
              "cleanup 3\n"
              "cleanup 2\n"
              "cleanup 1\n")
        << run.err;
}

TEST(GtkLifecycle, FatalStartUpFailuresRunCleanUpsAndExitWith101) {
    struct Case {
        const char* mode;
        const char* out;
        const char* err;
    } cases[] = {
        {"fail-startup", "built\nhook\ncleanup B\ncleanup A\n", "nimbel-server did not become ready in time\n"},
        {"hook-throws", "built\nhook\ncleanup\n", "failed to create the main window: boom\n"},
        {"hook-throws-other", "built\nhook\n", "plain failure\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const ProbeRun run = run_probe({c.mode});
        EXPECT_EQ(run.status, 101);
        EXPECT_EQ(run.out, c.out) << "nothing may follow a fatal start-up exit";
        // The toolkit may warn on its own; the failure is the last line.
        ASSERT_GE(run.err.size(), std::strlen(c.err)) << run.err;
        EXPECT_EQ(run.err.substr(run.err.size() - std::strlen(c.err)), c.err) << run.err;
    }
}

TEST(GtkLifecycle, BuildFailsWithTheToolkitsReasonWithoutADisplay) {
    // The first value removes DISPLAY altogether and the second names a display that should have
    // no server. The message ends in the display name, so it ends right after "display: " when the
    // variable is unset.
    for (auto display : {std::optional<std::string>(), std::optional<std::string>(":4242")}) {
        SCOPED_TRACE(display.value_or("unset"));
        const ProbeRun run = run_probe({"exit"}, {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}});
        EXPECT_EQ(run.status, 2);
        // The probe prints "built" after a successful create, so nothing at all may appear here.
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("an error occurred while building the application: Cannot open display: " +
                               display.value_or("") + "\n"),
                  std::string::npos)
            << run.err;
    }
}

TEST(GtkLifecycle, SecondInstanceStartsWhileTheFirstRuns) {
    const fs::path dir = desktop_session().root();
    ChildProcess first({NIMBEL_GTK_PROBE, "hold", "--hidden", "--gtk-debug=", "x"}, {}, dir, true);
    ASSERT_TRUE(wait_until([&] { return hook_ran(first); }, 60s))
        << first.stderr_text();
    // GTK's own options are read by GTK; the application still sees every argument.
    EXPECT_NE(first.stdout_text().find("arguments [hold][--hidden][--gtk-debug=][x]\n"), std::string::npos)
        << first.stdout_text();

    ChildProcess second({NIMBEL_GTK_PROBE, "hold"}, {}, dir, true);
    ASSERT_TRUE(wait_until([&] { return hook_ran(second); }, 60s))
        << second.stderr_text();
    EXPECT_FALSE(first.wait_exit(10ms).has_value()) << "the first instance must keep running";

    second.close_stdin();
    first.close_stdin();
    EXPECT_EQ(second.wait_exit(60s), std::optional<int>(0));
    EXPECT_EQ(first.wait_exit(60s), std::optional<int>(0));
}

// Activate calls that come while the loop is busy: one raise, with the
// latest call's token; an over-long value is left out of what GTK and the
// shell see.
TEST(GtkLifecycle, ActivationsWhileTheLoopIsBusyRaiseOnceWithTheLatestToken) {
    const fs::path dir = desktop_session().root();
    ChildProcess probe({NIMBEL_GTK_PROBE, "activations"}, {}, dir, true);
    ASSERT_TRUE(wait_until([&] { return probe.stdout_text().find("busy\n") != std::string::npos; }, 60s))
        << probe.stderr_text();
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    constexpr const char* name = "org.example.ProbeActivations";
    constexpr const char* path = "/org/example/ProbeActivations";
    for (int i = 0; i < 200; ++i) {
        GVariantBuilder data;
        g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&data, "{sv}", "activation-token",
                              g_variant_new_string(i == 199 ? std::string(600, 'x').c_str()
                                                            : ("token-" + std::to_string(i)).c_str()));
        if (i == 199) g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string("id-199"));
        GDBusMessage* message =
            g_dbus_message_new_method_call(name, path, "org.freedesktop.Application", "Activate");
        g_dbus_message_set_body(message, g_variant_new("(a{sv})", &data));
        g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        ASSERT_TRUE(g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                                   nullptr));
        g_object_unref(message);
    }
    // Answered by the application's loop after every Activate before it.
    GVariant* listed = g_dbus_connection_call_sync(connection, name, path, "org.gtk.Actions", "List", nullptr,
                                                   G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
                                                   nullptr);
    ASSERT_NE(listed, nullptr) << probe.stderr_text();
    g_variant_unref(listed);
    g_object_unref(connection);
    ASSERT_TRUE(wait_until([&] { return probe.stdout_text().find("raise") != std::string::npos; }, 60s));
    probe.close_stdin();
    EXPECT_EQ(probe.wait_exit(60s), std::optional<int>(0));
    const std::string out = probe.stdout_text();
    // The last call's token is too long: its startup id is the token.
    EXPECT_NE(out.find("free\nraise id-199\n"), std::string::npos) << out;
    std::size_t raises = 0;
    for (std::size_t at = out.find("raise "); at != std::string::npos; at = out.find("raise ", at + 1)) ++raises;
    EXPECT_EQ(raises, 1u) << out;
}

TEST(GtkLifecycle, ResourcesAreFoundBesideTheExecutableInAnAppImageOrUnderUsrLib) {
    const fs::path root = desktop_session().root() / "install";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib" / "Nimbel");
    // The program is copied so that it has a lib/Nimbel directory next to its own bin directory,
    // which the build's probe is not expected to have.
    const fs::path copy = root / "bin" / "probe";
    fs::copy_file(NIMBEL_GTK_PROBE, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    // A link to the installed program still resolves from the real file.
    const fs::path link = desktop_session().root() / "probe-link";
    // Creating a link fails when the name exists, while removing an absent one is no error.
    fs::remove(link);
    fs::create_symlink(copy, link);

    // Appending an empty component adds a trailing slash, so the text looks like "data
    // <root>/data/" and matches whatever subdirectory the application uses below it.
    const std::string data = "data " + (desktop_session().data_home() / "").string();
    // Each row is one source of the resource directory. A copy in <root>/bin gives
    // <root>/lib/Nimbel, also when started through the link; an APPDIR of /tmp/.mount_N gives
    // /tmp/.mount_N/usr/lib/Nimbel, though nothing exists there; with neither, the answer is
    // /usr/lib/Nimbel.
    struct Case {
        const char* name;
        fs::path program;
        std::map<std::string, std::optional<std::string>> env;
        std::string expected;
    } cases[] = {
        {"installed layout", copy, {}, fs::canonical(root / "lib" / "Nimbel").string()},
        {"through a symbolic link", link, {}, fs::canonical(root / "lib" / "Nimbel").string()},
        {"AppImage", NIMBEL_GTK_PROBE, {{"APPIMAGE", "/x/N.AppImage"}, {"APPDIR", "/tmp/.mount_N"}},
         "/tmp/.mount_N/usr/lib/Nimbel"},
        {"nothing applies", NIMBEL_GTK_PROBE, {}, "/usr/lib/Nimbel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun run = run_probe({"paths"}, c.env, c.program.string());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("resources " + c.expected + "\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(data), std::string::npos) << run.out;
    }
}

TEST(GtkLifecycle, UrlOpenerHandsTheAddressToTheDefaultHandlerAsOneArgument) {
    const fs::path root = desktop_session().root();
    const fs::path record = root / "opened.txt";
    const fs::path marker = root / "injected";
    const fs::path script = root / "record-url.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    }
    ::chmod(script.c_str(), 0755);
    fs::create_directories(root / "data" / "applications");
    {
        std::ofstream out(root / "data" / "applications" / "nimbel-test-browser.desktop");
        // The %u field stands for a single address, which the launcher passes as one argument.
        out << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    }
    {
        // Makes the recorder the default for both schemes; it is found because XDG_CONFIG_HOME
        // points at this config directory.
        std::ofstream out(root / "config" / "mimeapps.list");
        out << "[Default Applications]\nx-scheme-handler/http=nimbel-test-browser.desktop\n"
               "x-scheme-handler/https=nimbel-test-browser.desktop\n";
    }

    // The address holds a space, an ampersand, a semicolon, a command substitution and backticks.
    // A shell that interpreted it would run touch and create the marker file.
    const std::string url = "https://example.org/a b?x=1&y=$(touch " + marker.string() + ");z`id`";
    ChildProcess probe({NIMBEL_GTK_PROBE, "hold", "open-url", url}, {}, root, true);
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 60s)) << probe.stderr_text();
    // The script's redirection creates the file before printf writes to it, so its existence alone
    // does not mean the line is complete.
    ASSERT_TRUE(wait_until([&] { return read_file(record).find('\n') != std::string::npos; }, 10s));
    probe.close_stdin();
    EXPECT_EQ(probe.wait_exit(60s), std::optional<int>(0));

    const std::string opened = read_file(record);
    // Exactly as given, as one argument.
    EXPECT_EQ(opened, url + "\n");
    EXPECT_FALSE(fs::exists(marker)) << "the address must never reach a shell";
}

}  // namespace
}  // namespace nimbel::test
