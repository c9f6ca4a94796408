/*
 * Answers a media request by asking the store for the item's files under the given digest. A store
 * error is passed on, while finding nothing is an empty optional, not an error.
 */
#include "core/peer/media/store_blob_service.hpp"

#include "base/expected_macros.hpp"
#include "core/store/lan/peer_media.hpp"

namespace zorvane::peer {

store::StoreResult<std::optional<ServedMedia>> StoreBlobService::media_for_item(const std::string& item,
                                                                                const Digest& digest) {
  ZV_ASSIGN_OR_RETURN(auto found, store::peer_media_for_item(*store_, item, digest));
  if (!found) return std::optional<ServedMedia>();
  return std::optional<ServedMedia>(ServedMedia{std::move(found->files), found->size});
}

}  // namespace zorvane::peer
