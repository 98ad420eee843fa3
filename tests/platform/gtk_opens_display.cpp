// Exits with status 0 when GTK can open a display in this environment, 1 when
// it cannot.
#include <gtk/gtk.h>

int main(int argc, char** argv) { return gtk_init_check(&argc, &argv) ? 0 : 1; }
