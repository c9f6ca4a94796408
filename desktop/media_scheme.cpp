/*
 * Answers image requests in two stages. The handler first checks window, method, path and
 * application state on the calling thread, and answers 404 straight away when one of them fails. A
 * request that passes becomes a job on a pool of two threads, which reads the picture and calls
 * the responder with its bytes or a 404. Registration hands the pool to the builder, and each
 * request looks it up again through the application.
 */
#include "desktop/media_scheme.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/store/history_media.hpp"
#include "desktop/seams.hpp"
#include "desktop/state.hpp"
#include "proto/ids.hpp"

namespace zorvane::desktop {
namespace {

constexpr std::size_t kImagePermits = 2;
// Far longer than any "<kind>_<id>" path.
constexpr std::size_t kMaxPathBytes = 128;

// The image server: its two threads are the two permits, and its queue is the arrival order.
struct MediaImageServer {
  boost::asio::thread_pool pool{kImagePermits};
  // join() lets queued and running jobs finish, so their responders are still called; the pool's
  // own destructor would stop it first and drop the queued ones.
  ~MediaImageServer() { pool.join(); }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

shell::SchemeResponse not_found() { return shell::SchemeResponse{404, {}, {}}; }

}  // namespace

std::optional<MediaTarget> parse_media_path(std::string_view path) {
  if (path.size() > kMaxPathBytes || !path.starts_with('/')) return std::nullopt;
  auto decoded = percent_decode(path.substr(1));
  if (!decoded) return std::nullopt;
  // The search runs on the decoded text, so "thumb%5F<id>" is split too.
  const auto cut = decoded->find('_');
  if (cut == std::string::npos) return std::nullopt;
  const std::string_view kind = std::string_view(*decoded).substr(0, cut);
  const std::string_view id = std::string_view(*decoded).substr(cut + 1);
  MediaTarget target;
  if (kind == "full") {
    target.picture = MediaPicture::Full;
  } else if (kind == "thumb") {
    target.picture = MediaPicture::Thumb;
  } else {
    return std::nullopt;
  }
  if (!proto::is_valid_id(id)) return std::nullopt;
  target.id = std::string(id);
  return target;
}

store::StoreResult<std::optional<std::vector<std::uint8_t>>> read_media_picture(store::Store& store,
                                                                               const MediaTarget& target) {
  // A target can be built without the parser, and the id becomes part of a file name below. A bad
  // id counts as no picture, not as an error.
  if (!proto::is_valid_id(target.id)) return std::optional<std::vector<std::uint8_t>>{};
  if (target.picture == MediaPicture::Full) return store.read_item_blob(target.id);
  // The stored thumbnail, under its managed name: the id is a checked item id.
  return store::read_blob_file(store.data_dir_path() / "thumbs" / (target.id + ".png"));
}

shell::SchemeResponse media_image_response(std::vector<std::uint8_t> png) {
  // 31536000 seconds are 365 days: a cached picture may be shown that long without a new request,
  // so the bytes under one path must not change.
  return shell::SchemeResponse{200,
                               {{"Content-Type", "image/png"},
                                {"Cache-Control", "private, max-age=31536000, immutable"},
                                {"x-content-type-options", "nosniff"}},
                               std::move(png)};
}

void route_media_request(const shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponder respond) {
  if (request.window != "panel" || request.method != "GET") return respond(not_found());
  auto target = parse_media_path(request.path);
  if (!target) return respond(not_found());
  auto state = app->try_state<AppState>();
  auto server = app->try_state<MediaImageServer>();
  if (!state || !state->core() || !server) return respond(not_found());
  // The job runs apart from this call and may outlast it, so it owns its target and responder and
  // takes the store along.
  boost::asio::post(server->pool, [store = state->core(), target = std::move(*target), respond = std::move(respond)] {
    auto bytes = read_media_picture(*store, target);
    // A failed read, an absent picture and an empty one all get the same answer.
    if (!bytes || !*bytes || (*bytes)->empty()) return respond(not_found());
    respond(media_image_response(std::move(**bytes)));
  });
}

void register_media_scheme(shell::Builder& builder) {
  builder.manage(std::make_shared<MediaImageServer>());
  builder.uri_scheme("zorvane-media", route_media_request);
}

}  // namespace zorvane::desktop
