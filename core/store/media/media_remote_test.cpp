// The reads of remote media copies and of media items' bytes.
#include "core/store/media/media_remote.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/store/sync_test_support.hpp"
#include "core/store/test_support.hpp"
#include "core/store/media/internal/media_remote.hpp"

namespace zorvane::store {
namespace {

using testing::exec;
using testing::item_id;

class MediaRemoteTest : public testing::StoreTest {};

TEST_F(MediaRemoteTest, RemoteWireAndBlobLookUps) {
  exec(*store_, "INSERT INTO items (id, kind, category, hash, preview, size, char_count, device_id, created_at, last_used_at) "
                "VALUES ('" + item_id(1) + "', 2, 2, randomblob(32), '', 10, 0, 'd', 1, 1)");
  // One item gets two remote copies, 'a' expired and 'b' live, so the lookup limited to live
  // copies has to skip the first row and return 'live'.
  exec(*store_, "INSERT INTO media_remote (remote_id, item_id, wire, expired) VALUES ('a', '" + item_id(1) +
                    "', CAST('old' AS BLOB), 1), ('b', '" + item_id(1) + "', CAST('live' AS BLOB), 0)");
  auto conn = StoreAccess::read(*store_);
  EXPECT_EQ(media_remote_wire(*conn, item_id(1), true).value(), std::optional<std::string>("live"));
  // With both rows expired, the live-only lookup finds nothing, while the one that accepts expired
  // copies falls back to 'old', the row inserted first.
  exec(*store_, "UPDATE media_remote SET expired = 1");
  EXPECT_EQ(media_remote_wire(*conn, item_id(1), true).value(), std::nullopt);
  EXPECT_EQ(media_remote_wire(*conn, item_id(1), false).value(), std::optional<std::string>("old"));
  EXPECT_EQ(item_has_blob(*conn, item_id(1)).value(), false);
  // The two byte checks differ on an unknown id: item_has_blob reports NotFound, item_blob_exists
  // answers plain false. Item 1 exists without a blob_path, so false there is a real answer.
  EXPECT_EQ(item_has_blob(*conn, item_id(9)).error().kind, StoreErrorKind::NotFound);
  EXPECT_EQ(item_blob_exists(*conn, item_id(9)).value(), false);
}

}  // namespace
}  // namespace zorvane::store
