/*
 * Checks chunk boundaries of the hasher and file boundaries of the range reader with inputs small
 * enough to follow by hand. The files on disk and the sizes listed for them are set separately, so
 * a listing can disagree with the disk.
 */
#include "core/store/file_sets.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/store/test_support.hpp"

namespace zorvane::store {
namespace {

util::Bytes bytes(std::string_view s) { return util::text_bytes(s); }

TEST(ChunkedHasher, DigestsTheStreamAndEachChunk) {
  {
    ChunkedHasher h(4);
    h.update(bytes("ab"));
    h.update(bytes("cd"));  // exactly one chunk
    // The stream filled one chunk and left nothing over, so the second digest is the padding for
    // empty input.
    auto [whole, chunks] = std::move(h).finish(2);
    EXPECT_EQ(whole, util::sha256({bytes("abcd")}));
    EXPECT_EQ(chunks, (std::vector<util::Digest>{util::sha256({bytes("abcd")}), util::sha256({})}));
  }
  {
    ChunkedHasher h(4);
    h.update(bytes("abcdef"));
    auto [whole, chunks] = std::move(h).finish(0);
    EXPECT_TRUE(chunks.empty());
  }
  {
    ChunkedHasher h(4);
    h.update(bytes("abcdef"));
    // One update crosses the boundary: four bytes close the first chunk and finish() closes the
    // remaining two.
    auto [whole, chunks] = std::move(h).finish(2);
    EXPECT_EQ(chunks, (std::vector<util::Digest>{util::sha256({bytes("abcd")}), util::sha256({bytes("ef")})}));
  }
}

TEST(ReadFileRange, ReadsAcrossFilesAndRefusesRangesBeyondTheSet) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "a") << "abc";
  std::ofstream(dir.path() / "b") << "defgh";
  FileSetReader reader{{{dir.path() / "a", 3}, {dir.path() / "b", 5}}, {}, SIZE_MAX};
  // Takes the last byte of "a" and the first three of "b".
  const auto got = read_file_range(reader, 2, 4);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->begin(), got->end()), "cdef");
  // Offset 6 is position 3 in "b", which the previous call left open.
  EXPECT_EQ(read_file_range(reader, 6, 2).value(), (std::vector<std::uint8_t>{'g', 'h'}));
  struct Case {
    const char* name;
    std::uint64_t offset, length;
  };
  // The set holds 8 bytes, so offset 7 leaves one byte and offset 9 lies outside even for length
  // 0.
  for (const Case c : {Case{"past the end", 7, 2}, Case{"offset past the end", 9, 0},
                       Case{"above the frame limit", 0, kMaxFileRangeBytes + 1}, Case{"huge", 0, UINT64_MAX}}) {
    EXPECT_EQ(read_file_range(reader, c.offset, c.length).error(), std::errc::invalid_argument) << c.name;
  }
  // A file shorter than listed.
  FileSetReader short_reader{{{dir.path() / "a", 10}}, {}, SIZE_MAX};
  // The range fits the listed 10 bytes, so the failure comes from reading: the file ends after 3.
  EXPECT_FALSE(read_file_range(short_reader, 0, 10).has_value());
}

}  // namespace
}  // namespace zorvane::store
