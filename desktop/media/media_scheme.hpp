// The "zorvane-media" scheme: the panel page's thumbnails and full images of image items.
//
// A request is served only for the panel window, only for GET, and only for a path
// "/thumb_<id>" or "/full_<id>" (percent-encoding allowed) whose id is a valid item id; the id is
// checked before anything is looked up, and no id is ever joined into a path by hand: the store
// opens only its own managed names. Every failure is a 404 with an empty body and no log line.
//
// At most two images are read at once (on the server's own two threads); the others wait in
// arrival order, holding no thread, and each keeps its place until its response is handed over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.hpp"
#include "desktop/media/media_path.hpp"
#include "desktop/shell/shell.hpp"

namespace zorvane::desktop {

// The bytes of the picture: absent when the item has none (or is gone). Blocking.
[[nodiscard]] store::StoreResult<std::optional<std::vector<std::uint8_t>>> read_media_picture(
    store::Store& store, const MediaTarget& target);

// The response of a picture's bytes, with the exact headers of the scheme.
[[nodiscard]] shell::SchemeResponse media_image_response(std::vector<std::uint8_t> png);

// Where the scheme reads the history: the store once the start-up has made it, none until then
// (every request is then a 404). Called on the main thread for each request.
using MediaHistory = std::function<std::shared_ptr<store::Store>()>;

// The media URI scheme "zorvane-media" for the pages' images.
void register_media_scheme(shell::Builder& builder, MediaHistory history);

}  // namespace zorvane::desktop
