/*
 * Opens the sealed items of pulled operations before the store applies them, and gives the store a
 * sink that fills the automatic-download queue. An item that does not open is no error here: its
 * operation is passed on with the opened fields empty.
 */
#include "core/cloud/apply.hpp"

#include "core/cloud/remote_media.hpp"
#include "crypto/item_seal.hpp"
#include "proto/op_wire.hpp"

namespace zorvane::cloud {

store::OpenedCloudOp open_cloud_op(const crypto::ItemKeys& keys, std::string_view device_id, proto::ServerOpWire op) {
  store::OpenedCloudOp opened{.op = std::move(op)};
  // op has been moved from, so everything below reads it from its new place.
  const proto::ServerOpWire& o = opened.op;
  if (o.type != proto::OpType::Add || !o.item || o.device_id == device_id || !proto::validate_server_op(o)) {
    return opened;
  }
  const proto::SyncItem& item = *o.item;
  if (item.kind == proto::ItemKind::Text) {
    if (auto text = crypto::open_item_payload(keys, item)) opened.text = std::move(text->payload);
  } else if (item.kind == proto::ItemKind::Image && !item.blob_ids.empty()) {
    opened.image = open_remote_image(keys, item);
  } else if (item.kind == proto::ItemKind::File && !item.blob_ids.empty()) {
    opened.file_set = open_remote_file_set(keys, item);
  }
  return opened;
}

store::DownloadCandidateSink download_sink(AutoDownloadQueue& queue) {
  // Holds pointers into the queue, which must therefore outlive the sink.
  return store::DownloadCandidateSink{
      .mutex = &queue.mutex, .take = [&queue](std::vector<store::AutoDownloadCandidate> candidates) {
        queue.mutex.assert_held();  // the store holds it across the commit
        for (auto& c : candidates) queue.pending.push_back(std::move(c));
        queue.wake->notify();
      }};
}

}  // namespace zorvane::cloud
