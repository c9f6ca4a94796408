// A GTK 3 window with one focused text entry, for the caret tests: it places the caret at the end
// of its text and prints, once the window is shown and focused, "caret X Y W H" (the caret's
// rectangle in root-window pixels) and a newline, then runs until killed.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

GtkWidget* g_entry = nullptr;

gboolean report(gpointer) {
  if (!gtk_widget_has_focus(g_entry) || !gtk_window_is_active(GTK_WINDOW(gtk_widget_get_toplevel(g_entry)))) {
    return G_SOURCE_CONTINUE;
  }
  GtkEntry* entry = GTK_ENTRY(g_entry);
  gint lx = 0, ly = 0;
  gtk_entry_get_layout_offsets(entry, &lx, &ly);
  PangoLayout* layout = gtk_entry_get_layout(entry);
  const int index = gtk_entry_layout_index_to_text_index(entry, static_cast<int>(strlen(gtk_entry_get_text(entry))));
  PangoRectangle strong{};
  pango_layout_get_cursor_pos(layout, index, &strong, nullptr);
  GtkWidget* top = gtk_widget_get_toplevel(g_entry);
  gint tx = 0, ty = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(g_entry, top, 0, 0, &tx, &ty);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  std::printf("caret %d %d %d %d\n", ox + tx + lx + PANGO_PIXELS(strong.x), oy + ty + ly + PANGO_PIXELS(strong.y), 1,
              PANGO_PIXELS(strong.height));
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "caret-entry");
  gtk_window_move(GTK_WINDOW(window), argc > 1 ? atoi(argv[1]) : 100, argc > 2 ? atoi(argv[2]) : 100);
  g_entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(g_entry), "caret test");
  gtk_container_add(GTK_CONTAINER(window), g_entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(g_entry);
  gtk_editable_set_position(GTK_EDITABLE(g_entry), -1);
  g_timeout_add(50, report, nullptr);
  gtk_main();
  return 0;
}
