// Which addresses the window's page may reach, and the bounds of what the
// web view stores: the plain decisions behind the view's content filter and
// its data limits.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "src/platform/gtk/page_origin_rules.h"
#include "src/platform/gtk/web_data_bounds.h"

namespace {

using nimbel::platform::gtk::page_origin_filter_id;
using nimbel::platform::gtk::page_origin_rules;
using nimbel::platform::gtk::server_port_of;
using nimbel::platform::gtk::storage_ratio;
using nimbel::platform::gtk::stored_data_size;

TEST(PageOriginRules, OnlyTheShellsServerAddressesNameAPort) {
    const struct {
        const char* url;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"http://127.0.0.1:4000/", 4000},
        {"http://127.0.0.1:65535/page?x=1", 65535},
        {"http://127.0.0.1:1/", 1},
        {"http://127.0.0.1:4000", std::nullopt},  // never the shell's form
        {"http://127.0.0.1:/", std::nullopt},
        {"http://127.0.0.1:0/", std::nullopt},
        {"http://127.0.0.1:04000/", std::nullopt},
        {"http://127.0.0.1:65536/", std::nullopt},
        {"http://127.0.0.1:123456/", std::nullopt},
        {"http://127.0.0.1:4000@example.org/", std::nullopt},
        {"http://127.0.0.1:4x00/", std::nullopt},
        {"https://127.0.0.1:4000/", std::nullopt},
        {"http://127.0.0.2:4000/", std::nullopt},
        {"http://localhost:4000/", std::nullopt},
        {"nimbel://localhost/server-stopped.html", std::nullopt},
        {"about:blank", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(server_port_of(c.url), c.port) << c.url;
}

// Applies the rules as the engine does: the last matching rule decides, and
// an "ignore-previous-rules" match lifts the blocks before it.
bool blocked(const nlohmann::json& rules, const std::string& url) {
    bool block = false;
    for (const auto& rule : rules) {
        const std::regex filter(rule["trigger"]["url-filter"].get<std::string>(), std::regex::icase);
        if (!std::regex_search(url, filter)) continue;
        const std::string type = rule["action"]["type"];
        if (type == "block") block = true;
        if (type == "ignore-previous-rules") block = false;
    }
    return block;
}

TEST(PageOriginRules, LetThroughTheServersOriginAndTheShellsOwnSchemesOnly) {
    const auto rules = nlohmann::json::parse(page_origin_rules(4000, {"nimbel", "nimbel-bridge", "bad scheme(.*)"}));
    const struct {
        const char* url;
        bool blocked;
    } cases[] = {
        {"http://127.0.0.1:4000/", false},
        {"http://127.0.0.1:4000/api/x?y=1", false},
        {"ws://127.0.0.1:4000/ws", false},
        {"nimbel://localhost/shell-page.css", false},
        {"nimbel-bridge://localhost/", false},
        {"about:blank", false},
        {"data:text/plain,x", false},
        {"blob:http://127.0.0.1:4000/1234", false},
        {"http://127.0.0.1:4001/", true},
        {"http://127.0.0.1:40000/", true},
        {"http://127.0.0.1:400/", true},
        {"ws://127.0.0.1:4001/", true},
        {"wss://127.0.0.1:4000/", true},
        {"https://127.0.0.1:4000/", true},
        {"http://127.0.0.2:4000/", true},
        {"http://127.0.0.1:4000@example.org/", true},
        {"http://localhost:4000/", true},
        {"http://example.org/?http://127.0.0.1:4000/", true},
        {"https://example.org/", true},
        {"ftp://example.org/", true},
        {"nimbelx://localhost/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(blocked(rules, c.url), c.blocked) << c.url;
    // A scheme that is no scheme adds no rule.
    for (const auto& rule : rules)
        EXPECT_EQ(rule["trigger"]["url-filter"].get<std::string>().find("bad"), std::string::npos);

    // The own pages' rules: no server at all.
    const auto own = nlohmann::json::parse(page_origin_rules(std::nullopt, {"nimbel"}));
    EXPECT_TRUE(blocked(own, "http://127.0.0.1:4000/"));
    EXPECT_TRUE(blocked(own, "ws://127.0.0.1:4000/"));
    EXPECT_FALSE(blocked(own, "nimbel://localhost/server-restarting.html"));
    // Two filters in the store, whatever the ports.
    EXPECT_EQ(page_origin_filter_id(4000), page_origin_filter_id(4001));
    EXPECT_NE(page_origin_filter_id(4000), page_origin_filter_id(std::nullopt));
}

TEST(WebDataBounds, TheStorageRatioGivesTheBoundOfTheVolume) {
    constexpr std::uint64_t mib = 1ull << 20;
    EXPECT_DOUBLE_EQ(storage_ratio(50 * mib, 1000 * mib) * 1000 * mib, 50 * mib);
    EXPECT_DOUBLE_EQ(storage_ratio(50 * mib, 1ull << 40) * (1ull << 40), 50 * mib);
    EXPECT_DOUBLE_EQ(storage_ratio(50 * mib, 0), storage_ratio(50 * mib, 1ull << 40));
    EXPECT_DOUBLE_EQ(storage_ratio(50 * mib, 10 * mib), 1.0);
}

TEST(WebDataBounds, TheStoredSizeLeavesTheHttpCacheOutAndStopsPastItsLimit) {
    const auto dir = std::filesystem::temp_directory_path() / ("nimbel-stored-size-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "databases" / "indexeddb");
    std::filesystem::create_directories(dir / "WebKitCache" / "Version 16");
    std::filesystem::create_directories(dir / "storage" / "WebKitCache");
    const auto write = [](const std::filesystem::path& path, std::size_t size) {
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    };
    write(dir / "databases" / "indexeddb" / "blob1", 1 << 20);
    write(dir / "WebKitCache" / "Version 16" / "record", 4 << 20);
    write(dir / "storage" / "WebKitCache" / "kept", 1 << 20);  // only the top-level cache is left out
    // A sparse file counts what it takes, not its length.
    {
        const int fd = ::open((dir / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
        ::close(fd);
    }
    std::filesystem::create_symlink(dir / "WebKitCache" / "Version 16" / "record", dir / "link");

    const std::uint64_t size = stored_data_size(dir, 1ull << 40);
    EXPECT_GE(size, 2u << 20);
    EXPECT_LT(size, 3u << 20);
    EXPECT_LT(stored_data_size(dir, 1), 2u << 20) << "stops once past its limit";
    EXPECT_EQ(stored_data_size(dir / "missing", 1ull << 40), 0u);
    std::filesystem::remove_all(dir);
}

}  // namespace
