/*
 * Exercises media sealing from the length arithmetic up to whole records. The plan tests pin
 * literal sizes; the chunk, thumbnail and file-list tests then probe single functions, forging
 * blocks under the right key where a check behind decryption has to be reached. The record tests
 * share a fixture that builds a consistent item, seals its chunks and fills in the manifest. From
 * there the path is to seal the record, read the manifest back and feed the chunks to an opener in
 * index order. Failures are compared with the exact error, so the order of the checks in the code
 * under test matters as well.
 */
#include "crypto/media.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "crypto/test_support.hpp"

namespace zorvane::crypto {
namespace {

using testing::filled_key;
using testing::test_id;

// 4 MiB, the upper bound for a chunk size: a plan accepts it and refuses one byte more.
constexpr std::uint32_t k4M = 4194304;

// Flattens success and failure into one string, so a table row can hold "ok" or the full error
// text, prefix included.
std::string outcome(const tl::expected<void, ProtoError>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Deterministic bytes that repeat every 256 positions, because the step 7 is odd and the sum is
// cut to 8 bits. Chunks that start at multiples of 256 therefore hold equal plaintext. Two seeds
// that differ modulo 256 give different bytes at every position.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// The worked sizes: padding, chunk counts and the sealed length of every chunk, checked on real
// sealed chunks that open again.
TEST(MediaPlan, WorkedSizes) {
  // One expected plan. `sealed` has an entry per chunk, each the chunk's padded length plus 41
  // bytes of envelope. For 10,000,000 bytes the padding gives 10,223,616, which is two full chunks
  // of 4,194,304 and a last one of 1,835,008, sealed as 1,835,049.
  struct Row {
    std::uint64_t len;
    std::uint32_t chunk_size;
    std::uint64_t padded;
    std::vector<std::uint64_t> sealed;
  } rows[] = {
      {0, k4M, 0, {41}},
      {3, k4M, 3, {44}},
      {1000, k4M, 1024, {1065}},
      {1000000, k4M, 1015808, {1015849}},
      {4194305, k4M, 4325376, {4194345, 131113}},
      {10000000, k4M, 10223616, {4194345, 4194345, 1835049}},
      {999999, 1000000, 1015808, {1000041, 15849}},
  };
  const Key32 key = filled_key(7);
  const std::string id = test_id(3);
  for (const auto& row : rows) {
    auto plan = MediaPlan::create(row.len, row.chunk_size);
    ASSERT_TRUE(plan) << row.len;
    EXPECT_EQ(plan->padded_len, row.padded) << row.len;
    // Fatal on mismatch, since the loop below indexes `row.sealed` by chunk number.
    ASSERT_EQ(plan->chunks, row.sealed.size()) << row.len;
    const auto plain = pattern(row.len);
    // Counts real bytes only. Padding is added inside the sealing and never takes up room in
    // `plain`.
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < plan->chunks; ++i) {
      const auto real = plan->chunk_real_len(i);
      // A chunk that is all padding has `real` 0, and `offset` then equals the plaintext size: an
      // empty view at the end, which is still valid to form.
      const Bytes part(plain.data() + offset, real);
      auto env = seal_media_chunk(*plan, key, id, ItemKind::Image, i, part);
      ASSERT_TRUE(env) << row.len << " chunk " << i;
      EXPECT_EQ(env->size(), row.sealed[i]) << row.len << " chunk " << i;
      auto back = open_media_chunk(*plan, key, id, ItemKind::Image, i, env->bytes());
      ASSERT_TRUE(back) << back.error().message();
      // The four-iterator form also compares lengths, so padding left on the opened chunk would
      // fail here.
      EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end()));
      offset += real;
    }
  }
  // The single byte past 4 MiB falls into the second chunk, which is still sealed over 131,072
  // bytes.
  EXPECT_EQ(MediaPlan::create(4194305, k4M)->chunk_real_len(1), 1u);
  // Padding alone can add a chunk: 999,999 bytes fit one chunk of 1,000,000, but the padded
  // 1,015,808 need a second, which holds no real byte.
  EXPECT_EQ(MediaPlan::create(999999, 1000000)->chunk_real_len(1), 0u);
}

TEST(MediaPlan, PaddingAndLimits) {
  // The rounding step grows with the length: 9 rounds up to a multiple of 2, 100 to a multiple of
  // 8, 4097 to a multiple of 256. Lengths 1 and 2 stay as they are.
  for (auto [len, padded] : std::initializer_list<std::pair<std::uint64_t, std::uint64_t>>{
           {1, 1}, {2, 2}, {9, 10}, {100, 104}, {4097, 4352}, {1000000, 1015808}}) {
    EXPECT_EQ(padme_len(len), padded) << len;
  }
  EXPECT_EQ(MediaPlan::create(1, 0).error(), ProtoError::invalid("media chunk size"));
  EXPECT_EQ(MediaPlan::create(1, k4M + 1).error(), ProtoError::invalid("media chunk size"));
  EXPECT_TRUE(MediaPlan::create(1, k4M));
  // 1100 pads to 1152, which makes 288 chunks of 4 bytes, above the limit of 256.
  EXPECT_EQ(MediaPlan::create(1100, 4).error(), ProtoError::too_large("media chunks"));
  // Rounding this length up would pass 64 bits, so the plan fails before any chunk count is
  // considered.
  EXPECT_EQ(MediaPlan::create(UINT64_MAX, k4M).error(), ProtoError::too_large("media"));

  // The limit is 64 MiB and lengths near it are padded in steps of 1 MiB. Padded to the full 64
  // MiB, the chunks would leave no room for their envelopes, so the answer is one step lower, 63
  // MiB.
  EXPECT_EQ(max_media_plain_len(67108864, k4M), 66060288u);
  auto at = MediaPlan::create(66060288, k4M).value();
  EXPECT_EQ(at.chunks, 16u);
  // 16 envelopes add 656 bytes to the 63 MiB, which stays below the limit.
  EXPECT_EQ(at.padded_len + 16 * 41, 66060944u);
  // One byte more is padded to 64 MiB, and the 16 envelopes push the total over the limit. This
  // shows that the result above is the maximum, not merely a length that fits.
  auto over = MediaPlan::create(66060289, k4M).value();
  EXPECT_GT(over.padded_len + over.chunks * 41, 67108864u);
  // Even empty media needs one envelope of 41 bytes, so 40 holds nothing, 41 holds the empty
  // plaintext and 44 holds three bytes.
  EXPECT_FALSE(max_media_plain_len(40, k4M));
  EXPECT_FALSE(max_media_plain_len(1000, 0));
  EXPECT_EQ(max_media_plain_len(41, k4M), 0u);
  EXPECT_EQ(max_media_plain_len(44, k4M), 3u);
}

TEST(MediaChunk, Failures) {
  const Key32 key = filled_key(1);
  const std::string id = test_id(1);
  // Two chunks: a full one, and a second with one real byte padded to 131,072. Valid indexes are 0
  // and 1.
  const auto plan = MediaPlan::create(4194305, k4M).value();
  const std::vector<std::uint8_t> one = {42};
  EXPECT_EQ(seal_media_chunk(plan, key, id, ItemKind::Image, 2, one).error(),
            ProtoError::invalid("media chunk index"));
  // The caller has to pass exactly the real bytes of the chunk, here one. A short input is refused
  // rather than padded.
  EXPECT_EQ(seal_media_chunk(plan, key, id, ItemKind::Image, 1, {}).error(),
            ProtoError::invalid("media chunk plaintext length"));
  auto env = seal_media_chunk(plan, key, id, ItemKind::Image, 1, one).value();
  auto sealed = env.to_bytes();
  EXPECT_EQ(open_media_chunk(plan, key, id, ItemKind::Image, 2, sealed).error(),
            ProtoError::invalid("media chunk index"));
  // The sealed length is known from the plan, so a cut envelope is reported by its length and not
  // as a failed decryption.
  auto cut = sealed;
  cut.pop_back();
  EXPECT_EQ(open_media_chunk(plan, key, id, ItemKind::Image, 1, cut).error(),
            ProtoError::invalid("media chunk envelope length"));
  // The same key with another item id or another kind fails, because both are part of the data
  // authenticated with the chunk.
  EXPECT_EQ(open_media_chunk(plan, key, test_id(2), ItemKind::Image, 1, sealed).error(),
            CryptoError::Kind::DecryptionFailed);
  EXPECT_EQ(open_media_chunk(plan, key, id, ItemKind::File, 1, sealed).error(),
            CryptoError::Kind::DecryptionFailed);

  // A padding byte that is not zero, though the chunk opens.
  std::vector<std::uint8_t> block(131072, 0);
  block[0] = 42;
  block[5000] = 1;
  auto forged = seal_envelope(key.span(), media_chunk_aad(id, ItemKind::Image, 1, 2), block).value();
  EXPECT_EQ(open_media_chunk(plan, key, id, ItemKind::Image, 1, forged).error().message(),
            "payload encoding error");
}

TEST(MediaThumbnail, Limits) {
  const Key32 key = filled_key(2);
  const std::string id = test_id(4);
  // The largest thumbnail: a 4-byte length prefix and 45,052 bytes fill 45,056, exactly 11 blocks
  // of 4096, and the envelope brings that to 45,097.
  auto big = seal_media_thumbnail(key, id, ItemKind::Image, pattern(45052));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 45097u);
  EXPECT_EQ(open_media_thumbnail(key, id, ItemKind::Image, big->bytes()).value(), pattern(45052));
  EXPECT_EQ(seal_media_thumbnail(key, id, ItemKind::Image, pattern(45053)).error(),
            ProtoError::too_large("thumbnail"));
  // 10 bytes and the prefix take 14, which is padded to one whole block, so small thumbnails share
  // one sealed size.
  auto small = seal_media_thumbnail(key, id, ItemKind::Image, pattern(10)).value();
  EXPECT_EQ(small.size(), 4096u + 41);
  // The content is no valid envelope, so getting the size error shows that the limit is tested
  // before any decryption.
  EXPECT_EQ(open_media_thumbnail(key, id, ItemKind::Image, std::vector<std::uint8_t>(49153, 0)).error(),
            ProtoError::too_large("thumbnail"));

  const auto aad = item_aad(SealPurpose::Thumbnail, id, ItemKind::Image);
  // Seals any block with the key and associated data the opener expects. Decryption succeeds, and
  // the result depends on the layout of the block alone.
  const auto forge = [&](std::vector<std::uint8_t> block) {
    return open_media_thumbnail(key, id, ItemKind::Image, seal_envelope(key.span(), aad, block).value());
  };
  std::vector<std::uint8_t> block(4096, 0);
  // The prefix is big-endian: its last byte, 10, makes the length 10, so content ends at offset 14
  // and the rest must be zero.
  block[3] = 10;
  EXPECT_TRUE(forge(block));
  auto dirty = block;
  dirty[4000] = 1;
  EXPECT_EQ(forge(dirty).error(), CryptoError::Kind::PayloadEncoding);
  auto long_n = block;
  long_n[2] = 0xB0;  // n = 45,066: above the limit
  EXPECT_EQ(forge(long_n).error(), CryptoError::Kind::PayloadEncoding);
  // The length is still 10, which needs one block. A second block of zeros is refused, so a
  // thumbnail length has just one accepted padded size.
  block.resize(8192);
  EXPECT_EQ(forge(block).error(), CryptoError::Kind::PayloadEncoding);
  // Too short to hold even the 4-byte prefix.
  EXPECT_EQ(forge({0, 0, 0}).error(), CryptoError::Kind::PayloadEncoding);
}

TEST(FileEntries, Checks) {
  using E = MediaFileEntry;
  // An entry is path, size, directory flag, executable flag; `len` is the total the sizes must
  // reach. In the overflow case the sum wraps to 0, which equals `len`, so adding without an
  // overflow check would let it pass. The NUL case gives an explicit length, as the literal would
  // otherwise end at the NUL.
  struct Case {
    const char* name;
    std::vector<E> entries;
    std::uint64_t len;
    const char* message;
  } cases[] = {
      {"good", {{"a", 0, true, false}, {"a/b", 3, false, true}, {"c", 2, false, false}}, 5, "ok"},
      {"missing parent", {{"a/b", 1, false, false}}, 1, "invalid file parent directory"},
      {"file as parent", {{"a", 0, false, false}, {"a/b", 1, false, false}}, 1,
       "invalid file parent directory"},
      {"dot", {{"a", 0, true, false}, {"a/./b", 1, false, false}}, 1, "invalid file path"},
      {"dotdot", {{"..", 0, true, false}}, 0, "invalid file path"},
      {"absolute", {{"/a", 1, false, false}}, 1, "invalid file path"},
      {"drive", {{"C:/a", 1, false, false}}, 1, "invalid file path"},
      {"backslash", {{"a\\b", 1, false, false}}, 1, "invalid file path"},
      {"nul", {{std::string("a\0b", 3), 1, false, false}}, 1, "invalid file path"},
      {"empty", {{"", 1, false, false}}, 1, "invalid file path"},
      {"empty component", {{"a", 0, true, false}, {"a//b", 1, false, false}}, 1, "invalid file path"},
      {"trailing slash", {{"a/", 0, true, false}}, 0, "invalid file path"},
      {"1024 bytes", {{std::string(1024, 'x'), 0, false, false}}, 0, "ok"},
      {"1025 bytes", {{std::string(1025, 'x'), 0, false, false}}, 0, "invalid file path"},
      {"duplicate", {{"a", 1, false, false}, {"a", 1, false, false}}, 2, "invalid duplicate file path"},
      {"dir size", {{"a", 1, true, false}}, 0, "invalid file directory metadata"},
      {"dir exec", {{"a", 0, true, true}}, 0, "invalid file directory metadata"},
      {"short total", {{"a", 2, false, false}, {"b", 2, false, false}}, 5, "invalid file stream length"},
      {"overflow", {{"a", UINT64_MAX, false, false}, {"b", 1, false, false}}, 0,
       "invalid file stream length"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_file_entries(c.entries, c.len)), c.message) << c.name;

  // One entry over the limit. All paths are equal, so the expected message also shows that the
  // count is checked before duplicates.
  std::vector<E> many(1001, E{"x", 0, false, false});
  EXPECT_EQ(outcome(check_file_entries(many, 0)), "too large: file entries");
}

TEST(FileEntries, DigestLayoutIsLittleEndian) {
  const std::vector<MediaFileEntry> entries = {{"d", 0, true, false}, {"d/x", 258, false, true}};
  Digest sha{};
  // Stands for the plaintext hash. The function takes it as given bytes, so it need not match any
  // content.
  sha.fill(0xEE);
  std::vector<std::uint8_t> msg = {'d', 'f', 'i', 'l', 2, 0, 0, 0};
  const auto add = [&](std::initializer_list<std::uint8_t> b) { msg.insert(msg.end(), b); };
  // Path length in 4 bytes, path, directory flag, executable flag, then the size in 8 bytes.
  add({1, 0, 0, 0, 'd', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Size 258 is 0x0102 and appears as 2, 1. A value above 255 is needed here, as a smaller one
  // would leave the byte order of the size less visible.
  add({3, 0, 0, 0, 'd', '/', 'x', 0, 1, 2, 1, 0, 0, 0, 0, 0, 0});
  msg.insert(msg.end(), sha.begin(), sha.end());
  EXPECT_EQ(hash_file_entries(entries, sha).value(), sha256({msg}));
}

// A media item: its plaintext, chunks and the fields a caller fills in before sealing.
struct MediaFixture {
  ItemKeys keys = derive_item_keys(filled_key(5));
  std::string id = test_id(20);
  std::string device = test_id(21);
  ItemKind kind = ItemKind::Image;
  // Must stay declared before `plan`: members are initialised in declaration order, and the plan
  // is computed from the size of `plain`.
  std::vector<std::uint8_t> plain;
  MediaPlan plan;
  Key32 media_key = filled_key(60);
  MediaItemPayload payload;
  std::vector<std::vector<std::uint8_t>> sealed_chunks;
  std::string preview = "image";
  Digest content_hash{};

  // Chunks are sealed here, under the kind passed in. A test that changes `kind` or the manifest
  // afterwards leaves `sealed_chunks` as they were. The default chunk size of 1024 keeps
  // plaintexts small yet split: 3000 bytes pad to 3072, which is three chunks.
  MediaFixture(ItemKind k, std::vector<std::uint8_t> bytes, std::uint32_t chunk_size = 1024)
      : kind(k), plain(std::move(bytes)), plan(MediaPlan::create(plain.size(), chunk_size).value()) {
    MediaManifest m;
    m.key = WipedBytes(std::vector<std::uint8_t>(media_key.data(), media_key.data() + 32));
    m.chunk_size = plan.chunk_size;
    m.len = plan.len;
    m.padded_len = plan.padded_len;
    const Digest sha = sha256({plain});
    m.sha256.assign(sha.begin(), sha.end());
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < plan.chunks; ++i) {
      const auto real = plan.chunk_real_len(i);
      sealed_chunks.push_back(seal_media_chunk(plan, media_key, id, kind, i, Bytes(plain).subspan(offset, real))
                                  .value()
                                  .to_bytes());
      // Ids differ per chunk, since a record with a repeated blob id is refused.
      m.chunks.push_back({test_id(100 + i), plan.chunk_sealed_len(i)});
      offset += real;
    }
    if (kind == ItemKind::Image) {
      m.image = proto::MediaImage{"image/png", 8, 8};
      content_hash.fill(0x11);  // the pixel digest's content hash, opaque here
    }
    payload.media = std::move(m);
  }

  // Sets the three values that have to agree for a file item: the list, the preview holding its
  // digest as JSON, and the content hash keyed from that digest. It needs the manifest's `sha256`,
  // so it runs after construction. The sizes are not checked here, which lets a test build a list
  // with a wrong total.
  void make_file_list(std::vector<MediaFileEntry> entries) {
    payload.media->files = std::move(entries);
    const Digest digest = hash_file_entries(*payload.media->files, payload.media->sha256).value();
    preview = proto::digest_to_json(digest);
    content_hash = keys.content_hash(ItemKind::File, digest);
  }

  // Takes the size separately so that a test can record a wrong one.
  PlainItem<MediaItemPayload> item(std::uint64_t size) const {
    return PlainItem<MediaItemPayload>{id, device, payload, label_bytes(preview), 1, size, kind};
  }
  // The record's size is the padded length, not the real one.
  PlainItem<MediaItemPayload> item() const { return item(plan.padded_len); }
};

TEST(MediaSeal, ImageRoundTripWithThumbnail) {
  MediaFixture f(ItemKind::Image, pattern(3000));
  f.payload.media->thumb = proto::MediaImage{"image/png", 2, 2};
  f.payload.media->thumb_sha256 = std::vector<std::uint8_t>(32, 9);  // replaced by the sealing
  const auto thumb = pattern(500, 3);
  auto sealed = seal_media(f.keys, f.item(), f.content_hash, Bytes(thumb));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->size, 3072u);
  ASSERT_EQ(sealed->blob_ids.size(), 3u);
  EXPECT_EQ(sealed->blob_ids[0], test_id(100));
  ASSERT_TRUE(sealed->thumb);

  auto opened = open_media_manifest(f.keys, *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->preview, "image");
  EXPECT_EQ(opened->thumbnail, thumb);
  EXPECT_EQ(opened->media_key, f.media_key);
  EXPECT_EQ(opened->plan, f.plan);
  // The manifest holds the hash of the sealed thumbnail, so the expected value is taken over the
  // record's bytes and not over `thumb`.
  const Digest thumb_sha = sha256({*sealed->thumb});
  EXPECT_EQ(opened->manifest.thumb_sha256, std::vector<std::uint8_t>(thumb_sha.begin(), thumb_sha.end()));

  MediaOpener opener(*opened);
  std::vector<std::uint8_t> joined;
  for (const auto& c : f.sealed_chunks) {
    auto part = opener.open_chunk(c);
    ASSERT_TRUE(part) << part.error().message();
    joined.insert(joined.end(), part->begin(), part->end());
  }
  // Finishing is allowed only on an rvalue, which marks the opener as used up.
  EXPECT_TRUE(std::move(opener).finish());
  EXPECT_EQ(joined, f.plain);
}

TEST(MediaSeal, OpenerOrderAndCompleteness) {
  // The chunks also have equal plaintext, as the pattern repeats every 256 bytes. Neither the
  // length check nor the plaintext hash could tell them apart; the index in the authenticated data
  // does.
  MediaFixture f(ItemKind::Image, pattern(4096));  // four chunks of the same length
  auto opened = open_media_manifest(f.keys, seal_media(f.keys, f.item(), f.content_hash, std::nullopt).value());
  ASSERT_TRUE(opened) << opened.error().message();
  {
    MediaOpener opener(*opened);
    EXPECT_EQ(opener.open_chunk(f.sealed_chunks[1]).error(), CryptoError::Kind::DecryptionFailed);
    ASSERT_TRUE(opener.open_chunk(f.sealed_chunks[0]));  // the failure did not advance
    ASSERT_TRUE(opener.open_chunk(f.sealed_chunks[1]));
    ASSERT_TRUE(opener.open_chunk(f.sealed_chunks[2]));
    // Three of four chunks were opened, and the missing one is reported before any hash is
    // compared.
    EXPECT_EQ(std::move(opener).finish().error(), ProtoError::invalid("incomplete media download"));
  }
  {
    // Has to come before the opener is built, because the opener keeps its own copy of the
    // expected hash. Every chunk still opens, and the difference shows only at the end.
    opened->manifest.sha256[0] ^= 1;
    MediaOpener opener(*opened);
    for (const auto& c : f.sealed_chunks) ASSERT_TRUE(opener.open_chunk(c));
    EXPECT_EQ(std::move(opener).finish().error(), CryptoError::Kind::ContentHashMismatch);
  }
}

TEST(MediaSeal, EmptyMedia) {
  MediaFixture f(ItemKind::Image, {}, k4M);
  // Empty media still has one chunk, a bare envelope, so a download always has something to
  // authenticate.
  ASSERT_EQ(f.sealed_chunks.size(), 1u);
  EXPECT_EQ(f.sealed_chunks[0].size(), 41u);
  auto opened = open_media_manifest(f.keys, seal_media(f.keys, f.item(), f.content_hash, std::nullopt).value());
  ASSERT_TRUE(opened) << opened.error().message();
  MediaOpener opener(*opened);
  auto part = opener.open_chunk(f.sealed_chunks[0]);
  ASSERT_TRUE(part);
  EXPECT_TRUE(part->empty());
  EXPECT_TRUE(std::move(opener).finish());
}

TEST(MediaSeal, FileItemRoundTripAndDigestChecks) {
  MediaFixture f(ItemKind::File, pattern(1000));
  // The directory comes before its child, and 600 plus 400 gives the 1000 bytes of plaintext.
  f.make_file_list({{"d", 0, true, false}, {"d/a", 600, false, false}, {"b", 400, false, true}});
  auto sealed = seal_media(f.keys, f.item(), f.content_hash, std::nullopt);
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto opened = open_media_manifest(f.keys, *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->manifest.files->size(), 3u);

  SyncItem wrong_hash = *sealed;
  // The digest from the preview is hashed again under the item keys and compared with the record,
  // so one flipped bit is a hash mismatch and not a failed decryption.
  wrong_hash.hash[0] ^= 1;
  EXPECT_EQ(open_media_manifest(f.keys, wrong_hash).error(), CryptoError::Kind::ContentHashMismatch);

  MediaFixture g(ItemKind::File, pattern(1000));
  g.make_file_list({{"a", 1000, false, false}});
  Digest other{};
  // A well-formed digest that does not belong to the file list: the preview parses, but the
  // comparison fails.
  g.preview = proto::digest_to_json(other);
  EXPECT_EQ(seal_media(g.keys, g.item(), g.content_hash, std::nullopt).error(),
            CryptoError::Kind::ContentHashMismatch);
  // Valid JSON but no digest, hence an encoding error instead of a mismatch.
  g.preview = "[1,2]";
  EXPECT_EQ(seal_media(g.keys, g.item(), g.content_hash, std::nullopt).error(),
            CryptoError::Kind::PayloadEncoding);

  MediaFixture h(ItemKind::File, pattern(1000));
  // Digest, preview and content hash all agree with this list; only its total is one byte short of
  // the plaintext.
  h.make_file_list({{"a", 999, false, false}});
  EXPECT_EQ(seal_media(h.keys, h.item(), h.content_hash, std::nullopt).error(),
            CryptoError(ProtoError::invalid("file stream length")));
  const auto thumb = pattern(10);
  // Rebuilds a list with the right total, so the thumbnail is the only fault left. Its description
  // and its bytes are both present, and it is refused because the item is a file set.
  h.make_file_list({{"a", 1000, false, false}});
  h.payload.media->thumb = proto::MediaImage{"image/png", 1, 1};
  EXPECT_EQ(seal_media(h.keys, h.item(), h.content_hash, Bytes(thumb)).error(),
            CryptoError::Kind::PayloadEncoding);
}

TEST(MediaSeal, RecordChecks) {
  const auto thumb = pattern(10);
  // Each row makes one change to a valid image item, and `with_thumb` decides whether thumbnail
  // bytes are passed. Most faults end as an encoding error. The bad chunk size and the repeated
  // blob id keep the more specific error of the check that found them.
  struct Case {
    const char* name;
    std::function<void(MediaFixture&)> change;
    bool with_thumb;
    CryptoError expected;
  } cases[] = {
      {"text kind", [](MediaFixture& f) { f.kind = ItemKind::Text; }, false,
       CryptoError::Kind::UnsupportedItemKind},
      {"no media", [](MediaFixture& f) { f.payload.media.reset(); }, false,
       CryptoError::Kind::PayloadEncoding},
      {"text", [](MediaFixture& f) { f.payload.item.text = "x"; }, false,
       CryptoError::Kind::PayloadEncoding},
      {"char count", [](MediaFixture& f) { f.payload.item.char_count = 1; }, false,
       CryptoError::Kind::PayloadEncoding},
      {"no image", [](MediaFixture& f) { f.payload.media->image.reset(); }, false,
       CryptoError::Kind::PayloadEncoding},
      {"thumb without one", [](MediaFixture& f) { f.payload.media->thumb = proto::MediaImage{}; },
       false, CryptoError::Kind::PayloadEncoding},
      {"one without thumb", [](MediaFixture&) {}, true, CryptoError::Kind::PayloadEncoding},
      {"version", [](MediaFixture& f) { f.payload.media->v = 2; }, false,
       CryptoError::Kind::PayloadEncoding},
      {"short key", [](MediaFixture& f) { f.payload.media->key.bytes.pop_back(); }, false,
       CryptoError::Kind::PayloadEncoding},
      {"padded len", [](MediaFixture& f) { f.payload.media->padded_len = 3000; }, false,
       CryptoError::Kind::PayloadEncoding},
      {"ct len", [](MediaFixture& f) { f.payload.media->chunks[1].ct_len += 1; }, false,
       CryptoError::Kind::PayloadEncoding},
      {"chunk count", [](MediaFixture& f) { f.payload.media->chunks.pop_back(); }, false,
       CryptoError::Kind::PayloadEncoding},
      {"chunk id", [](MediaFixture& f) { f.payload.media->chunks[0].id = "bad"; }, false,
       CryptoError::Kind::PayloadEncoding},
      {"chunk size", [](MediaFixture& f) { f.payload.media->chunk_size = 0; }, false,
       ProtoError::invalid("media chunk size")},
      {"duplicate chunk ids",
       [](MediaFixture& f) { f.payload.media->chunks[1].id = f.payload.media->chunks[0].id; }, false,
       ProtoError::invalid("blob_ids")},
  };
  for (const auto& c : cases) {
    // A new fixture per row, so changes do not add up.
    MediaFixture f(ItemKind::Image, pattern(3000));
    c.change(f);
    auto r = seal_media(f.keys, f.item(), f.content_hash,
                        c.with_thumb ? std::optional<Bytes>(thumb) : std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().message();
  }
  MediaFixture f(ItemKind::Image, pattern(1000));
  EXPECT_EQ(seal_media(f.keys, f.item(1000), f.content_hash, std::nullopt).error(),
            CryptoError::Kind::PayloadEncoding);  // the size must be the padded length, 1024
}

TEST(MediaSeal, ReceivedRecordTampering) {
  MediaFixture f(ItemKind::Image, pattern(3000));
  f.payload.media->thumb = proto::MediaImage{"image/png", 2, 2};
  const auto thumb = pattern(100);
  // Each case below alters one field of a copy, so its error has a single cause.
  const SyncItem good = seal_media(f.keys, f.item(), f.content_hash, Bytes(thumb)).value();

  SyncItem swapped = good;  // another valid thumbnail of the same item
  // Sealed with the same key, id and kind, so it would open by itself. Its hash differs from the
  // one in the sealed payload, and that is reported as a failed decryption.
  swapped.thumb = seal_media_thumbnail(f.keys.item_key, f.id, ItemKind::Image, pattern(100, 9)).value().to_bytes();
  EXPECT_EQ(open_media_manifest(f.keys, swapped).error(), CryptoError::Kind::DecryptionFailed);

  SyncItem no_thumb = good;
  // The payload still describes a thumbnail, so dropping it from the record is noticed.
  no_thumb.thumb.reset();
  EXPECT_EQ(open_media_manifest(f.keys, no_thumb).error(), CryptoError::Kind::PayloadEncoding);

  SyncItem resized = good;
  // 3000 is the real length, but the record has to carry the padded 3072.
  resized.size = 3000;
  EXPECT_EQ(open_media_manifest(f.keys, resized).error(), CryptoError::Kind::PayloadEncoding);

  SyncItem reordered = good;
  // Both ids are valid and present; the manifest fixes their order too.
  std::swap(reordered.blob_ids[0], reordered.blob_ids[1]);
  EXPECT_EQ(open_media_manifest(f.keys, reordered).error(), CryptoError::Kind::PayloadEncoding);

  SyncItem bad_id = good;
  // A malformed id is named as such, instead of surfacing as a failed decryption.
  bad_id.id = "nope";
  EXPECT_EQ(open_media_manifest(f.keys, bad_id).error(), CryptoError(ProtoError::invalid("item id")));

  SyncItem as_file = good;
  // The kind is authenticated with the sealed fields, so relabelling an image as a file set fails
  // at decryption, before any rule for file lists applies.
  as_file.kind = ItemKind::File;
  EXPECT_EQ(open_media_manifest(f.keys, as_file).error(), CryptoError::Kind::DecryptionFailed);
}

}  // namespace
}  // namespace zorvane::crypto
