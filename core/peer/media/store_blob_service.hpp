#pragma once
// What a node serves on blob links when it runs beside a history: the media files the store finds
// for an item and digest (only managed blobs, or the item's recorded files of the described sizes).

#include <memory>

#include "core/peer/blob_link_service.hpp"
#include "core/store/store.hpp"

namespace zorvane::peer {

class StoreBlobService final : public BlobService {
 public:
  explicit StoreBlobService(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  [[nodiscard]] store::StoreResult<std::optional<ServedMedia>> media_for_item(const std::string& item,
                                                                              const Digest& digest) override;

 private:
  const std::shared_ptr<store::Store> store_;
};

}  // namespace zorvane::peer
