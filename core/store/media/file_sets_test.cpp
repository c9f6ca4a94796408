/*
 * Checks hashing, ranged reads and sync walks of file sets against digests computed in one go and
 * small trees on disk. The hashing tests feed a stream in pieces and then move the hasher into
 * finish, which yields the whole digest and the chunk digests asked for. The walk tests take a
 * FileSyncWalk from the fixture, adjust its limit, buffer or progress callback, run it, and read
 * the entries and hasher from the same object. Files that change during a read are changed from
 * inside the progress callback, so these tests need no sleeps.
 */
#include "core/store/media/file_sets.hpp"
#include "core/store/internal/connections.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "core/store/test_support.hpp"

namespace zorvane::store {
namespace {

namespace fs = std::filesystem;

base::Bytes bytes(std::string_view s) { return base::text_bytes(s); }

// finish takes the number of chunk digests wanted. Four bytes fill one chunk of 4, so asking for
// two gives the digest of "abcd" and then that of empty input; asking for none gives an empty list
// although six bytes were fed.
TEST(ChunkedHasher, DigestsTheStreamAndEachChunk) {
  {
    ChunkedHasher h(4);
    h.update(bytes("ab"));
    h.update(bytes("cd"));  // exactly one chunk
    auto [whole, chunks] = std::move(h).finish(2);
    EXPECT_EQ(whole, base::sha256({bytes("abcd")}));
    EXPECT_EQ(chunks, (std::vector<base::Digest>{base::sha256({bytes("abcd")}), base::sha256({})}));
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
    auto [whole, chunks] = std::move(h).finish(2);
    EXPECT_EQ(chunks, (std::vector<base::Digest>{base::sha256({bytes("abcd")}), base::sha256({bytes("ef")})}));
  }
}

// Streams long enough for the whole digest to run on its own thread give the digests of one.
TEST(ChunkedHasher, AStreamHashedBesideItsChunksGivesTheSameDigests) {
  std::vector<std::uint8_t> stream(3 * ChunkedHasher::kLaneFromBytes + 12'345);
  // The bytes vary along the stream, so pieces hashed in the wrong order change a digest; a
  // constant fill would hide a swap.
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  const std::uint64_t chunk = 1'000'003;  // chunks end inside buffers
  std::vector<base::Digest> expected;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    expected.push_back(base::sha256({base::Bytes(stream).subspan(at, std::min<std::size_t>(chunk, stream.size() - at))}));
  }
  // One digest more than the stream has chunks: finish is asked for expected.size() of them and
  // fills the surplus with the digest of empty input.
  expected.push_back(base::sha256({}));
  struct Case {
    const char* name;
    std::size_t buffer;
    bool by_update;  // the caller keeps its buffer
  };
  for (const Case c : {Case{"64 KiB reads", 65'536, false}, Case{"odd reads", 40'961, false},
                       Case{"copied pieces", 65'536, true}}) {
    SCOPED_TRACE(c.name);
    ChunkedHasher h(chunk);
    std::vector<std::uint8_t> buffer(c.buffer);
    // take may leave other storage in the caller's vector, so the address is noted after each
    // piece. Staying within kLaneBuffers distinct addresses shows that buffers are reused rather
    // than allocated per piece.
    std::set<const std::uint8_t*> buffers;
    for (std::size_t at = 0; at < stream.size(); at += c.buffer) {
      const std::size_t n = std::min(c.buffer, stream.size() - at);
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
      if (c.by_update) {
        h.update(base::Bytes(buffer.data(), n));
      } else {
        h.take(buffer, n);
        // The next round copies up to c.buffer bytes into whatever vector came back, so a smaller
        // one would be written past its end.
        ASSERT_EQ(buffer.size(), c.buffer);
      }
      buffers.insert(buffer.data());
    }
    EXPECT_LE(buffers.size(), ChunkedHasher::kLaneBuffers);
    auto [whole, chunks] = std::move(h).finish(expected.size());
    EXPECT_EQ(whole, base::sha256({base::Bytes(stream)}));
    EXPECT_EQ(chunks, expected);
  }
  // Dropped half-way with pieces still queued: it ends without waiting for them.
  ChunkedHasher dropped(chunk);
  std::vector<std::uint8_t> buffer(65'536);
  for (std::uint64_t fed = 0; fed < 2 * ChunkedHasher::kLaneFromBytes; fed += buffer.size()) dropped.take(buffer, buffer.size());
}

// A lane goes on from the state it was given and gives it back to go on with.
TEST(HashLane, GoesOnFromItsStateAndGivesItBack) {
  base::Sha256 state;
  state.update(bytes("ab"));
  HashLane lane(std::move(state));
  // add returns a mark for its piece, which wait and hashed accept. Having waited for the first
  // says nothing about the second, so that one is waited for too before the state is taken back.
  const auto first = lane.add(bytes("cd"));
  const auto second = lane.add(bytes("ef"));
  lane.wait(first);
  EXPECT_TRUE(lane.hashed(first));
  lane.wait(second);
  base::Sha256 back = lane.release();
  back.update(bytes("g"));
  EXPECT_EQ(back.finish(), base::sha256({bytes("abcdefg")}));
}

TEST(ReadFileRange, ReadsAcrossFilesAndRefusesRangesBeyondTheSet) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "a") << "abc";
  std::ofstream(dir.path() / "b") << "defgh";
  // The files read as one run of 8 bytes, "abcdefgh": offset 2 with length 4 takes "c" from the
  // first and "def" from the second, and offset 6 with length 2 ends exactly at the last byte.
  FileSetReader reader{{{dir.path() / "a", 3}, {dir.path() / "b", 5}}, {}, SIZE_MAX};
  const auto got = read_file_range(reader, 2, 4);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->begin(), got->end()), "cdef");
  EXPECT_EQ(read_file_range(reader, 6, 2).value(), (std::vector<std::uint8_t>{'g', 'h'}));
  struct Case {
    const char* name;
    std::uint64_t offset, length;
  };
  // The set ends at 8: 7 + 2 reaches 9, and offset 9 is refused even with a length of zero.
  for (const Case c : {Case{"past the end", 7, 2}, Case{"offset past the end", 9, 0},
                       Case{"above the frame limit", 0, kMaxFileRangeBytes + 1}, Case{"huge", 0, UINT64_MAX}}) {
    EXPECT_EQ(read_file_range(reader, c.offset, c.length).error(), std::errc::invalid_argument) << c.name;
  }
  // A file shorter than listed.
  FileSetReader short_reader{{{dir.path() / "a", 10}}, {}, SIZE_MAX};
  // The range fits the listed size of 10, so the failure comes from the read itself, which finds 3
  // bytes.
  EXPECT_FALSE(read_file_range(short_reader, 0, 10).has_value());
}

class SyncWalkTest : public ::testing::Test {
 protected:
  fs::path make(std::string_view rel, std::string_view content = "x") {
    const fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }
  // Chunks of 4 bytes and a read buffer of 3 make even tiny files take several reads, with chunk
  // ends falling inside them.
  FileSyncWalk walk(std::uint64_t limit = UINT64_MAX) {
    FileSyncWalk w{{}, ChunkedHasher(4), std::vector<std::uint8_t>(3), Settings{}, {}, {}, 0, limit};
    w.settings.sync_file_exclude = {"exe"};
    return w;
  }
  tl::expected<void, FileSyncRejection> run(FileSyncWalk& w, std::string_view top) {
    return walk_file_set_for_sync(w, dir_.path() / top, std::string(top), 0);
  }
  testing::TempDir dir_;
};

TEST_F(SyncWalkTest, ListsAndHashesTheSetInEntryOrder) {
  // Created in the reverse of the expected order, so that creation order cannot pass for entry
  // order.
  make("set/b.txt", "world");
  make("set/a/inner.txt", "hello ");
  auto w = walk();
  ASSERT_TRUE(run(w, "set").has_value());
  const std::vector<FileEntry> expected = {
      {"set", 0, true, false}, {"set/a", 0, true, false}, {"set/a/inner.txt", 6, false, false}, {"set/b.txt", 5, false, false}};
  EXPECT_EQ(w.entries, expected);
  // The files are hashed as one stream in entry order, "hello " and then "world": 11 bytes make
  // chunks of 4, 4 and 3.
  auto [whole, chunks] = std::move(w.hasher).finish(3);
  EXPECT_EQ(whole, base::sha256({bytes("hello world")}));
  EXPECT_EQ(chunks.size(), 3U);
}

TEST_F(SyncWalkTest, RefusesWhatMayNotLeave) {
  // The folder is an entry too: 999 files make 1,000 entries, which still pass, and 1,000 files
  // make 1,001.
  for (int i = 0; i < 999; ++i) make("fits/f" + std::to_string(i));
  for (int i = 0; i < 1000; ++i) make("wide/f" + std::to_string(i));
  // Five names of 200 bytes, one of 20 and five slashes make 1,025 bytes. With six entries in all,
  // it is the length of the path that is refused, not the entry count.
  make(std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" + std::string(200, 'd') +
       "/" + std::string(200, 'e') + "/" + std::string(20, 'f'));
  make("links/real");
  fs::create_symlink(dir_.path() / "links/real", dir_.path() / "links/link");
  make("prog.exe");
  make("big.bin", "12345");
  using R = FileSyncRejection;
  struct Case {
    const char* name;
    std::string top;
    std::optional<R> expected;
  };
  const Case cases[] = {{"999 files in a folder", "fits", std::nullopt},
                        {"1,000 files in a folder", "wide", R{R::TooMany{}}},
                        {"a relative path of 1,025 bytes", std::string(200, 'a'), R{R::TooMany{}}},
                        {"a link inside", "links", R{R::Unsupported{}}},
                        {"an excluded suffix", "prog.exe", R{R::Filtered{"exe", FileSyncFilter::Exclude}}},
                        {"over the byte limit", "big.bin", R{R::TooLarge{5, 4}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = walk(4'000'000);
    if (c.top == "big.bin") w.limit = 4;
    const auto got = run(w, c.top);
    if (c.expected) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.expected);
    } else {
      EXPECT_TRUE(got.has_value());
      // Holds for the one case that passes, the folder with its 999 files; another passing case
      // would need its own count.
      EXPECT_EQ(w.entries.size(), 1000U);
    }
  }
}

TEST_F(SyncWalkTest, AFileThatChangesWhileReadIsChanging) {
  const fs::path grows = make("grows.txt", "abcdef");
  const fs::path shrinks = make("shrinks.txt", "abcdefghij");
  using R = FileSyncRejection;
  struct Case {
    const char* name;
    fs::path path;
    int at_step;
    std::function<void()> change;
  };
  // at_step counts progress calls, so a change lands at the same point of the walk on each run.
  // Were there fewer calls, the file would stay as it was and the check for a refusal would fail.
  const Case cases[] = {
      {"grows after listing", grows, 2, [&] { std::ofstream(grows, std::ios::app) << "more"; }},
      {"shrinks while read", shrinks, 4, [&] { fs::resize_file(shrinks, 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = walk();
    int step = 0;
    w.watch.progress = [&] {
      if (++step == c.at_step) c.change();
      return true;
    };
    const auto got = walk_file_set_for_sync(w, c.path, c.path.filename().string(), 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), R{R::Changing{}});
  }
  // Nobody waiting any more: the next step ends the walk.
  auto w = walk();
  w.watch.progress = [] { return false; };
  EXPECT_EQ(walk_file_set_for_sync(w, grows, "grows.txt", 0).error(), R{R::Unsupported{}});
}

// Past the size at which the digests run on their own threads, a refusal ends the walk just as
// before: the same reason, and nothing left running.
TEST_F(SyncWalkTest, ARefusalWhileTheDigestsRunBesideTheReadsEndsTheWalk) {
  const fs::path big = make("big.bin", std::string(3 * ChunkedHasher::kLaneFromBytes, 'b'));
  using R = FileSyncRejection;
  struct Case {
    const char* name;
    std::function<bool()> at_step_40;  // false: nobody waits any more
    R expected;
  };
  const Case cases[] = {
      {"shrinks while read", [&] { fs::resize_file(big, ChunkedHasher::kLaneFromBytes); return true; }, R{R::Changing{}}},
      {"nobody waits", [] { return false; }, R{R::Unsupported{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the first one leaves the file cut short.
    std::ofstream(big, std::ios::trunc) << std::string(3 * ChunkedHasher::kLaneFromBytes, 'b');
    auto w = walk();
    // Replaces the fixture's 3-byte buffer, which would need a huge number of reads for a file of
    // this size.
    w.buffer.assign(65'536, 0);
    int step = 0;
    // Call 40 alone can return false, and later calls would return true again. The walk must
    // therefore end on a single false; if it went on, it would succeed.
    w.watch.progress = [&] { return ++step == 40 ? c.at_step_40() : true; };
    const auto got = walk_file_set_for_sync(w, big, "big.bin", 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.expected);
  }
}

TEST_F(SyncWalkTest, AStoredSetIsListedAgain) {
  make("stored/a", "12");
  make("stored/d/b", "3");
  const FileChecks checks;
  // Two stored paths give three entries, "a", "d" and "d/b", but two files to read.
  const auto listed = list_stored_file_set(checks, {dir_.path() / "stored" / "a", dir_.path() / "stored" / "d"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->first.size(), 3U);
  EXPECT_EQ(listed->second.size(), 2U);
  EXPECT_EQ(list_stored_file_set(checks, {}).error(), FileSyncRejection{FileSyncRejection::Missing{}});
  // "/" has no final component that its entries could be named after.
  EXPECT_EQ(list_stored_file_set(checks, {"/"}).error(), FileSyncRejection{FileSyncRejection::Unsupported{}});
}

}  // namespace
}  // namespace zorvane::store
