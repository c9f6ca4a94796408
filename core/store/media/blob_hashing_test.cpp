/*
 * Checks the worker and chunk arithmetic, then hashes real PNG files in a temporary folder and
 * compares the result with digests computed directly from the same bytes.
 */
#include "core/store/media/blob_hashing.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/media/image.hpp"
#include "core/store/test_support.hpp"

namespace zs = zorvane::store;
namespace fs = std::filesystem;

namespace {

std::string blob(int n) { return "blobs/01J0000000000000000000000" + std::string(1, static_cast<char>('A' + n)) + ".png"; }

void put(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(BlobHashing, WorkersAndChunks) {
  const struct {
    // With 7 processors there are 3 workers, and 10 jobs round up to chunks of 4. Zero jobs still
    // give a chunk of 1, because hash_blobs_parallel refuses 0.
    std::optional<std::size_t> cpus;
    std::size_t jobs;
    std::size_t workers;
    std::size_t chunk;
  } cases[] = {
      {std::nullopt, 10, 1, 10}, {1, 10, 1, 10}, {2, 10, 1, 10}, {7, 10, 3, 4},
      {8, 3, 4, 1},              {32, 64, 4, 16}, {8, 0, 4, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zs::blob_hash_workers(c.cpus), c.workers) << c.jobs;
    EXPECT_EQ(zs::blob_hash_chunk_size(c.jobs, c.workers), c.chunk) << c.jobs;
  }
}

TEST(BlobHashing, DigestsReadableImagesInBatchOrder) {
  zs::testing::TempDir dir;
  std::vector<zs::BlobHashJob> jobs;
  std::vector<zs::BlobDigest> expected;
  for (int i = 0; i < 5; ++i) {
    // Sixteen bytes make 2 x 2 pixels of four bytes; the fill runs from 0 to 160 in steps of 40,
    // so each image has its own content.
    const std::vector<std::uint8_t> rgba(4 * 4, static_cast<std::uint8_t>(i * 40));
    const auto png = zorvane::media::encode_png(rgba, 2, 2, std::nullopt, 1).value();
    put(dir.path() / blob(i), png);
    jobs.push_back({100 + i, blob(i)});
    expected.push_back({blob(i), 100 + i, zorvane::media::png_pixel_digest(png)->digest});
  }
  put(dir.path() / blob(6), {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
  put(dir.path().parent_path() / "outside.png", {});
  // Missing, undecodable, absolute and climbing paths between the good ones leave no trace.
  jobs.insert(jobs.begin() + 1, {1, blob(5)});
  jobs.insert(jobs.begin() + 3, {2, blob(6)});
  // Names a good image by its absolute path, so it is the form of the path that drops this job and
  // not the file.
  jobs.insert(jobs.begin() + 4, {3, (dir.path() / blob(0)).string()});
  jobs.push_back({4, "blobs/../../outside.png"});
  // The nine jobs run on 9, 5, 3 and 1 threads in turn, so the bad jobs fall at different places
  // within the chunks.
  for (const std::size_t chunk : {1, 2, 3, 64}) {
    auto got = zs::hash_blobs_parallel(jobs, chunk, dir.path());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected) << "chunk size " << chunk;
  }
  EXPECT_TRUE(zs::hash_blobs_parallel({}, 1, dir.path())->empty());
  EXPECT_EQ(zs::hash_blobs_parallel(jobs, 0, dir.path()).error(), "chunk size must be non-zero");
}

}  // namespace
