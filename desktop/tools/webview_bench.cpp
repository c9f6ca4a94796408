// The page bridge in a real WebKitGTK window (bench/webview_page.sh runs it on a private X server
// and session bus): the median and 95th percentile of a get_locale round trip from the page, and
// 50 thumbnails served through the media scheme beside reading the same files directly.
// Targets: get_locale median under 2 ms; the thumbnails within 1.5x of the direct reads.
//
//   zorvane-webview-bench DATA_DIR
#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/e2e/webview_fixture.hpp"
#include "desktop/media/media_scheme.hpp"

namespace {

namespace zd = zorvane::desktop;
namespace zj = zorvane::json;

constexpr int kThumbnails = 50;
constexpr int kGiveUpMs = 120000;

// A 256x256 gradient, about the size of a real thumbnail.
std::vector<std::uint8_t> thumbnail_png() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 256, 256);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 256, 256);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.9, 0.2, 0.2);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.2, 0.3, 0.9);
  cairo_set_source(cr, g);
  cairo_paint(cr);
  cairo_pattern_destroy(g);
  cairo_destroy(cr);
  std::vector<std::uint8_t> out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(closure);
        v->insert(v->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

struct Bench {
  zd::shell::AppHandle app;
  std::shared_ptr<zorvane::store::Store> store;
  std::vector<std::string> ids;
  zj::Value report;
  int elapsed_ms = 0;
  int code = 1;
};

double number(const zj::Value& v, std::string_view key) {
  const zj::Value* p = v.find(key);
  return p ? p->as_f64().value_or(-1) : -1;
}

gboolean tick(gpointer data) {
  auto* b = static_cast<Bench*>(data);
  b->elapsed_ms += 100;
  zd::testing::read_page_report(*b->app, "panel", [b](zj::Value v) { b->report = std::move(v); });
  const zj::Value* done = b->report.find("done");
  if (done == nullptr) {
    if (b->elapsed_ms < kGiveUpMs) return G_SOURCE_CONTINUE;
    std::fputs("webview_bench: the page did not finish in time\n", stderr);
    b->app->exit(1);
    return G_SOURCE_REMOVE;
  }
  // The same files read directly, as the image server reads them.
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (const auto& id : b->ids) {
    auto r = zd::read_media_picture(*b->store, zd::MediaTarget{zd::MediaPicture::Thumb, id});
    if (r && *r) bytes += (*r)->size();
  }
  const double direct_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double served_ms = number(b->report, "thumbnailsMs");
  std::printf("get_locale round trip: median %.3f ms, p95 %.3f ms (%g calls, in batches of 10)\n", number(b->report, "localeMedianMs"),
              number(b->report, "localeP95Ms"), number(b->report, "roundTrips"));
  std::printf("%d thumbnails (%zu bytes): served %.2f ms (%g loaded), read directly %.2f ms, ratio %.2f\n",
              kThumbnails, bytes, served_ms, number(b->report, "thumbnailsLoaded"), direct_ms,
              direct_ms > 0 ? served_ms / direct_ms : 0.0);
  b->code = 0;
  b->app->exit(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: zorvane-webview-bench DATA_DIR\n", stderr);
    return 2;
  }
  Bench b;
  std::string list;
  for (int i = 0; i < kThumbnails; ++i) {
    char id[27];
    std::snprintf(id, sizeof id, "01J%023d", i);
    b.ids.emplace_back(id);
    list += (i ? "," : "") + b.ids.back();
  }
  b.store = zd::testing::open_image_fixture(argv[1], b.ids, thumbnail_png());
  if (!b.store) return 1;
  auto built = zd::testing::build_page_app(
      b.store, {zd::shell::WindowConfig{"panel", "webview-bench.html?ids=" + list, "Zorvane", 440, 560, 0, 0}},
      [&b](const zd::shell::AppHandle&) { g_timeout_add(100, tick, &b); });
  if (!built) return 1;
  b.app = built->app;
  const int code = zd::testing::run_page_app(b.app, built->services);
  return code != 0 ? code : b.code;
}
