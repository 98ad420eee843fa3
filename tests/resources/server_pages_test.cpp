// The pages the main window shows while the local server is being restarted
// and after the shell gave up on it, and after the page's process kept
// ending.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/embedded.h"

namespace {

TEST(ServerPages, SayWhatHappenedAndWhatToDo) {
    struct Case {
        const char* path;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"/server-restarting.html",
         {"<h1>Локальный сервер перезапускается…</h1>", "<p class=\"what\" id=\"what\"></p>"}},
        {"/server-stopped.html",
         {"<h1>Локальный сервер не запускается</h1>", "<p class=\"what\" id=\"what\"></p>",
          "Мониторинг сертификатов остановлен.",
          "<a class=\"retry\" id=\"retry\" href=\"nimbel://localhost/retry\">Запустить снова</a>",
          "(Ctrl+Q)"}},
        {"/page-stopped.html",
         {"<h1>Страница приложения перестала работать</h1>", "<p class=\"what\" id=\"what\"></p>",
          "Мониторинг сертификатов продолжает работать.",
          "<a class=\"retry\" id=\"retry\" href=\"nimbel://localhost/retry\">Загрузить снова</a>",
          "(Ctrl+Q)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto page = nimbel::resources::lookup_asset(c.path);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(nimbel::resources::asset_mime_type(c.path), "text/html");
        EXPECT_NE(page->find("<html lang=\"ru\">"), std::string::npos);
        EXPECT_NE(page->find("<meta charset=\"utf-8\">"), std::string::npos);
        EXPECT_NE(page->find("<title>ВЕЛН-ТОРИК</title>"), std::string::npos);
        EXPECT_NE(page->find("<link rel=\"stylesheet\" href=\"shell-page.css\">"), std::string::npos);
        EXPECT_NE(page->find("<meta name=\"color-scheme\" content=\"light dark\">"), std::string::npos);
        // The window's own pages run nothing but their own small script,
        // which puts the shell's text into the page.
        EXPECT_NE(page->find("<script src=\"shell-page.js\"></script>"), std::string::npos);
        EXPECT_EQ(page->find("<script", page->find("<script") + 1), std::string::npos);
        // They name no tray menu: there may be no tray.
        EXPECT_EQ(page->find("меню значка"), std::string::npos);
        for (const auto& text : c.texts) EXPECT_NE(page->find(text), std::string::npos) << text;
    }
    const auto style = nimbel::resources::lookup_asset("/shell-page.css");
    ASSERT_TRUE(style.has_value());
    EXPECT_EQ(nimbel::resources::asset_mime_type("/shell-page.css"), "text/css");
    EXPECT_NE(style->find("@media (prefers-color-scheme: dark)"), std::string::npos);
    const auto script = nimbel::resources::lookup_asset("/shell-page.js");
    ASSERT_TRUE(script.has_value());
    EXPECT_NE(script->find("textContent"), std::string::npos) << "the text goes in as text, never as markup";
    EXPECT_EQ(script->find("innerHTML"), std::string::npos);
}

}  // namespace
