/*
 * Bridges a WebKit input method context to a GTK one through a GObject subclass. Calls from WebKit
 * (keys, focus, caret area, surrounding text) go down to the owned `GtkIMContext`, and that
 * context's signals come back up, emitted again under WebKit's signal names. Surrounding text is
 * stored when WebKit reports it and handed over when the input method asks. The window's realize
 * and unrealize signals decide which GDK window the input method holds, and `dispose` unties both
 * sides before the instance goes.
 */
#include "desktop/shell/gtk/gtk_input_method.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace zorvane::desktop::shell {
namespace {

// GObject allocates this as zeroed raw memory and runs no C++ constructors, so the string is held
// by pointer, made in `instance_init` and deleted in `finalize`. `parent` must stay first: the
// same address is used as the WebKit context and as this struct.
struct WindowInputMethod {
  WebKitInputMethodContext parent;
  GtkIMContext* im;          // owned
  GtkWidget* window;         // weak: cleared when the window goes
  std::string* surrounding;  // owned: what the page last gave as the text around the caret
  // Byte index into `surrounding`, kept at or below its size.
  guint surrounding_cursor;
};

struct WindowInputMethodClass {
  WebKitInputMethodContextClass parent_class;
};

gpointer parent_class = nullptr;

GType window_input_method_get_type();

WindowInputMethod* self_of(gpointer p) {
  return reinterpret_cast<WindowInputMethod*>(G_TYPE_CHECK_INSTANCE_CAST(p, window_input_method_get_type(), WindowInputMethod));
}

GtkInputPurpose gtk_purpose(WebKitInputPurpose purpose) {
  switch (purpose) {
    case WEBKIT_INPUT_PURPOSE_FREE_FORM: return GTK_INPUT_PURPOSE_FREE_FORM;
    case WEBKIT_INPUT_PURPOSE_DIGITS: return GTK_INPUT_PURPOSE_DIGITS;
    case WEBKIT_INPUT_PURPOSE_NUMBER: return GTK_INPUT_PURPOSE_NUMBER;
    case WEBKIT_INPUT_PURPOSE_PHONE: return GTK_INPUT_PURPOSE_PHONE;
    case WEBKIT_INPUT_PURPOSE_URL: return GTK_INPUT_PURPOSE_URL;
    case WEBKIT_INPUT_PURPOSE_EMAIL: return GTK_INPUT_PURPOSE_EMAIL;
    case WEBKIT_INPUT_PURPOSE_PASSWORD: return GTK_INPUT_PURPOSE_PASSWORD;
  }
  // Reached by a purpose outside the cases above, which is treated as free-form text.
  return GTK_INPUT_PURPOSE_FREE_FORM;
}

// Maps hints flag by flag because the two enums place them on different bits: WebKit's spellcheck
// and lowercase together are 3, GTK's are 9. A flag not in the table is dropped.
GtkInputHints gtk_hints(WebKitInputHints hints) {
  struct Pair {
    WebKitInputHints webkit;
    GtkInputHints gtk;
  };
  static constexpr Pair kPairs[] = {{WEBKIT_INPUT_HINT_SPELLCHECK, GTK_INPUT_HINT_SPELLCHECK},
                                    {WEBKIT_INPUT_HINT_LOWERCASE, GTK_INPUT_HINT_LOWERCASE},
                                    {WEBKIT_INPUT_HINT_UPPERCASE_CHARS, GTK_INPUT_HINT_UPPERCASE_CHARS},
                                    {WEBKIT_INPUT_HINT_UPPERCASE_WORDS, GTK_INPUT_HINT_UPPERCASE_WORDS},
                                    {WEBKIT_INPUT_HINT_UPPERCASE_SENTENCES, GTK_INPUT_HINT_UPPERCASE_SENTENCES},
                                    {WEBKIT_INPUT_HINT_INHIBIT_OSK, GTK_INPUT_HINT_INHIBIT_OSK}};
  unsigned out = 0;
  for (const auto& p : kPairs)
    if ((hints & p.webkit) != 0) out |= p.gtk;
  return static_cast<GtkInputHints>(out);
}

// The input method runs on the top-level window's own GDK window (native from the start), never
// on the view's.
void follow_window(WindowInputMethod* self) {
  // An unrealized widget has no GDK window yet, so the input method gets null until `realize`
  // fires.
  GdkWindow* target = self->window != nullptr && gtk_widget_get_realized(self->window) ? gtk_widget_get_window(self->window) : nullptr;
  gtk_im_context_set_client_window(self->im, target);
}

void on_window_realized(GtkWidget*, gpointer p) { follow_window(self_of(p)); }
void on_window_unrealized(GtkWidget*, gpointer p) {
  // Before GDK destroys the window the input method holds.
  gtk_im_context_set_client_window(self_of(p)->im, nullptr);
}

void on_commit(GtkIMContext*, const char* text, gpointer p) { g_signal_emit_by_name(p, "committed", text); }
void on_preedit_start(GtkIMContext*, gpointer p) { g_signal_emit_by_name(p, "preedit-started"); }
void on_preedit_changed(GtkIMContext*, gpointer p) { g_signal_emit_by_name(p, "preedit-changed"); }
void on_preedit_end(GtkIMContext*, gpointer p) { g_signal_emit_by_name(p, "preedit-finished"); }
// Answers from the stored copy; before anything has been reported that is an empty text with
// cursor 0. The text must be set during this call, and TRUE says that it was.
gboolean on_retrieve_surrounding(GtkIMContext* im, gpointer p) {
  auto* self = self_of(p);
  gtk_im_context_set_surrounding(im, self->surrounding->c_str(), static_cast<gint>(self->surrounding->size()),
                                 static_cast<gint>(self->surrounding_cursor));
  return TRUE;
}
gboolean on_delete_surrounding(GtkIMContext*, gint offset, gint n_chars, gpointer p) {
  // A negative count would wrap in the cast below, -1 becoming 4294967295.
  if (n_chars < 0) return FALSE;
  g_signal_emit_by_name(p, "delete-surrounding", offset, static_cast<guint>(n_chars));
  return TRUE;
}
void on_purpose(GObject* object, GParamSpec*, gpointer) {
  auto* self = self_of(object);
  g_object_set(self->im, "input-purpose", gtk_purpose(webkit_input_method_context_get_input_purpose(&self->parent)), nullptr);
}
void on_hints(GObject* object, GParamSpec*, gpointer) {
  auto* self = self_of(object);
  g_object_set(self->im, "input-hints", gtk_hints(webkit_input_method_context_get_input_hints(&self->parent)), nullptr);
}

void set_enable_preedit(WebKitInputMethodContext* context, gboolean enabled) {
  gtk_im_context_set_use_preedit(self_of(context)->im, enabled);
}

void get_preedit(WebKitInputMethodContext* context, gchar** text, GList** underlines, guint* cursor_offset) {
  PangoAttrList* attrs = nullptr;
  gint cursor = 0;
  gtk_im_context_get_preedit_string(self_of(context)->im, text, underlines != nullptr ? &attrs : nullptr, &cursor);
  if (underlines != nullptr) {
    *underlines = nullptr;
    if (attrs != nullptr) {
      PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
      do {
        // In a do-while, `continue` goes to the condition, so a range without an underline is
        // skipped and the iterator still advances.
        if (pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE) == nullptr) continue;
        gint start = 0, end = 0;
        pango_attr_iterator_range(it, &start, &end);
        // The last range ends at G_MAXINT.
        auto* underline = webkit_input_method_underline_new(static_cast<guint>(std::max(0, start)), static_cast<guint>(std::max(0, end)));
        if (auto* colour = pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE_COLOR)) {
          const PangoColor& c = reinterpret_cast<PangoAttrColor*>(colour)->color;
          // Pango channels are 16-bit, so 65535 becomes 1.0 and 13107 becomes 0.2; alpha is fixed
          // at opaque.
          const GdkRGBA rgba{c.red / 65535.0, c.green / 65535.0, c.blue / 65535.0, 1.0};
          webkit_input_method_underline_set_color(underline, &rgba);
        }
        *underlines = g_list_prepend(*underlines, underline);
      } while (pango_attr_iterator_next(it));
      pango_attr_iterator_destroy(it);
      pango_attr_list_unref(attrs);
    }
  }
  if (cursor_offset != nullptr) *cursor_offset = static_cast<guint>(std::max(0, cursor));
}

gboolean filter_key_event(WebKitInputMethodContext* context, GdkEventKey* event) {
  return gtk_im_context_filter_keypress(self_of(context)->im, event);
}

void notify_focus_in(WebKitInputMethodContext* context) { gtk_im_context_focus_in(self_of(context)->im); }
void notify_focus_out(WebKitInputMethodContext* context) { gtk_im_context_focus_out(self_of(context)->im); }

// WebKit gives the caret area offset by the view's allocation, that is in the coordinates of the
// GDK window the view is placed in: the top-level window's, the input method's client window.
void notify_cursor_area(WebKitInputMethodContext* context, int x, int y, int width, int height) {
  GdkRectangle area{x, y, width, height};
  gtk_im_context_set_cursor_location(self_of(context)->im, &area);
}

// Keeps a copy because the input method asks later, through `on_retrieve_surrounding`. The unnamed
// last argument is not used.
void notify_surrounding(WebKitInputMethodContext* context, const gchar* text, guint length, guint cursor_index, guint) {
  auto* self = self_of(context);
  // A length of -1 stands for a nul-terminated text; GTK takes lengths as gint.
  const std::size_t size = text == nullptr ? 0 : length == G_MAXUINT ? std::strlen(text) : length;
  // Too long for a gint: the previous text and cursor stay as they were.
  if (size > static_cast<std::size_t>(std::numeric_limits<gint>::max())) return;
  self->surrounding->assign(text != nullptr ? text : "", size);
  // A cursor past the end is pulled back: index 9 in a 5-byte text becomes 5.
  self->surrounding_cursor = std::min<guint>(cursor_index, static_cast<guint>(size));
}

void reset(WebKitInputMethodContext* context) { gtk_im_context_reset(self_of(context)->im); }

// GObject may run dispose more than once, so each pointer is cleared after its release and a
// second pass skips both blocks.
void dispose(GObject* object) {
  auto* self = self_of(object);
  if (self->window != nullptr) {
    g_signal_handlers_disconnect_by_data(self->window, self);
    // The weak pointer is an address inside this instance; left registered, the window's end would
    // write into freed memory.
    g_object_remove_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer*>(&self->window));
    self->window = nullptr;
  }
  if (self->im != nullptr) {
    // Disconnected first, so the calls below cannot make these handlers emit on an object being
    // torn down.
    g_signal_handlers_disconnect_by_data(self->im, self);
    gtk_im_context_set_client_window(self->im, nullptr);
    g_clear_object(&self->im);
  }
  G_OBJECT_CLASS(parent_class)->dispose(object);
}

void finalize(GObject* object) {
  delete self_of(object)->surrounding;
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

void class_init(gpointer klass, gpointer) {
  // Saved for `dispose` and `finalize`, which must chain up for the base class to release its own
  // state.
  parent_class = g_type_class_peek_parent(klass);
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = dispose;
  object_class->finalize = finalize;
  auto* im_class = reinterpret_cast<WebKitInputMethodContextClass*>(klass);
  im_class->set_enable_preedit = set_enable_preedit;
  im_class->get_preedit = get_preedit;
  im_class->filter_key_event = filter_key_event;
  im_class->notify_focus_in = notify_focus_in;
  im_class->notify_focus_out = notify_focus_out;
  im_class->notify_cursor_area = notify_cursor_area;
  im_class->notify_surrounding = notify_surrounding;
  im_class->reset = reset;
}

void instance_init(GTypeInstance* instance, gpointer) {
  auto* self = reinterpret_cast<WindowInputMethod*>(instance);
  self->im = gtk_im_multicontext_new();
  self->window = nullptr;
  self->surrounding = new std::string();
  self->surrounding_cursor = 0;
  // These carry `self` as plain data without a reference, which is why `dispose` disconnects them.
  g_signal_connect(self->im, "commit", G_CALLBACK(on_commit), self);
  g_signal_connect(self->im, "preedit-start", G_CALLBACK(on_preedit_start), self);
  g_signal_connect(self->im, "preedit-changed", G_CALLBACK(on_preedit_changed), self);
  g_signal_connect(self->im, "preedit-end", G_CALLBACK(on_preedit_end), self);
  g_signal_connect(self->im, "retrieve-surrounding", G_CALLBACK(on_retrieve_surrounding), self);
  g_signal_connect(self->im, "delete-surrounding", G_CALLBACK(on_delete_surrounding), self);
  g_signal_connect(self, "notify::input-purpose", G_CALLBACK(on_purpose), nullptr);
  g_signal_connect(self, "notify::input-hints", G_CALLBACK(on_hints), nullptr);
}

GType window_input_method_get_type() {
  // A type name may be registered only once per process; the static's initializer runs once, even
  // with threads racing here.
  static const GType type = g_type_register_static_simple(
      WEBKIT_TYPE_INPUT_METHOD_CONTEXT, "ZorvaneWindowInputMethod", sizeof(WindowInputMethodClass), class_init,
      sizeof(WindowInputMethod), instance_init, GTypeFlags(0));
  return type;
}

}  // namespace

// Returns a new context whose reference belongs to the caller. The window is held weakly, so
// either may go first.
WebKitInputMethodContext* make_window_input_method(GtkWidget* window) {
  auto* self = self_of(g_object_new(window_input_method_get_type(), nullptr));
  self->window = window;
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&self->window));
  // GTK realizes the widget before it calls this handler, and calls the unrealize handler before
  // tearing the GDK window down, so both plain connections see a live window.
  g_signal_connect(window, "realize", G_CALLBACK(on_window_realized), self);
  g_signal_connect(window, "unrealize", G_CALLBACK(on_window_unrealized), self);
  // Covers a window already realized, whose `realize` signal has passed.
  follow_window(self);
  return &self->parent;
}

}  // namespace zorvane::desktop::shell
