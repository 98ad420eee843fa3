#pragma once

// The window's find bar under the page: a search entry, the number of
// matches, buttons for the previous and the next match and one to close
// it, over WebKit's find controller. Every WebKitGTK call of the find bar
// is in find_bar.cpp. GUI thread only.

#include "src/platform/gtk/gobject_ptr.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitFindController WebKitFindController;

namespace nimbel::platform::gtk {

class FindBar {
public:
    // A bar that searches `web_view` (a WebKitWebView), hidden until opened.
    // It must go before the view does.
    explicit FindBar(GtkWidget* web_view);
    ~FindBar();
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;

    // The bar, to be put under the page.
    GtkWidget* widget() const noexcept { return bar_.get(); }

    // Shows the bar and puts the keyboard in its entry with the text
    // selected; text left from before is searched for again.
    void open();
    // Hides the bar, takes the matches' highlight off the page and gives
    // the page the keyboard.
    void close();

private:
    struct Signals;
    void search();
    void step(bool forward);
    void show_count(const char* text, bool failed);

    GObjectPtr<GtkWidget> bar_;
    GtkWidget* entry_ = nullptr;  // children of bar_
    GtkWidget* count_ = nullptr;
    GtkWidget* previous_ = nullptr;
    GtkWidget* next_ = nullptr;
    GtkWidget* close_ = nullptr;
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<WebKitFindController> controller_;
};

}  // namespace nimbel::platform::gtk
