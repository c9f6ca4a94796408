/*
 * Feeds small packages, built in memory with libarchive, to the unpack, release and swap functions
 * and then looks at what is left on disk. Each test works in a fresh temporary root that stands
 * for the install prefix or holds the unpack folder. Table cases share that root within a test, so
 * they remove their output before the next case. Refusals are checked twice, by a part of the
 * error text and by the absence of leftovers.
 */
#include "core/update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>


namespace zorvane::update {
namespace {
namespace fs = std::filesystem;

// One archive member: a file with its contents, a folder, a symbolic or a hard link, or a fifo.
struct Member {
  // Selects which fields tar_gz uses: data is file contents for File, the target for both link
  // kinds, and unused for Dir and Fifo.
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string name;
  std::string data;  // contents, or the link's target
  // May carry set-id bits too; they go into the archive unchanged so that a test can see them
  // dropped on unpacking.
  int mode = 0644;
};

// Packs the members in the order given, which matters for hard links and repeated names. Nothing
// is checked or cleaned here, so hostile names reach the unpacker as written. The output buffer is
// fixed at 1 MiB, so the compressed archive has to fit in it.
std::vector<std::uint8_t> tar_gz(const std::vector<Member>& members) {
  std::vector<std::uint8_t> out(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(m.mode));
    switch (m.kind) {
      case Member::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // A tar header states the length ahead of the data, so the size must be set before the
        // header is written.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case Member::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Member::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.data.c_str());
        break;
      case Member::Hardlink:
        // In libarchive a hard link is a regular entry with a link target. No contents follow it,
        // which is why data is written only for File below.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.data.c_str());
        break;
      case Member::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name;
    if (m.kind == Member::File && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and the archive's end, so `used` has its final value only after
  // this; shrinking the buffer earlier would cut the package.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Follows symbolic links, and gives an empty text when the file cannot be opened.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own root and deletes it afterwards. The aliases below reuse it so that the
// suites carry the name of what they test.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zorvane-install-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so root_ is taken from it only
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

using UnpackPackage = TempDir;

TEST_F(UnpackPackage, RefusesNamesAndLinksThatLeaveTheFolder) {
  struct Case {
    std::string name;
    std::vector<Member> members;
    // A part of the expected message, so the entry's name and other wording around it do not
    // matter.
    std::string error;  // "" for success
  };
  const Member program{Member::File, "zorvane", "#!/bin/sh\n", 0755};
  // A link is judged by where it really leads. With "here" pointing at ".", the target "here/../x"
  // looks like plain "x" when shortened as text, yet following it climbs above the folder. By
  // contrast "share/../zorvane" stays inside and is accepted.
  const std::vector<Case> cases = {
      {"files, folders and links inside",
       {program, {Member::Dir, "share"}, {Member::File, "./share/a.txt", "A"}, {Member::Symlink, "share/b", "a.txt"},
        {Member::Symlink, "up", "share/../zorvane"}, {Member::Hardlink, "share/c.txt", "share/a.txt"}},
       ""},
      {"absolute name", {program, {Member::File, "/tmp/evil", "x"}}, "an absolute name"},
      {"dot-dot name", {{Member::File, "../evil", "x"}}, "\"..\""},
      {"dot-dot inside a name", {{Member::File, "share/../../evil", "x"}}, "\"..\""},
      {"absolute link", {{Member::Symlink, "etc", "/etc"}}, "a link to an absolute name"},
      {"link up and out", {{Member::Symlink, "out", "../x"}}, "a link out of the folder"},
      {"link out through another link",
       {{Member::Symlink, "here", "."}, {Member::Symlink, "out", "here/../x"}},
       "a link out of the folder"},
      {"file written through a link", {{Member::Dir, "d"}, {Member::Symlink, "l", "d"}, {Member::File, "l/f", "x"}},
       "its folder is a link or a file"},
      {"hard link out", {{Member::Hardlink, "h", "../x"}}, "\"..\""},
      {"hard link to a link", {{Member::Symlink, "s", "zorvane"}, {Member::Hardlink, "h", "s"}},
       "a link to a file not unpacked before it"},
      {"fifo", {{Member::Fifo, "pipe"}}, "not a file, folder or link"},
      {"a name twice", {program, program}, "it appears twice"},
      {"the folder itself", {{Member::Dir, "./"}, program}, ""},
  };
  for (const auto& c : cases) {
    const fs::path dest = root_ / "v";
    auto r = unpack_package(tar_gz(c.members), dest);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
      EXPECT_FALSE(fs::exists(dest)) << c.name << ": a refused package leaves nothing";
      // The root must be empty, not just lack "v": this also catches a leftover stage or a file
      // that "../evil" would have put beside the folder.
      EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 0) << c.name;
    }
    // unpack_package requires that its destination does not exist, so the successful cases must
    // clear it for the next one.
    fs::remove_all(dest);
  }
}

TEST_F(UnpackPackage, KeepsContentsAndExecutableBits) {
  const fs::path dest = root_ / "v";
  // "notes" has no entry of its own, so unpacking has to create the parent folder for
  // "notes/readme".
  ASSERT_TRUE(unpack_package(tar_gz({{Member::File, "zorvane", "#!/bin/sh\n", 04755},
                                     {Member::File, "notes/readme", "hello", 0666},
                                     {Member::Symlink, "notes/link", "readme"}}),
                             dest));
  EXPECT_EQ(read_text(dest / "notes/link"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat((dest / "zorvane").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in view; with 0777 a surviving 04000 would go
  // unseen.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bits dropped";
  ASSERT_EQ(::stat((dest / "notes/readme").c_str(), &st), 0);
  // 0666 in the archive becomes 0644 on disk.
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "never writable by others";
}

TEST_F(UnpackPackage, BoundsEntriesAndSizeAndRefusesGarbage) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    UnpackLimits limits;
    std::string error;
  };
  // Limits are given as bytes, then entries. In the size case each file of 600 bytes fits into
  // 1000 and only their sum of 1200 does not, so the bound must run over the whole package. The
  // entry case fails on its third file with a limit of 2.
  const std::vector<Case> cases = {
      {"entry count", tar_gz({{Member::File, "a"}, {Member::File, "b"}, {Member::File, "c"}}), {1 << 20, 2}, "more than 2 entries"},
      {"unpacked size", tar_gz({{Member::File, "a", std::string(600, 'x')}, {Member::File, "b", std::string(600, 'y')}}),
       {1000, 10}, "more than the size allowed"},
      {"not an archive", std::vector<std::uint8_t>(100, 'z'), {}, "not a .tar.gz"},
      {"cut short", [] { auto b = tar_gz({{Member::File, "a", std::string(5000, 'q')}}); b.resize(b.size() / 2); return b; }(),
       {}, "the update package"},
  };
  for (const auto& c : cases) {
    auto r = unpack_package(c.bytes, root_ / "v", c.limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_FALSE(fs::exists(root_ / "v")) << c.name;
  }
}

// Sets only the version and its text. The parse result is dereferenced unchecked, so the text must
// be a valid version.
Release release_of(const std::string& version) {
  Release r;
  r.version = *parse_version(version);
  r.version_text = version;
  return r;
}

using InstallRelease = TempDir;

TEST_F(InstallRelease, UnpacksVerifiedPackagesIntoTheirVersionFolder) {
  const std::vector<Member> good = {{Member::File, "zorvane", "B", 0755}, {Member::File, "uninstall", "U", 0755}};
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::string version;
    std::string error;
  };
  // A program without its executable bit gives the same message as one that is absent.
  const std::vector<Case> cases = {
      {"complete", good, "1.3.0", ""},
      {"no program file", {{Member::File, "uninstall", "U", 0755}}, "1.3.0", "no program file \"zorvane\""},
      {"program not executable", {{Member::File, "zorvane", "B", 0644}, {Member::File, "uninstall", "U", 0755}},
       "1.3.0", "no program file \"zorvane\""},
      {"no uninstall", {{Member::File, "zorvane", "B", 0755}}, "1.3.0", "no program file \"uninstall\""},
  };
  for (const auto& c : cases) {
    auto r = unpack_release(release_of(c.version), tar_gz(c.members), root_, "zorvane");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, root_ / "1.3.0");
      EXPECT_EQ(read_text(root_ / "1.3.0/zorvane"), "B");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
      // An empty root shows that neither the stage nor the version folder survived the failed
      // check.
      EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 0) << c.name << ": no stage left";
    }
    fs::remove_all(root_ / "1.3.0");
  }
}

TEST_F(InstallRelease, ReplacesAnEarlierAttemptButNeverTheRunningFolder) {
  const auto bytes = tar_gz({{Member::File, "zorvane", "new", 0755}, {Member::File, "uninstall", "U", 0755}});
  // A half-written 1.3.0 with no "current" link stands for an earlier attempt; since nothing runs
  // from it, it may be replaced.
  fs::create_directories(root_ / "1.3.0");
  { std::ofstream(root_ / "1.3.0/zorvane") << "half"; }
  auto r = unpack_release(release_of("1.3.0"), bytes, root_, "zorvane");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(root_ / "1.3.0/zorvane"), "new");

  // Now the same folder is the running one, so the very same call has to be refused.
  fs::create_directory_symlink("1.3.0", root_ / "current");
  r = unpack_release(release_of("1.3.0"), bytes, root_, "zorvane");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is the one installed"), std::string::npos) << r.error();
  EXPECT_EQ(read_text(root_ / "1.3.0/zorvane"), "new");
}

using SwapCurrent = TempDir;

// With "current" at 1.1.0 and a swap to 1.2.0, both of those stay and 1.0.0, which is neither, is
// removed.
TEST_F(SwapCurrent, PointsAtTheNewVersionAndKeepsOneForRollback) {
  for (auto v : {"1.0.0", "1.1.0", "1.2.0"}) fs::create_directories(root_ / v);
  fs::create_directories(root_ / "notes");  // not a version folder: never removed
  fs::create_directory_symlink("1.1.0", root_ / "current");
  ASSERT_TRUE(swap_current(root_, "1.2.0"));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "1.2.0");
  EXPECT_TRUE(fs::exists(root_ / "1.1.0")) << "the previous version stays for a rollback";
  EXPECT_FALSE(fs::exists(root_ / "1.0.0"));
  EXPECT_TRUE(fs::exists(root_ / "notes"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.1.0", "1.2.0", "current", "notes"})) << "no temporary link left";
}

TEST_F(SwapCurrent, RefusesToReplaceAnythingButALink) {
  // A real folder in place of the link must survive untouched, since its contents could not be
  // restored.
  fs::create_directories(root_ / "current");
  auto r = swap_current(root_, "1.2.0");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is not a link"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(root_ / "current"));
}

}  // namespace
}  // namespace zorvane::update
