#pragma once
// What a node serves on blob links: the files of an item's media, looked up by item id and media
// digest. The desktop fills it with the media store; a node without one serves nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/peer/wire/frame.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::peer {

// An item's media as it is served: its files in their recorded order, each with its recorded
// size, and the total of those sizes. An image is one file.
struct ServedMedia {
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;
  std::uint64_t size = 0;
};

class BlobService {
 public:
  virtual ~BlobService() = default;
  // Blocks (runs on the blocking pool). None when nothing can be served: no such item, no media,
  // another digest, or files that changed since they were recorded.
  [[nodiscard]] virtual store::StoreResult<std::optional<ServedMedia>> media_for_item(const std::string& item,
                                                                                      const Digest& digest) = 0;
};

}  // namespace zorvane::peer
