/*
 * Checks the embedded asset table through its two lookups: path to content and path to MIME type.
 * The index page is compared byte for byte with its source file, and then its markup, style and
 * text form are checked on the looked-up copy. The remaining tests pin down how strict the lookup
 * is and that concurrent lookups agree. A failed lookup reaches the page tests as an empty string,
 * which they reject before drawing conclusions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "resources/embedded.h"

namespace {

using nimbel::resources::asset_mime_type;
using nimbel::resources::lookup_asset;

// Opened as binary so that line ends arrive unchanged for the byte comparison. A file that cannot
// be opened reads as an empty string, which then fails the comparison with the page.
// NIMBEL_SOURCE_DIR has to be defined by the build.
std::string read_source_file(const std::string& relative) {
    std::ifstream in(std::string(NIMBEL_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string page() {
    auto found = lookup_asset("/index.html");
    return found ? *found : std::string();
}

// The text a browser would show: tags, comments and the head removed,
// whitespace collapsed.
std::string visible_text(std::string html) {
    // Comments go first, because a > inside one would end the tag pattern below too early. [\s\S]
    // is used since a dot does not match line breaks here.
    html = std::regex_replace(html, std::regex("<!--[\\s\\S]*?-->"), "");
    // Removed with its contents; stripping just the tags would leave the title and the CSS behind
    // as text.
    html = std::regex_replace(html, std::regex("<head>[\\s\\S]*?</head>"), "");
    // A space rather than nothing keeps neighbours apart: <p>a</p><p>b</p> becomes "a b", not
    // "ab", once spaces are collapsed and trimmed.
    html = std::regex_replace(html, std::regex("<[^>]*>"), " ");
    html = std::regex_replace(html, std::regex("\\s+"), " ");
    const auto first = html.find_first_not_of(' ');
    const auto last = html.find_last_not_of(' ');
    // Text made up of spaces alone has no first character to cut from and gives an empty string.
    return first == std::string::npos ? std::string() : html.substr(first, last - first + 1);
}

TEST(AssetTable, IndexPageIsTheDecompressedPlaceholder) {
    const auto found = lookup_asset("/index.html");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, read_source_file("resources/dist/index.html"));
}

TEST(AssetTable, PlaceholderPageContent) {
    const std::string html = page();
    ASSERT_FALSE(html.empty());
    // rfind with start 0 can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_NE(html.find("<html lang=\"ru\">"), std::string::npos);
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);

    std::smatch title;
    ASSERT_TRUE(std::regex_search(html, title, std::regex("<title>([^<]*)</title>")));
    EXPECT_EQ(title[1].str(), "ВЕЛН-ТОРИК");

    EXPECT_EQ(visible_text(html), "Загрузка\u2026");
    // Spells the ellipsis out as its UTF-8 bytes, so the encoding of the page is checked as well
    // as the character.
    EXPECT_NE(html.find("<p>Загрузка\xE2\x80\xA6</p>"), std::string::npos);
    EXPECT_NE(html.find("<!--"), std::string::npos) << "developer comment missing";

    // The page has to stand alone, without scripts or anything to fetch. The search covers the
    // whole source, so these strings may not appear in its comments either.
    for (const char* forbidden : {"<script", "<img", "<link", "src=", "href=", "url(", "@import"}) {
        EXPECT_EQ(html.find(forbidden), std::string::npos) << forbidden;
    }
}

TEST(AssetTable, PlaceholderStyleRule) {
    const std::string html = page();
    std::smatch style;
    ASSERT_TRUE(std::regex_search(html, style, std::regex("<style>([\\s\\S]*?)</style>")));
    const std::string css = style[1].str();
    // Counting opening braces counts rules; a nested or second rule would raise it to 2.
    EXPECT_EQ(std::count(css.begin(), css.end(), '{'), 1) << "one rule only";
    EXPECT_NE(css.find("body {"), std::string::npos);
    for (const char* declaration :
         {"background: #111;", "color: #aaa;", "font: 14px system-ui, sans-serif;", "display: flex;",
          "align-items: center;", "justify-content: center;", "height: 100vh;", "margin: 0;"}) {
        // Matched as exact text, so a change in spacing or notation fails even if the style means
        // the same.
        EXPECT_NE(css.find(declaration), std::string::npos) << declaration;
    }
}

TEST(AssetTable, PlaceholderTextForm) {
    const std::string html = page();
    ASSERT_FALSE(html.empty());
    EXPECT_EQ(html.find('\r'), std::string::npos) << "LF line ends only";
    EXPECT_EQ(html.find('\t'), std::string::npos) << "spaces, not tabs";
    EXPECT_EQ(html.back(), '\n');
    std::size_t start = 0;
    while (start < html.size()) {
        const auto end = html.find('\n', start);
        const std::string line = html.substr(start, end - start);
        const auto indent = line.find_first_not_of(' ');
        // Empty lines and lines of spaces have no indent to measure and are skipped.
        if (indent != std::string::npos) {
            EXPECT_EQ(indent % 4, 0u) << "line: " << line;
        }
        start = end + 1;
    }
}

TEST(AssetTable, OnlyTheExactKeyIsFound) {
    // No case folding, slash clean-up or query stripping is expected of the lookup. The last entry
    // gives its length, 11 characters plus the NUL, because a view built from the literal alone
    // would stop at the NUL and equal the real key.
    const std::vector<std::string_view> misses = {
        "index.html", "", "/", "/index.htm", "/INDEX.HTML", "/index.html/", "//index.html",
        "/index.html?x=1", "/index.html#top", " /index.html", "/icon.png", "/dist/index.html",
        std::string_view("/index.html\0", 12),
    };
    for (const auto path : misses) {
        EXPECT_FALSE(lookup_asset(path).has_value()) << "path: \"" << path << "\"";
    }
}

TEST(AssetTable, MimeTypes) {
    // The type depends on the path alone, so /icon.png has one although the lookup above does not
    // find it. Unlike the lookup, the extension ignores case, and a dot in a directory name does
    // not count.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/index.html", "text/html"},
        {"/INDEX.HTML", "text/html"},
        {"/app.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/logo.svg", "image/svg+xml"},
        {"/icon.png", "image/png"},
        {"/data.json", "application/json"},
        {"/noextension", "application/octet-stream"},
        {"/dir.html/file", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(asset_mime_type(path), type) << path;
    }
}

TEST(AssetTable, LookupFromManyThreads) {
    const std::string expected = page();
    std::vector<std::thread> threads;
    // One slot per thread, sized before any thread starts, so the threads write to separate
    // elements and need no lock.
    std::vector<int> ok(8, 0);
    for (std::size_t i = 0; i < ok.size(); ++i) {
        // The index is captured by value because the loop changes i while the threads run.
        threads.emplace_back([&, i] {
            int good = 0;
            for (int n = 0; n < 50; ++n) {
                const auto found = lookup_asset("/index.html");
                // A missed lookup counts as bad even if the expected text were empty.
                good += (found && *found == expected) ? 1 : 0;
            }
            ok[i] = good;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const int good : ok) {
        EXPECT_EQ(good, 50);
    }
}

}  // namespace
