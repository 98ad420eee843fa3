// The pages the main window shows while the local server is being restarted
// and after the shell gave up on it.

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
        {"/server-restarting.html", {"<p>Локальный сервер остановился.</p>", "<p>Перезапуск…</p>"}},
        {"/server-stopped.html",
         {"<p>Локальный сервер остановился, и запустить его снова не удалось.</p>",
          "<p>Чтобы повторить попытку, выйдите из приложения («Выход» в меню значка) и запустите его снова.</p>"}},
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
        // The window's own pages run nothing.
        EXPECT_EQ(page->find("<script"), std::string::npos);
        for (const auto& text : c.texts) EXPECT_NE(page->find(text), std::string::npos) << text;
    }
    const auto style = nimbel::resources::lookup_asset("/shell-page.css");
    ASSERT_TRUE(style.has_value());
    EXPECT_EQ(nimbel::resources::asset_mime_type("/shell-page.css"), "text/css");
    EXPECT_NE(style->find("background: #111;"), std::string::npos);
}

}  // namespace
