// Packing a file set and reading it back chunk by chunk: travel names, the digests of the chunks,
// the sealed record, and the refusals when the files change between the two.
#include "core/cloud/file_pack.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/cloud/apply_test_support.hpp"
#include "base/ids.hpp"
#include "base/temp_dir_test_support.hpp"
#include "crypto/media.hpp"

namespace zorvane::cloud {
namespace {

namespace fs = std::filesystem;
using R = sync::FileSyncRejection;

// The first holder of a name keeps it as written, and a later clash takes the lowest free number
// from 2 up. In the third case A.TXT clashes with a.txt, then "A (2).TXT" lower-cases to the taken
// "a (2).txt", so it ends as "A (3).TXT". A leading dot starts no extension, so the number goes
// after the whole of .env.
TEST(UniqueTopNames, NamesClashingWithoutRegardToCaseGetNumbers) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"Report.PDF", "report.pdf", "REPORT.pdf"}, {"Report.PDF", "report (2).pdf", "REPORT (3).pdf"}},
      {{"build", "build"}, {"build", "build (2)"}},
      {{"a (2).txt", "a.txt", "A.TXT"}, {"a (2).txt", "a.txt", "A (3).TXT"}},
      {{".env", ".env"}, {".env", ".env (2)"}},
      // Letter case beyond ASCII: full Unicode lower-casing.
      {{"Ärger.txt", "ärger.txt"}, {"Ärger.txt", "ärger (2).txt"}},
      {{"ОТЧЁТ", "отчёт"}, {"ОТЧЁТ", "отчёт (2)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_top_names(c.in), c.out) << c.in[0];
}

class FilePackTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is closed at the end of its statement and the bytes are in
  // the file before the path is returned. An existing file is overwritten.
  fs::path write(const std::string& rel, const std::string& bytes) {
    const fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The small default chunk lets files of a few KiB span several chunks. The empty watch has no
  // progress callback, which counts as still listening, so it never stops a walk.
  tl::expected<PackedFileSet, R> pack(const std::vector<fs::path>& paths, std::uint32_t chunk = 1024) {
    store::Settings settings = settings_;
    // max_mb_ replaces the limit in the copy, so a limit set in settings_ itself has no effect
    // here.
    settings.sync_files_max_mb = max_mb_;
    return build_file_media(FileSetItem{base::new_random_ulid(), base::new_random_ulid(), 5, std::nullopt, std::nullopt}, paths,
                            settings, keys_, PlanLimits{chunk, 67'108'864}, {});
  }
  crypto::OpenedMedia open(const PackedFileSet& p) {
    auto opened = crypto::open_media_manifest(keys_, p.wire);
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }
  // Every chunk read in order; the bytes, or the first refusal.
  tl::expected<std::string, R> read_all(const std::vector<fs::path>& paths, const PackedFileSet& p) {
    const auto m = open(p);
    // The walk takes the paths on disk, not the travel names: each entry without a slash uses up
    // the next path. They must therefore come in the order in which they were packed.
    FileWalk walk(paths, *m.manifest.files);
    std::array<std::uint8_t, 32> whole{};
    std::copy(m.manifest.sha256.begin(), m.manifest.sha256.end(), whole.begin());
    std::string out;
    for (std::uint32_t i = 0; i < m.plan.chunks; ++i) {
      // The whole digest goes with the last chunk alone. It makes read_chunk demand the end of the
      // entries and finish the running digest, so an earlier chunk given it would be refused while
      // content is left.
      const auto last = i + 1 == m.plan.chunks ? std::optional(whole) : std::nullopt;
      ZV_ASSIGN_OR_RETURN(auto got, walk.read_chunk(m.plan.chunk_real_len(i), p.checks[i], last, {}));
      out.append(got.begin(), got.end());
    }
    return out;
  }

  base::testing::TempDir dir_{"file-pack"};
  crypto::ItemKeys keys_ = testing::test_keys();
  std::uint32_t max_mb_ = 25;
  store::Settings settings_;
};

// Both folders are called tool, so the second travels as "tool (2)" while its bytes still come
// from two/tool. The content is 18 + 3000 + 0 + 1 = 3019 bytes: chunk 0 holds run.sh and 1006
// bytes of readme, chunk 1 the next 1024, and chunk 2 the last 970 with the single byte of x.txt.
// This covers chunks that join files and a file kept open across chunks.
TEST_F(FilePackTest, NestedFoldersWithAnExecutableTravelAndReadBack) {
  write("one/tool/bin/run.sh", "#!/bin/sh\necho hi\n");
  write("one/tool/readme", std::string(3000, 'r'));
  write("one/tool/empty/.keep", "");
  write("two/tool/x.txt", "x");
  // Packing looks at the owner's execute bit of a regular file, so this bit alone must give the
  // entry its exec flag.
  fs::permissions(dir_.path() / "one/tool/bin/run.sh", fs::perms::owner_exec, fs::perm_options::add);
  const std::vector<fs::path> set{dir_.path() / "one/tool", dir_.path() / "two/tool"};
  auto packed = pack(set);
  ASSERT_TRUE(packed) << packed.error().serialize().value_or("?");
  const auto m = open(*packed);
  std::vector<std::string> listed;
  for (const auto& e : *m.manifest.files) {
    listed.push_back(e.path + (e.dir ? "/" : "") + (e.exec ? "*" : ""));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"tool/", "tool/bin/", "tool/bin/run.sh*", "tool/empty/", "tool/empty/.keep",
                                              "tool/readme", "tool (2)/", "tool (2)/x.txt"}));
  EXPECT_EQ(m.manifest.len, 18u + 3000u + 1u);
  EXPECT_EQ(packed->checks.size(), m.plan.chunks);
  EXPECT_EQ(packed->wire.kind, proto::ItemKind::File);
  auto back = read_all(set, *packed);
  ASSERT_TRUE(back) << back.error().serialize().value_or("?");
  EXPECT_EQ(*back, "#!/bin/sh\necho hi\n" + std::string(3000, 'r') + "x");
}

TEST_F(FilePackTest, AChunkPastTheContentCarriesTheDigestOfNothing) {
  // 65,537 bytes in 1,024-byte chunks pad to 67,584: chunk 64 holds one byte, chunk 65 none.
  const auto f = write("big.bin", std::string(65'537, 'b'));
  auto packed = pack({f});
  ASSERT_TRUE(packed);
  const auto m = open(*packed);
  ASSERT_EQ(m.plan.chunks, 66u);
  EXPECT_EQ(m.plan.padded_len, 67'584u);
  // The hasher is finished with the plan's chunk count, so a chunk that is padding alone still has
  // a digest to check against.
  EXPECT_EQ(packed->checks[65], base::sha256({}));
  // Chunk 65 has a length of 0, so the read loop is skipped, yet this call carries the whole
  // digest and does the final checks.
  auto back = read_all({f}, *packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 65'537u);
}

TEST_F(FilePackTest, ASetOfOnlyEmptyFilesAndFoldersReadsOneEmptyChunk) {
  write("d/a", "");
  write("d/sub/b", "");
  auto packed = pack({dir_.path() / "d"});
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->checks.size(), 1u);
  EXPECT_EQ(packed->checks[0], base::sha256({}));
  // No byte is asked for, so the files are reached just through the final call to next(), which
  // opens and checks each empty file and returns none.
  EXPECT_TRUE(read_all({dir_.path() / "d"}, *packed));
  fs::remove(dir_.path() / "d/sub/b");  // the last check still visits every empty file
  EXPECT_FALSE(read_all({dir_.path() / "d"}, *packed));
}

// The walk compares kind and size with the recorded entry before it opens a file, which stops the
// first three changes: 4 bytes became 8, then 1, then a folder. Other bytes of the same size pass
// that and fail on the chunk's digest. An added file is no recorded entry, so the walk never looks
// at it and the set still reads back.
TEST_F(FilePackTest, ChangesBetweenPackingAndReadingAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool refused;
  } cases[] = {
      {"grown", [](const fs::path& d) { std::ofstream(d / "a.txt", std::ios::app) << "more"; }, true},
      {"shrunk", [](const fs::path& d) { std::ofstream(d / "a.txt", std::ios::trunc) << "a"; }, true},
      {"replaced by a folder", [](const fs::path& d) { fs::remove(d / "a.txt"); fs::create_directory(d / "a.txt"); },
       true},
      {"same size, other bytes", [](const fs::path& d) {
         std::ofstream(d / "a.txt", std::ios::trunc) << "AAAA";
         fs::last_write_time(d / "a.txt", fs::last_write_time(d / "b.txt"));
       }, true},
      {"a file added to a packed folder", [](const fs::path& d) { std::ofstream(d / "new.txt") << "n"; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = dir_.path() / ("set" + std::to_string(n++));
    write(d.filename().string() + "/a.txt", "aaaa");
    write(d.filename().string() + "/b.txt", "bbbb");
    // Both files share one time, so the case that rewrites a.txt can put its old time back from
    // b.txt.
    fs::last_write_time(d / "a.txt", fs::last_write_time(d / "b.txt"));
    auto packed = pack({d});
    ASSERT_TRUE(packed) << c.name;
    c.change(d);
    auto back = read_all({d}, *packed);
    if (c.refused) {
      ASSERT_FALSE(back) << c.name;
      // The reason matters as well as the refusal: a difference must give Changing, while a read
      // failure or a closed watch gives Unsupported.
      EXPECT_TRUE(std::holds_alternative<R::Changing>(back.error().reason)) << c.name;
    } else {
      EXPECT_TRUE(back) << c.name;
    }
  }
}

// Chunks of a MiB and more are hashed for the running digest beside their own check: the set
// reads back the same, and a file changed between two chunks is still refused.
TEST_F(FilePackTest, LargeChunksReadBackAndRefuseAChangeBetweenChunks) {
  // Exactly the size from which read_chunk uses hash lanes. Chunks 0 and 1 go through them, while
  // the last chunk of 12,345 bytes is hashed in the reading thread, so the running digest must
  // pass correctly from one way to the other.
  constexpr std::uint32_t kChunk = 1 << 20;
  std::string content(2 * kChunk + 12'345, 'x');
  // The period of 23 does not divide a MiB (the remainder is 6), so chunk 0 starts with 'a' and
  // chunk 1 with 'g'. Chunks mixed up or read twice would show in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> after_chunk_0;
    bool refused;
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, false},
      {"bytes of a later chunk, same size and time", [](const fs::path& f) {
         const auto when = fs::last_write_time(f);
         // Opening for both reading and writing keeps the content, where a plain output stream
         // would truncate it. The byte lies at offset 7 of chunk 1. The file still has bytes left
         // after that chunk, so its stamp is not compared there and the digest must catch the
         // change.
         std::fstream(f, std::ios::in | std::ios::out | std::ios::binary).seekp(kChunk + 7).write("#", 1);
         fs::last_write_time(f, when);
       }, true},
      {"grown", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = write("large" + std::to_string(n++) + "/data.bin", content);
    auto packed = pack({f}, kChunk);
    ASSERT_TRUE(packed);
    const auto m = open(*packed);
    ASSERT_EQ(m.plan.chunks, 3u);
    // The chunks are read by hand instead of through read_all, so that the change falls between
    // two calls while the walk holds the file open.
    FileWalk walk({f}, *m.manifest.files);
    std::array<std::uint8_t, 32> whole{};
    std::copy(m.manifest.sha256.begin(), m.manifest.sha256.end(), whole.begin());
    std::string back;
    tl::expected<std::vector<std::uint8_t>, R> got;
    for (std::uint32_t i = 0; i < m.plan.chunks; ++i) {
      const auto last = i + 1 == m.plan.chunks ? std::optional(whole) : std::nullopt;
      got = walk.read_chunk(m.plan.chunk_real_len(i), packed->checks[i], last, {});
      if (!got) break;
      back.append(got->begin(), got->end());
      if (i == 0) c.after_chunk_0(f);
    }
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(std::holds_alternative<R::Changing>(got.error().reason));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(back, content);
    }
  }
}

TEST_F(FilePackTest, TheByteLimitAndMissingPathsRefuseThePacking) {
  // The limit is 1 << 20 = 1,048,576 bytes and is inclusive: a file of that size packs, one byte
  // more is refused with the total and the limit in the reason.
  max_mb_ = 1;
  const auto exact = write("exact.bin", std::string(1 << 20, 'e'));
  EXPECT_TRUE(pack({exact}, 4'194'304));
  const auto over = write("over.bin", std::string((1 << 20) + 1, 'o'));
  auto refused = pack({over}, 4'194'304);
  ASSERT_FALSE(refused);
  const auto* large = std::get_if<R::TooLarge>(&refused.error().reason);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(*large, (R::TooLarge{(1u << 20) + 1, 1u << 20}));
  auto missing = pack({dir_.path() / "nowhere"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<R::Missing>(missing.error().reason));
  // The file exists behind the link, so the path is not Missing. The link is refused before the
  // parent is made canonical, a step that would resolve it and hide it.
  const fs::path link = dir_.path() / "linked";
  fs::create_directory_symlink(dir_.path(), link);
  auto through = pack({link / "exact.bin"});
  ASSERT_FALSE(through);
  EXPECT_TRUE(std::holds_alternative<R::Unsupported>(through.error().reason));
}

// Include mode lets only the listed suffixes through; with an empty list nothing goes, also a
// set that holds no file at all.
TEST_F(FilePackTest, IncludeModeWithAnEmptyListEndsFiltered) {
  write("folders/sub/deeper/.keep", "");
  // write() makes folders just as parents of a file, so the file is removed again to leave nested
  // folders with nothing in them.
  std::filesystem::remove(dir_.path() / "folders/sub/deeper/.keep");
  write("files/a.txt", "a");
  struct Case {
    const char* name;
    std::vector<std::string> include;
    const char* top;
    std::optional<R> want;  // none: packed
  };
  // The two empty-list refusals come from different places. With a file, the walk refuses it and
  // names its suffix, "txt". With folders alone the walk succeeds, and the check after it refuses
  // with an empty suffix.
  const std::vector<Case> cases = {
      {"folders only, empty list", {}, "folders", R{R::Filtered{"", store::FileSyncFilter::Include}}},
      {"a file, empty list", {}, "files", R{R::Filtered{"txt", store::FileSyncFilter::Include}}},
      {"folders only, a listed suffix", {"txt"}, "folders", std::nullopt},
      {"a file, its suffix listed", {"txt"}, "files", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.sync_file_filter = store::FileSyncFilter::Include;
    settings_.sync_file_include = c.include;
    auto packed = pack({dir_.path() / c.top});
    if (c.want) {
      ASSERT_FALSE(packed);
      EXPECT_EQ(packed.error(), *c.want) << packed.error().serialize().value_or("?");
    } else {
      EXPECT_TRUE(packed) << packed.error().serialize().value_or("?");
    }
  }
}

}  // namespace
}  // namespace zorvane::cloud
