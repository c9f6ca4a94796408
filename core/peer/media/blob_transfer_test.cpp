/*
 * Tests the naming, resuming and checking of partial files, and the error texts, against real
 * files in a temporary folder. The resume test runs each case through opening and then appending,
 * and compares count, digest and file size with a byte vector that mirrors the expected content.
 */
#include "core/peer/media/blob_transfer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/store/lan/peer_media.hpp"
#include "base/hash.hpp"
#include "base/temp_dir_test_support.hpp"
#include "crypto/media.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace fs = std::filesystem;

namespace {

constexpr const char* kItem = "01J00000000000000000000001";

// Hashes in one go, as the reference for digests that were built up piece by piece.
std::array<std::uint8_t, 32> sha_of(std::span<const std::uint8_t> b) { return zorvane::base::sha256({b}); }

TEST(BlobTransfer, PartialPathsStayInTheirFolder) {
  std::array<std::uint8_t, 32> d{};
  d[0] = 0xab;
  d[7] = 0x01;
  d[8] = 0xff;  // beyond the name's 8 bytes
  // Bytes 0 to 7 give ab, six times 00, then 01; the ff in byte 8 must not show up.
  EXPECT_EQ(zp::peer_partial_path("/d", kItem, d), fs::path("/d/peer-partial") / (std::string(kItem) + "-ab00000000000001.part"));
  // Besides climbing and absolute paths, this covers the empty id and one whose only flaw is a
  // slash at its end.
  for (const char* bad : {"../../etc/passwd", "/abs", "", "01J0000000000000000000000/", ".."}) {
    EXPECT_EQ(zp::peer_partial_path("/d", bad, d), std::nullopt) << bad;
  }
}

TEST(BlobTransfer, OpensResumesOrEmptiesPartialFiles) {
  zorvane::base::testing::TempDir dir("partial");
  const struct {
    const char* name;
    std::size_t present;  // bytes written before; SIZE_MAX for no file and no folder
    std::uint64_t size;
    std::uint64_t held;
  } cases[] = {
      {"missing file in a missing folder", SIZE_MAX, 100, 0},
      {"10 of 100 kept", 10, 100, 10},
      {"150 of 100 emptied", 150, 100, 0},
      {"exactly 100 kept", 100, 100, 100},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The running number gives each case its own folder, so the first one really starts without
    // any.
    const fs::path p = dir.path() / std::to_string(n++) / "peer-partial" / "f.part";
    std::vector<std::uint8_t> bytes(c.present == SIZE_MAX ? 0 : c.present, 0x5a);
    if (c.present != SIZE_MAX) {
      fs::create_directories(p.parent_path());
      // The temporary stream closes at the end of this statement, so the bytes are in the file
      // before it is opened again.
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto f = zp::read_peer_blob_file(p, c.size);
    ASSERT_TRUE(f) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->held, c.held) << c.name;
    // Cuts the mirror to what must survive: 150 bytes become 0 and the digest that of no input,
    // while 10 of 100 stay as they are.
    bytes.resize(c.held);
    EXPECT_EQ(f->sha.peek(), sha_of(bytes)) << c.name;
    EXPECT_EQ(fs::file_size(p), c.held) << c.name;
    // Appending goes on at the end and keeps the digest running.
    const std::vector<std::uint8_t> more{1, 2, 3};
    ASSERT_TRUE(zp::append_to_partial(*f, more));
    bytes.insert(bytes.end(), more.begin(), more.end());
    EXPECT_EQ(f->sha.peek(), sha_of(bytes)) << c.name;
    // The size shows that the new bytes went after the kept ones: 10 held become 13, and an
    // emptied file ends at 3.
    EXPECT_EQ(fs::file_size(p), c.held + 3) << c.name;
  }
}

TEST(BlobTransfer, ChecksImagesByContentAndFileSetsByTheirList) {
  const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
  zp::RunningSha256 sha;
  // One running digest serves all three checks below, which works because checking does not finish
  // it.
  sha.update(bytes);
  const auto content = sha_of(bytes);
  zs::MediaDesc image;
  image.kind = zs::MediaKind::Image;
  EXPECT_TRUE(zp::verify_blob_digest(sha, image, content));
  zs::MediaDesc files;
  files.kind = zs::MediaKind::File;
  files.entries = {zs::MediaFileEntry{"a.txt", 3, false, false}};
  EXPECT_FALSE(zp::verify_blob_digest(sha, files, content)) << "a file set's digest is its list hash";
  // Built from the same entries and content digest that the check uses, so only the list hash can
  // match.
  const auto listed = zorvane::crypto::hash_file_entries(zs::to_file_entries(files.entries), content).value();
  EXPECT_TRUE(zp::verify_blob_digest(sha, files, listed));
}

TEST(BlobTransfer, ErrorTexts) {
  using K = zp::PeerDownloadError::Kind;
  EXPECT_EQ(zp::PeerDownloadError::save("No space left on device").message(),
            "could not store the original: No space left on device");
  EXPECT_EQ(zp::PeerDownloadError::of(K::Integrity).message(), "media integrity check failed");
  EXPECT_EQ(zp::PeerDownloadError::of(K::Offline).message(), "no device holding the original is online");
  // The expected text is taken from the store error itself, so its wording can change without
  // breaking this test.
  EXPECT_EQ(zp::PeerDownloadError::from_store(zs::StoreError::invalid_argument("peer sync is paused")).message(),
            zs::StoreError::invalid_argument("peer sync is paused").message());
}

}  // namespace
