#include "proto/sync_item.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proto/ids.hpp"

namespace zorvane::proto {
namespace {

std::string id_n(int n) {
  std::string id = "01HZZZZZZZZZZZZZZZZZZ00000";
  id[25] = kIdAlphabet[static_cast<std::size_t>(n % 32)];
  id[24] = kIdAlphabet[static_cast<std::size_t>(n / 32 % 32)];
  return id;
}

std::vector<std::uint8_t> envelope_of(std::size_t n, std::uint8_t version = 0) {
  std::vector<std::uint8_t> v(n, 0xAB);
  if (n > 0) v[0] = version;
  return v;
}

SyncItem good_item() {
  SyncItem it;
  it.id = id_n(1);
  it.device_id = id_n(2);
  it.kind = ItemKind::Image;
  it.hash.assign(32, 7);
  it.created_at = 1700000000000;
  it.payload = envelope_of(100);
  it.preview = envelope_of(41);
  return it;
}

std::string outcome(const tl::expected<void, ProtoError>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(IsValidId, Rule) {
  EXPECT_TRUE(is_valid_id("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_TRUE(is_valid_id("7" + std::string(25, 'Z')));
  EXPECT_FALSE(is_valid_id("8" + std::string(25, 'Z')));
  EXPECT_FALSE(is_valid_id("01ARZ3NDEKTSV4RRFFQ69G5FA"));
  EXPECT_FALSE(is_valid_id("01ARZ3NDEKTSV4RRFFQ69G5FAVV"));
  for (char bad : {'a', 'I', 'L', 'O', 'U', '-', '\0'}) {
    std::string id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
    id[5] = bad;
    EXPECT_FALSE(is_valid_id(id)) << bad;
  }
}

TEST(SyncItemValidate, FirstFailureWins) {
  struct Case {
    const char* name;
    std::function<void(SyncItem&)> change;
    const char* message;
  } cases[] = {
      {"good", [](SyncItem&) {}, "ok"},
      {"id", [](SyncItem& i) { i.id = "x"; }, "invalid item id"},
      {"device", [](SyncItem& i) { i.device_id = ""; }, "invalid item device_id"},
      {"kind", [](SyncItem& i) { i.kind = ItemKind::Unknown; }, "invalid item kind"},
      {"hash", [](SyncItem& i) { i.hash.resize(31); }, "invalid length: expected 32, got 31"},
      {"time", [](SyncItem& i) { i.created_at = -1; }, "invalid item created_at"},
      {"preview 2048", [](SyncItem& i) { i.preview = envelope_of(2048); }, "ok"},
      {"preview 2049", [](SyncItem& i) { i.preview = envelope_of(2049); }, "too large: preview"},
      {"item at limit", [](SyncItem& i) { i.payload = envelope_of(1572832 - 41); }, "ok"},
      {"item over", [](SyncItem& i) { i.payload = envelope_of(1572832 - 40); }, "too large: item"},
      {"payload short", [](SyncItem& i) { i.payload = envelope_of(40); },
       "invalid envelope: too short"},
      {"payload version", [](SyncItem& i) { i.payload = envelope_of(41, 1); },
       "unsupported envelope version 1"},
      {"preview short", [](SyncItem& i) { i.preview = envelope_of(40); },
       "invalid envelope: too short"},
      {"blob_id", [](SyncItem& i) { i.blob_id = "nope"; }, "invalid blob_id"},
      {"bad id before many blobs",
       [](SyncItem& i) {
         i.id = "x";
         for (int n = 0; n < 300; ++n) i.blob_ids.push_back(id_n(n));
       },
       "invalid item id"},
  };
  for (const auto& c : cases) {
    SyncItem it = good_item();
    c.change(it);
    EXPECT_EQ(outcome(it.validate_all()), c.message) << c.name;
  }
}

TEST(SyncItemValidate, BlobsAndThumbnail) {
  struct Case {
    const char* name;
    std::function<void(SyncItem&)> change;
    const char* message;
  } cases[] = {
      {"256 blobs",
       [](SyncItem& i) {
         for (int n = 0; n < 256; ++n) i.blob_ids.push_back(id_n(n));
       },
       "ok"},
      {"257 blobs, bad ones not looked at",
       [](SyncItem& i) { i.blob_ids.assign(257, "bad"); }, "too large: blob_ids"},
      {"repeated blob", [](SyncItem& i) { i.blob_ids = {id_n(1), id_n(2), id_n(1)}; },
       "invalid blob_ids"},
      {"bad blob", [](SyncItem& i) { i.blob_ids = {id_n(1), "bad"}; }, "invalid blob_ids"},
      {"thumb 49152", [](SyncItem& i) { i.thumb = envelope_of(49152); }, "ok"},
      {"thumb 49153", [](SyncItem& i) { i.thumb = envelope_of(49153); },
       "too large: thumbnail or item"},
      {"thumb pushes total over",
       [](SyncItem& i) {
         i.payload = envelope_of(1572864 - 32 - 41 - 100);
         i.thumb = envelope_of(101);
       },
       "too large: thumbnail or item"},
      {"thumb 40", [](SyncItem& i) { i.thumb = envelope_of(40); }, "invalid envelope: too short"},
      {"thumb version", [](SyncItem& i) { i.thumb = envelope_of(60, 9); },
       "unsupported envelope version 9"},
  };
  for (const auto& c : cases) {
    SyncItem it = good_item();
    c.change(it);
    EXPECT_EQ(outcome(it.validate_all()), c.message) << c.name;
  }
}

}  // namespace
}  // namespace zorvane::proto
