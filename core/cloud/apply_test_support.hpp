// Fixture pages for the apply tests: server operations whose items are sealed under a test key, as
// another device of the account would have posted them. Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/item_seal.hpp"
#include "crypto/media.hpp"
#include "crypto/primitives.hpp"
#include "crypto/test_support.hpp"
#include "base/utf8.hpp"
#include "proto/sync_op.hpp"

namespace zorvane::cloud::testing {

// Ids of different purposes come from one numbering: the tests use small numbers for items,
// operation ids start at 500, chunk ids at 700 and devices at 900. Keep new numbers inside their
// range, or two things will share an id.
inline const std::string kThisDevice = crypto::testing::test_id(900);
inline const std::string kOtherDevice = crypto::testing::test_id(901);

// Returns the same keys on each call, so items sealed by one caller open for another.
inline crypto::ItemKeys test_keys() { return crypto::derive_item_keys(crypto::testing::filled_key(7)); }

// A valid op id for a test number.
inline std::string op_id(unsigned n) { return crypto::testing::test_id(500 + n); }

// Builds an operation without an item, which is enough for pins and deletes. The add helpers below
// attach one.
inline proto::ServerOpWire op(std::uint64_t seq, proto::OpType type, const std::string& item_id,
                              const std::string& device = kOtherDevice, std::int64_t ts = 1'700'000'000'000) {
  proto::ServerOpWire o;
  o.seq = seq;
  // The operation id follows from the sequence, so sequence 5 gives test_id(505) and two
  // operations with the same sequence share an id.
  o.op_id = op_id(static_cast<unsigned>(seq));
  o.device_id = device;
  o.ts = ts;
  o.type = type;
  o.item_id = item_id;
  return o;
}

// A text item sealed under `keys`, as its device posted it.
inline proto::SyncItem sealed_text(const crypto::ItemKeys& keys, const std::string& id, const std::string& text,
                                   std::int64_t created_at = 1'700'000'000'000,
                                   const std::string& device = kOtherDevice) {
  proto::ItemPayload payload;
  payload.text = text;
  payload.source_app = "editor";
  payload.char_count = base::utf8_scalar_count(text).value_or(0);
  // A named local because the plain item gets only a pointer and a length; the string must live
  // until sealing is done.
  const std::string preview = "preview";
  const crypto::PlainItem<proto::ItemPayload> plain{
      .id = id,
      .device_id = device,
      .payload = payload,
      .preview = crypto::Bytes(reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()),
      .created_at = created_at,
      .size = text.size(),
  };
  auto sealed = crypto::seal_item_payload(keys, plain);
  // An ASSERT cannot be used in a function that returns a value. The failure is reported here and
  // an empty item returned, so the result is not read when there is none.
  EXPECT_TRUE(sealed.has_value());
  return sealed ? *sealed : proto::SyncItem{};
}

inline proto::ServerOpWire text_add(const crypto::ItemKeys& keys, std::uint64_t seq, const std::string& id,
                                    const std::string& text, std::int64_t created_at = 1'700'000'000'000,
                                    const std::string& device = kOtherDevice) {
  // The creation time goes only into the item; the operation keeps its default timestamp. The
  // device goes into both, so they agree.
  auto o = op(seq, proto::OpType::Add, id, device);
  o.item = sealed_text(keys, id, text, created_at, device);
  return o;
}

// A file set sealed under `keys`: its manifest names the entries; no chunk is uploaded.
inline proto::SyncItem sealed_files(const crypto::ItemKeys& keys, const std::string& id,
                                    std::vector<proto::MediaFileEntry> entries, std::int64_t created_at = 1'700'000'000'000,
                                    std::optional<std::vector<std::uint8_t>> wrong_hash = std::nullopt,
                                    proto::ItemKind hash_kind = proto::ItemKind::File) {
  std::uint64_t len = 0;
  for (const auto& e : entries) len += e.size;
  // The content depends only on the total length. Equal entries therefore give equal bytes and an
  // equal hash, which lets a set sent under two ids be recognised as the same.
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(len), 0x5A);
  const auto plan = crypto::MediaPlan::create(len, 1024).value();
  proto::MediaManifest m;
  m.key = zorvane::WipedBytes(std::vector<std::uint8_t>(32, 0x42));
  m.chunk_size = plan.chunk_size;
  m.len = plan.len;
  m.padded_len = plan.padded_len;
  const crypto::Digest sha = crypto::sha256({crypto::Bytes(plain)});
  m.sha256.assign(sha.begin(), sha.end());
  for (std::uint32_t i = 0; i < plan.chunks; ++i) {
    m.chunks.push_back({crypto::testing::test_id(700 + i), plan.chunk_sealed_len(i)});
  }
  // Moved only after the sizes were summed. The manifest needs the list before the next step,
  // which hashes the entries together with the content digest.
  m.files = std::move(entries);
  const crypto::Digest digest = crypto::hash_file_entries(*m.files, m.sha256).value();
  const std::string preview = proto::digest_to_json(digest);
  // Sealing always uses the correct hash for files, whatever the caller asks for; the variations
  // are applied to the sealed item afterwards.
  const crypto::Digest hash = keys.content_hash(proto::ItemKind::File, digest);
  proto::MediaItemPayload payload;
  payload.item.source_app = "files";
  payload.media = std::move(m);
  // The size given here is the padded length, not the sum of the entries.
  const crypto::PlainItem<proto::MediaItemPayload> item{
      id, kOtherDevice, payload, crypto::Bytes(reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()),
      created_at, plan.padded_len, proto::ItemKind::File};
  auto sealed = crypto::seal_media(keys, item, hash, std::nullopt);
  EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error().message());
  if (!sealed) return {};
  // Replaced after sealing, so the rest of the item stays well formed and the hash is what
  // differs.
  if (wrong_hash) sealed->hash = *wrong_hash;
  if (hash_kind != proto::ItemKind::File) {
    // Hashes the same digest under another kind. This runs last, so it wins if a wrong hash was
    // given too.
    const crypto::Digest other = keys.content_hash(hash_kind, digest);
    sealed->hash.assign(other.begin(), other.end());
  }
  return *sealed;
}

inline proto::ServerOpWire file_add(const crypto::ItemKeys& keys, std::uint64_t seq, const std::string& id,
                                    std::vector<proto::MediaFileEntry> entries) {
  auto o = op(seq, proto::OpType::Add, id);
  o.item = sealed_files(keys, id, std::move(entries));
  return o;
}

}  // namespace zorvane::cloud::testing
