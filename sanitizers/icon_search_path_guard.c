/*
 * Linked by scripts/sanitize.sh into the executables of the sanitizer builds
 * only; the product never contains it.
 *
 * libayatana-appindicator (0.5.92, Debian 12) looks for its icon theme path
 * with
 *     for (i = 0; i < n_elements || path[i] == NULL; i++)
 * over the array from gtk_icon_theme_get_search_path(), so past the array's
 * terminating NULL it keeps reading until it meets a non-NULL word. With
 * glibc's malloc that is the next chunk's header, one word on; under
 * AddressSanitizer the array is often followed by untouched, zeroed memory
 * and the loop runs off the end of the mapping (SEGV in the tray's idle
 * handler). This wrapper hands out the same array with one more, non-NULL
 * slot after the terminator, which ends that loop where glibc's layout ends
 * it. g_strfreev() stops at the terminator and never sees the extra slot.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

typedef struct _GtkIconTheme GtkIconTheme;
typedef void (*search_path_function)(GtkIconTheme*, char***, int*);

static char end_marker[] = "";

__attribute__((visibility("default"), used)) void gtk_icon_theme_get_search_path(GtkIconTheme* theme,
                                                                                 char*** path,
                                                                                 int* n_elements) {
    static search_path_function real;
    if (real == NULL) {
        real = (search_path_function)dlsym(RTLD_NEXT, "gtk_icon_theme_get_search_path");
        if (real == NULL) abort();
    }
    if (path == NULL) {
        real(theme, NULL, n_elements);
        return;
    }
    char** original = NULL;
    int count = 0;
    real(theme, &original, &count);
    if (n_elements != NULL) *n_elements = count;
    *path = original;
    if (original == NULL) return;

    size_t length = 0;
    while (original[length] != NULL) ++length;
    char** padded = malloc((length + 2) * sizeof *padded); /* GLib frees with free() */
    if (padded == NULL) return;
    memcpy(padded, original, length * sizeof *padded);
    padded[length] = NULL;
    padded[length + 1] = end_marker;
    free(original);
    *path = padded;
}
