#include "desktop/media/media_scheme.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/store/history/history_media.hpp"
#include "proto/ids.hpp"

namespace zorvane::desktop {
namespace {

constexpr std::size_t kImagePermits = 2;

// The image server: its two threads are the two permits, and its queue is the arrival order.
struct MediaImageServer {
  boost::asio::thread_pool pool{kImagePermits};
  ~MediaImageServer() { pool.join(); }
};

shell::SchemeResponse not_found() { return shell::SchemeResponse{404, {}, {}}; }

}  // namespace

store::StoreResult<std::optional<std::vector<std::uint8_t>>> read_media_picture(store::Store& store,
                                                                               const MediaTarget& target) {
  if (!proto::is_valid_id(target.id)) return std::optional<std::vector<std::uint8_t>>{};
  if (target.picture == MediaPicture::Full) return store.read_item_blob(target.id);
  // The stored thumbnail, or one made now from the stored image (kept for the next request).
  return store.ensure_thumbnail(target.id);
}

shell::SchemeResponse media_image_response(std::vector<std::uint8_t> png) {
  return shell::SchemeResponse{200,
                               {{"Content-Type", "image/png"},
                                {"Cache-Control", "private, max-age=31536000, immutable"},
                                {"x-content-type-options", "nosniff"}},
                               std::move(png)};
}

namespace {

void route_to_server(const MediaHistory& history, const std::shared_ptr<MediaImageServer>& server,
                     shell::SchemeRequest request, shell::SchemeResponder respond) {
  if (request.window != "panel" || request.method != "GET") return respond(not_found());
  auto target = parse_media_path(request.path);
  if (!target) return respond(not_found());
  auto store = history ? history() : nullptr;
  if (!store || !server) return respond(not_found());
  boost::asio::post(server->pool, [store = std::move(store), target = std::move(*target), respond = std::move(respond)] {
    auto bytes = read_media_picture(*store, target);
    if (!bytes || !*bytes || (*bytes)->empty()) return respond(not_found());
    respond(media_image_response(std::move(**bytes)));
  });
}

}  // namespace

void register_media_scheme(shell::Builder& builder, MediaHistory history) {
  // The application keeps the server until its event loop has ended (it is joined before the
  // shell's backend goes); the scheme's handler holds it weakly.
  auto server = std::make_shared<MediaImageServer>();
  builder.keep(server);
  builder.uri_scheme("zorvane-media", [weak = std::weak_ptr<MediaImageServer>(server), history = std::move(history)](
                                          const shell::AppHandle&, shell::SchemeRequest request,
                                          shell::SchemeResponder respond) {
    route_to_server(history, weak.lock(), std::move(request), std::move(respond));
  });
}

}  // namespace zorvane::desktop
