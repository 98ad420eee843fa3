/*
 * The least WebKitGTK program: one GtkWindow holding one WebKitWebView of
 * 1340 x 900 that loads the address given on the command line.
 *
 *   least_webview [--stay] [--sandbox] URL
 *
 * On the first load-finished it prints "load-finished <t>" to standard
 * output, where <t> is the monotonic clock in microseconds (the clock of
 * g_get_monotonic_time, CLOCK_MONOTONIC, comparable across processes), and
 * exits with status 0. With --stay it keeps running after that line until it
 * gets SIGTERM or SIGINT, which end its main loop in an orderly way.
 * With --sandbox its web process runs in WebKit's sandbox, as the shell's
 * does where the system allows it.
 * A failed load prints "load-failed <message>" instead and exits with
 * status 1 (with --stay it keeps running all the same).
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

typedef struct {
    const char *url;
    gboolean stay;
    gboolean finished;
    int status;
} LeastState;

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    LeastState *state = data;
    if (event != WEBKIT_LOAD_FINISHED || state->finished) return;
    state->finished = TRUE;
    /* A refused connection can end on about:blank without load-failed. */
    const gchar *uri = webkit_web_view_get_uri(view);
    if (uri == NULL || strcmp(uri, "about:blank") == 0) {
        printf("load-failed no page at %s\n", state->url);
        fflush(stdout);
        state->status = 1;
        if (!state->stay) gtk_main_quit();
        return;
    }
    printf("load-finished %" G_GINT64_FORMAT "\n", g_get_monotonic_time());
    fflush(stdout);
    if (!state->stay) gtk_main_quit();
}

static gboolean on_load_failed(WebKitWebView *view, WebKitLoadEvent event, gchar *uri, GError *error,
                               gpointer data) {
    (void)view;
    (void)event;
    (void)uri;
    LeastState *state = data;
    if (state->finished) return FALSE;
    printf("load-failed %s\n", error != NULL ? error->message : "unknown error");
    fflush(stdout);
    state->status = 1;
    /* load-changed with WEBKIT_LOAD_FINISHED follows; it must not report success. */
    state->finished = TRUE;
    if (!state->stay) gtk_main_quit();
    return FALSE;
}

static gboolean on_quit_signal(gpointer data) {
    (void)data;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static gboolean on_delete(GtkWidget *window, GdkEvent *event, gpointer data) {
    (void)window;
    (void)event;
    (void)data;
    gtk_main_quit();
    return TRUE;
}

int main(int argc, char **argv) {
    LeastState state = {NULL, FALSE, FALSE, 0};
    const char *url = NULL;
    gboolean sandbox = FALSE;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--stay") == 0) {
            state.stay = TRUE;
        } else if (strcmp(argv[i], "--sandbox") == 0) {
            sandbox = TRUE;
        } else if (url == NULL) {
            url = argv[i];
        } else {
            url = NULL;
            break;
        }
    }
    if (url == NULL) {
        fprintf(stderr, "usage: %s [--stay] [--sandbox] URL\n", argv[0]);
        return 2;
    }
    state.url = url;
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "cannot open display\n");
        return 2;
    }

    g_unix_signal_add(SIGTERM, on_quit_signal, NULL);
    g_unix_signal_add(SIGINT, on_quit_signal, NULL);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "least_webview");
    gtk_window_set_default_size(GTK_WINDOW(window), 1340, 900);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);

    if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    GtkWidget *view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &state);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);

    gtk_main();
    gtk_widget_destroy(window);
    return state.status;
}
