#include "config/grant_table.h"

#include <gtest/gtest.h>

#include <set>

#include "config/permission_catalogue.h"

namespace nimbel::config {
namespace {

// These two live at namespace scope so that the case tables below can point to them.
const RequestOrigin local_page{OriginKind::local, "nimbel://localhost/index.html"};
const RequestOrigin server_page{OriginKind::remote, "http://127.0.0.1:8123/"};

// The webview label comes last and defaults to "main", so most calls vary only the command, window
// and origin.
Result<std::vector<CommandGrant>> check(std::string_view command, std::string_view window,
                                        const RequestOrigin& origin, std::string_view webview = "main") {
    return check_grant(program_grant_table(), GrantQuery{command, window, webview, origin});
}

TEST(ProgramGrantTable, LocalPageInMainMayCallGrantedCommands) {
    // One command from each service that the program's table grants.
    for (const char* command : {"plugin:menu|append", "plugin:tray|set_icon", "plugin:notification|notify"}) {
        const auto result = check(command, "main", local_page);
        ASSERT_TRUE(result) << command << ": " << result.error();
        // A successful check returns the grants that matched, not just a yes; here exactly one
        // must.
        ASSERT_EQ(result.value().size(), 1u);
        EXPECT_EQ(result.value()[0].origin.kind, OriginKind::local);
    }
}

TEST(ProgramGrantTable, RefusesOtherWindowsRemotePagesAndUnknownCommands) {
    struct Case {
        const char* command;
        const char* window;
        const char* webview;
        const RequestOrigin* origin;
    };
    // Each row is refused for its window label, its origin or its command. The last row differs
    // from a granted command only by a trailing blank, so names must match whole.
    const Case cases[] = {
        {"plugin:menu|append", "settings", "main", &local_page},      // same page, other window
        {"plugin:menu|append", "Main", "main", &local_page},          // labels are case-sensitive
        {"plugin:menu|append", "main2", "main", &local_page},
        {"plugin:menu|append", "main", "main", &server_page},         // the local server's page
        {"plugin:notification|notify", "main", "main", &server_page},
        {"plugin:notification|request_permission", "main", "main", &server_page},
        {"plugin:opener|open_url", "main", "main", &server_page},
        {"plugin:opener|open_url", "main", "main", &local_page},       // not granted to anyone
        {"plugin:window|start_dragging", "main", "main", &local_page},
        {"plugin:autostart|enable", "main", "main", &local_page},
        {"plugin:menu|no_such_command", "main", "main", &local_page},
        {"", "main", "main", &local_page},
        {"plugin:menu|append ", "main", "main", &local_page},
    };
    for (const auto& c : cases) {
        const auto result = check(c.command, c.window, *c.origin, c.webview);
        ASSERT_FALSE(result) << c.command << " in " << c.window;
        // The message repeats the command exactly as asked, so a trailing blank shows up in it
        // too.
        EXPECT_EQ(result.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
}

TEST(ProgramGrantTable, RefusalTextIsExact) {
    EXPECT_EQ(refusal_text("plugin:notification|notify"), "Command plugin:notification|notify not allowed by ACL");
    // The same text must come from a real refusal as from refusal_text(), so the two cannot drift
    // apart.
    const auto result = check("plugin:notification|notify", "main", server_page);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Command plugin:notification|notify not allowed by ACL");
}

TEST(ProgramGrantTable, HoldsTheFiftyCommandsWithOneLocalMainGrantEach) {
    const auto& table = program_grant_table();
    EXPECT_TRUE(table.refused_commands.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    EXPECT_TRUE(table.global_scopes.empty());
    // The sum of the counts per service checked below: 22 + 16 + 12.
    ASSERT_EQ(table.allowed_commands.size(), 50u);

    // A local origin, the window "main", no webview labels and no scope. Comparing whole grants
    // catches a command that is given anything wider.
    const CommandGrant expected{{OriginKind::local, {}}, {"main"}, {}, std::nullopt};
    std::map<std::string, int> per_service;
    for (const auto& [command, grants] : table.allowed_commands) {
        ASSERT_EQ(grants.size(), 1u) << command;
        EXPECT_EQ(grants[0], expected) << command;
        const auto bar = command.find('|');
        // The substr below relies on this prefix being 7 characters long and on the bar being
        // present. In "plugin:menu|append" the bar is at 11, so substr(7, 4) gives "menu".
        ASSERT_EQ(command.rfind("plugin:", 0), 0u) << command;
        ASSERT_NE(bar, std::string::npos) << command;
        ++per_service[command.substr(7, bar - 7)];
    }
    // Comparing the whole map also fails when a service beyond these three appears.
    EXPECT_EQ(per_service, (std::map<std::string, int>{{"menu", 22}, {"notification", 16}, {"tray", 12}}));
    // The counts alone would not notice a renamed command, so some names are checked one by one.
    for (const char* command :
         {"plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|text", "plugin:tray|set_temp_dir_path",
          "plugin:tray|set_icon_with_as_template", "plugin:notification|register_action_types",
          "plugin:notification|show", "plugin:notification|batch"}) {
        EXPECT_TRUE(table.allowed_commands.contains(command)) << command;
    }
}

// Uses three kinds of grant on one command, so each query shows which of them apply.
TEST(GrantCheck, RefusedMapWinsAndGrantsMatchByWebviewOrWindowLabel) {
    GrantTable table;
    const CommandGrant by_window{{OriginKind::local, {}}, {"tool-*"}, {}, std::nullopt};
    // Has no window labels, so it can match only through the webview. The 7 makes it recognisable
    // in the result.
    const CommandGrant by_webview{{OriginKind::local, {}}, {}, {"panel-[0-9]"}, 7};
    const CommandGrant remote{{OriginKind::remote, "https://*.example.org/*"}, {"*"}, {}, std::nullopt};
    table.allowed_commands["plugin:x|a"] = {by_window, by_webview, remote};
    table.allowed_commands["plugin:x|b"] = {by_window};
    // The same grant stands in both maps, so the last query can fail only because the refusal
    // takes precedence.
    table.refused_commands["plugin:x|b"] = {by_window};

    auto run = [&](std::string_view cmd, std::string_view window, std::string_view webview, const RequestOrigin& o) {
        return check_grant(table, GrantQuery{cmd, window, webview, o});
    };
    const RequestOrigin example{OriginKind::remote, "https://app.example.org/page"};
    const RequestOrigin other{OriginKind::remote, "https://example.com/page"};

    auto r = run("plugin:x|a", "tool-1", "w", local_page);
    ASSERT_TRUE(r);
    // The webview "w" does not fit panel-[0-9], and the remote grant does not serve a local page.
    EXPECT_EQ(r.value(), std::vector<CommandGrant>{by_window});

    r = run("plugin:x|a", "tool-1", "panel-3", local_page);
    ASSERT_TRUE(r);
    // All matching grants come back, in the order in which the table lists them.
    EXPECT_EQ(r.value(), (std::vector<CommandGrant>{by_window, by_webview}));

    r = run("plugin:x|a", "main", "panel-3", local_page);
    ASSERT_TRUE(r);
    ASSERT_EQ(r.value().size(), 1u);
    // The window "main" does not fit tool-*, so the webview label alone is enough for this grant.
    EXPECT_EQ(r.value()[0].scope_reference, 7u);

    // [0-9] stands for a single character, so the second 3 is left over.
    EXPECT_FALSE(run("plugin:x|a", "main", "panel-33", local_page));
    r = run("plugin:x|a", "main", "w", example);
    ASSERT_TRUE(r);
    // The window pattern "*" takes any label, so only the origin decides here.
    EXPECT_EQ(r.value(), std::vector<CommandGrant>{remote});
    // example.com does not fit *.example.org, even though the window matches.
    EXPECT_FALSE(run("plugin:x|a", "main", "w", other));
    EXPECT_FALSE(run("plugin:x|a", "tool-1", "w", other));  // a local grant never serves a remote page

    r = run("plugin:x|b", "tool-1", "w", local_page);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command plugin:x|b not allowed by ACL");
}

TEST(GlobMatch, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", true},
        {"main", "mai", false},
        {"main", "mainx", false},
        {"main", "", false},
        {"", "", true},
        {"*", "", true},
        {"*", "anything at all", true},
        {"ma*", "main", true},
        {"*in", "main", true},
        {"m*n", "main", true},
        {"m*n", "mainx", false},
        {"*a*a*", "banana", true},
        {"*a*b", "aaaa", false},
        {"m?in", "main", true},
        {"m?in", "min", false},
        {"??", "ab", true},
        {"??", "abc", false},
        {"win-[0-9]", "win-5", true},
        {"win-[0-9]", "win-x", false},
        {"win-[!0-9]", "win-x", true},
        {"win-[!0-9]", "win-5", false},
        {"[abc]x", "bx", true},
        {"[abc]x", "dx", false},
        {"[]]", "]", true},
        {"[a", "[a", true},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"https://*.example.org/*", "https://a.example.org/p", true},
        {"https://*.example.org/*", "https://example.org/p", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << '"' << c.pattern << "\" vs \"" << c.text << '"';
    }
}

// A label that only begins like the pattern, up to a NUL, is not the label.
TEST(GlobMatch, TextWithANulIsNotCutShort) {
    using namespace std::string_view_literals;
    EXPECT_FALSE(glob_match("main", "main\0x"sv));
    EXPECT_TRUE(glob_match("m*", "main"sv));
}

TEST(OriginClassification, Table) {
    struct Case {
        const char* scheme;
        const char* host;
        // Schemes passed to classify_origin as registered; the same scheme and host can change
        // kind with this list.
        std::vector<std::string> private_schemes;
        OriginKind kind;
    };
    // The nimbel scheme is local only on the host localhost, whether registered or not. Another
    // scheme, such as nimbel-asset, is local on any host in the table once registered, and remote
    // otherwise. http and https stay remote even on localhost.
    const Case cases[] = {
        {"nimbel", "localhost", {}, OriginKind::local},
        {"nimbel", "localhost", {"nimbel"}, OriginKind::local},
        {"nimbel", "example.org", {}, OriginKind::remote},
        // The content scheme on another host, also where it is registered:
        // the page moved there itself (nimbel://127.0.0.1:<port>/).
        {"nimbel", "example.org", {"nimbel"}, OriginKind::remote},
        {"nimbel", "127.0.0.1", {"nimbel"}, OriginKind::remote},
        {"nimbel", "", {"nimbel"}, OriginKind::remote},
        {"nimbel-extra", "anything", {"nimbel", "nimbel-extra"}, OriginKind::local},  // a scheme the shell registered
        {"nimbel-asset", "", {"nimbel-asset"}, OriginKind::local},
        {"nimbel-asset", "", {"nimbel"}, OriginKind::remote},
        {"http", "127.0.0.1", {"nimbel"}, OriginKind::remote},       // the local server
        {"https", "localhost", {"nimbel"}, OriginKind::remote},
        {"http", "localhost", {}, OriginKind::remote},
        {"file", "", {}, OriginKind::remote},
        {"about", "", {}, OriginKind::remote},
        {"", "", {""}, OriginKind::remote},                          // an unreadable address
    };
    for (const auto& c : cases) {
        const std::string text = std::string(c.scheme) + "://" + c.host + "/x";
        // Scheme and host are passed separately from the text, and the text must come back
        // unchanged as the origin's url.
        const auto origin = classify_origin(PageUrl{text, c.scheme, c.host}, c.private_schemes);
        EXPECT_EQ(origin.kind, c.kind) << text;
        EXPECT_EQ(origin.url, text);
    }
}

TEST(PermissionCatalogue, ThirteenServicesWithConsistentDefaults) {
    const std::set<std::string> expected = {"core", "app", "event", "image", "menu", "path", "resource",
                                            "tray", "webview", "window", "notification", "opener", "autostart"};
    std::set<std::string> seen;
    for (const auto& service : permission_catalogue()) {
        // insert reports false for a name already present, so a service listed twice fails here.
        EXPECT_TRUE(seen.insert(service.service).second) << "twice: " << service.service;
        const std::set<std::string> commands(service.commands.begin(), service.commands.end());
        // A set drops repeats, so equal sizes mean that no command is listed twice within a
        // service.
        EXPECT_EQ(commands.size(), service.commands.size()) << service.service;
        // A default may name only commands that its own service declares.
        for (const auto& command : service.default_set) {
            EXPECT_TRUE(commands.contains(command)) << service.service << " default " << command;
        }
        // Each included name must lead to a service in the catalogue.
        for (const auto& included : service.includes) EXPECT_NE(find_service(included), nullptr) << included;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(find_service("nope"), nullptr);
    // An unknown service gives no result at all, which a caller can tell apart from a service with
    // no defaults.
    EXPECT_FALSE(default_commands("nope"));

    const auto core = default_commands("core");
    ASSERT_TRUE(core);
    // The defaults of "core" reach into other services: commands of menu and window are among
    // them, while the notify command of notification is not.
    const std::set<std::string> core_set(core->begin(), core->end());
    EXPECT_TRUE(core_set.contains("plugin:menu|append"));
    EXPECT_TRUE(core_set.contains("plugin:window|title"));
    EXPECT_FALSE(core_set.contains("plugin:notification|notify"));
    EXPECT_EQ(command_name("opener", "open_url"), "plugin:opener|open_url");
}

}  // namespace
}  // namespace nimbel::config
