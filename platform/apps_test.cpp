/*
 * Tests application lookup and PNG encoding against real files in a temporary directory. `Machine`
 * lays out a small file system with executables, desktop entries and program folders, then builds
 * an `AppCatalog` over it with a counting icon loader. The catalog tests ask that catalog for
 * names, paths and icons, and build a second one over the same files when they need empty caches
 * or another language. The encoder and parser tests need no such setup; libpng serves as the
 * independent judge of the encoded images.
 */
#include "platform/apps.hpp"

#include <png.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/png.hpp"
#include "base/temp_dir_test_support.hpp"

namespace zorvane::platform {
namespace {

namespace fs = std::filesystem;

// Only a suffix at the very end counts, and the rest keeps its case: "  WORD.EXE " is trimmed,
// loses ".EXE" and stays "WORD". Dropping the suffix of ".exe" would leave an empty name, so that
// input comes back unchanged.
TEST(AppNameFromExe, DropsOnlyAFinalExe) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notepad.exe", "notepad"}, {"  WORD.EXE ", "WORD"}, {".exe", ".exe"},
      {"setup.exe.bak", "setup.exe.bak"}, {"gedit", "gedit"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(app_name_from_exe(in), out) << in;
}

// Decodes with libpng; none when it refuses the file.
std::optional<RgbaImage> decode_with_libpng(const Bytes& png) {
  png_image image{};
  // libpng's simplified API checks this version field before it reads anything, so it has to be
  // set first.
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return std::nullopt;
  // Set between the two read calls: it makes libpng convert to four bytes a pixel, and
  // PNG_IMAGE_SIZE below depends on it. A 3×2 image then needs 3 * 2 * 4 = 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) return std::nullopt;
  return out;
}

// Reads a big-endian number, the byte order of PNG chunk lengths. The top bytes are widened before
// the shift, because a byte of 0x80 or more shifted by 24 would not fit in a signed int.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(EncodeRgbaPng, StoredDeflateLayoutThatLibpngDecodes) {
  struct Case {
    std::uint32_t w, h;
    std::size_t blocks;  // of stored deflate data
  };
  // 1×1: 5 raw bytes; 128×128: 65,664 raw bytes, just past one full block.
  for (const Case c : {Case{1, 1, 1}, Case{3, 2, 1}, Case{128, 128, 2}}) {
    Bytes rgba(std::size_t{c.w} * c.h * 4);
    // Neighbouring bytes differ by 7 (modulo 256), so swapped channels show up in the comparison
    // with the decoded pixels.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
    const auto png = base::encode_rgba_png(c.w, c.h, rgba);
    ASSERT_TRUE(png) << c.w;
    EXPECT_EQ(Bytes(png->begin(), png->begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    EXPECT_EQ(be32(*png, 8), 13u);  // IHDR
    EXPECT_EQ(std::string(png->begin() + 12, png->begin() + 16), "IHDR");
    // The five bytes after width and height: 8 bits a channel, colour type 6 (RGBA), then the
    // standard compression and filter methods and no interlacing.
    EXPECT_EQ(Bytes(png->begin() + 24, png->begin() + 29), (Bytes{8, 6, 0, 0, 0}));
    // The 8-byte signature, then the IHDR chunk: 4 length + 4 type + 13 data + 4 CRC = 25 bytes.
    const std::size_t idat = 8 + 25;
    EXPECT_EQ(std::string(png->begin() + idat + 4, png->begin() + idat + 8), "IDAT");
    // Every row is preceded by one filter byte: 3×2 gives (12 + 1) * 2 = 26 bytes.
    const std::size_t raw = (std::size_t{c.w} * 4 + 1) * c.h;
    // The zlib header takes 2 bytes, each stored block 5 bytes of header, and the Adler-32
    // checksum 4. For 1×1 that is 2 + 5 + 5 + 4 = 16; for 128×128 it is 2 + 65,664 + 10 + 4 =
    // 65,680.
    EXPECT_EQ(be32(*png, idat), 2 + raw + 5 * c.blocks + 4);
    const std::size_t z = idat + 8;
    EXPECT_EQ((*png)[z], 0x78);
    EXPECT_EQ((*png)[z + 1], 0x01);
    EXPECT_EQ((*png)[z + 2], c.blocks == 1 ? 1 : 0);  // the first block's final flag
    const std::size_t first = std::min<std::size_t>(raw, 65'535);
    EXPECT_EQ((*png)[z + 3] | ((*png)[z + 4] << 8), first);
    // A stored block gives its length twice, the second time with all bits inverted; the XOR
    // undoes the inversion.
    EXPECT_EQ(((*png)[z + 5] | ((*png)[z + 6] << 8)) ^ 0xFFFF, first);
    EXPECT_EQ(std::string(png->end() - 8, png->end() - 4), "IEND");
    const auto decoded = decode_with_libpng(*png);
    ASSERT_TRUE(decoded) << c.w;
    EXPECT_EQ(decoded->pixels, rgba) << c.w;
  }
  EXPECT_FALSE(base::encode_rgba_png(0, 1, {}));
  // 2×2 pixels need 16 bytes, so a buffer of 15 is refused.
  EXPECT_FALSE(base::encode_rgba_png(2, 2, Bytes(15)));
}

// The stream is a temporary, closed at the end of its statement, so the text is on disk before the
// permissions change or a lookup reads it.
void write_file(const fs::path& p, std::string_view text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all);
}

// Counts its calls, which lets the tests tell an answer from the cache from a fresh load.
class FakeIcons final : public IconLoader {
 public:
  std::optional<RgbaImage> load(const std::string& icon, int size) override {
    ++loads;
    // One pixel wider than kMaxIconSide, to hit the limit exactly.
    if (icon == "huge") return RgbaImage{513, 1, Bytes(513 * 4, 0xFF)};
    if (icon != "editor-icon") return std::nullopt;
    return RgbaImage{static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size),
                     Bytes(std::size_t(size) * size * 4, 0x80)};
  }
  int loads = 0;
};

// bin/ on the path with "editor", "plain-tool", "runner" and "giant"; entries naming them; /opt
// holding "deep-tool" two folders down and "deeper-tool" four down (the search descends three).
struct Machine {
  // Declared first, so it is destroyed last and the files outlive the catalog.
  base::testing::TempDir dir{"apps"};
  std::shared_ptr<FakeIcons> icons = std::make_shared<FakeIcons>();
  std::unique_ptr<AppCatalog> catalog;

  Machine() {
    const fs::path bin = dir.path() / "bin";
    for (const char* exe : {"editor", "plain-tool", "runner", "giant"}) write_file(bin / exe, "#!/bin/sh\n", true);
    fs::create_directories(dir.path() / "bin" / "folder-not-file");
    const fs::path home_apps = dir.path() / "home" / "applications";
    // The relative Exec has to be matched to bin/editor, and the Name in the action group must not
    // replace the main one.
    write_file(home_apps / "editor.desktop",
               "[Desktop Entry]\nType=Application\nName=Text Editor\nName[zh_CN]=文本编辑器\n"
               "Exec=editor %U\nIcon=editor-icon\n[Desktop Action new]\nName=Wrong\n");
    // Names the same program as runner.desktop below but lies in the first data directory, so it
    // would win if Hidden were ignored.
    write_file(home_apps / "hidden.desktop", "[Desktop Entry]\nName=Hidden Runner\nExec=runner\nHidden=true\n");
    // Exec names another program here, so only TryExec can tie this entry to bin/runner.
    write_file(dir.path() / "share" / "applications" / "runner.desktop",
               "[Desktop Entry]\nName=Runner\nTryExec=" + (bin / "runner").string() + "\nExec=\"/x/y\" --go\n");
    write_file(home_apps / "giant.desktop", "[Desktop Entry]\nName=Giant\nExec=giant\nIcon=huge\n");
    write_file(dir.path() / "opt" / "a" / "b" / "deep-tool", "x", true);
    write_file(dir.path() / "opt" / "a" / "b" / "c" / "d" / "deeper-tool", "x", true);
    fs::create_directories(dir.path() / "opt-link");
    fs::create_directory_symlink(dir.path() / "opt" / "a", dir.path() / "opt-link" / "a");
    catalog = make("");
  }

  // A new catalog over the same files and the same icon loader, but with empty caches. The empty
  // and the missing PATH entry come before the real one and must not stop the search.
  std::unique_ptr<AppCatalog> make(std::string language) {
    AppSources s;
    s.path = {"", (dir.path() / "missing").string(), (dir.path() / "bin").string()};
    s.data_dirs = {(dir.path() / "home").string(), (dir.path() / "share").string()};
    // The folder holding the link is searched first, so a search that followed links would return
    // a path through opt-link.
    s.program_roots = {(dir.path() / "opt-link").string(), (dir.path() / "opt").string()};
    s.language = std::move(language);
    s.icons = icons;
    return std::make_unique<AppCatalog>(std::move(s));
  }
};

TEST(AppCatalog, NamesComeFromTheDesktopEntryThatRunsTheExecutable) {
  Machine m;
  const std::string bin = (m.dir.path() / "bin").string();
  struct Case {
    std::string name;
    std::optional<AppInfo> info;
  };
  const std::vector<Case> cases = {
      {"editor", AppInfo{"Text Editor", bin + "/editor"}},
      {"  EDITOR ", AppInfo{"Text Editor", bin + "/editor"}},  // the cached answer of "editor"
      {"runner", AppInfo{"Runner", bin + "/runner"}},          // by TryExec; the Hidden entry skipped
      {"plain-tool", std::nullopt},                           // on the path, no entry
      {"folder-not-file", std::nullopt},
      {"missing", std::nullopt},
      {"bin/editor", std::nullopt},
      {"c:editor", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(m.catalog->lookup_app_info(c.name), c.info) << c.name;
  EXPECT_EQ(m.catalog->app_info_or_exe_name("plain-tool.exe"), (AppInfo{"plain-tool", std::nullopt}));
  // "zh-CN" has to find the key Name[zh_CN], although the separators differ; "fr" has no key of
  // its own and falls back to the plain Name.
  EXPECT_EQ(m.make("zh-CN")->app_display_name("editor"), "文本编辑器");
  EXPECT_EQ(m.make("fr")->app_display_name("editor"), "Text Editor");
}

// The files appear only after the first miss. The old catalog must go on answering with that miss,
// for another letter case too, while a fresh one finds the name, which shows that the files
// themselves are valid.
TEST(AppCatalog, MissesAreCachedToo) {
  Machine m;
  EXPECT_FALSE(m.catalog->lookup_app_info("later"));
  write_file(m.dir.path() / "bin" / "later", "x", true);
  write_file(m.dir.path() / "home" / "applications" / "later.desktop", "[Desktop Entry]\nName=Later\nExec=later\n");
  EXPECT_FALSE(m.catalog->lookup_app_info("LATER"));
  EXPECT_EQ(m.make("")->app_display_name("later"), "Later");
}

TEST(AppCatalog, ResolveAppRefusesPathsAndWildcards) {
  Machine m;
  const std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::string>>>> cases = {
      {" editor ", std::pair<std::string, std::string>{"editor", "Text Editor"}},
      {"plain-tool", std::pair<std::string, std::string>{"plain-tool", "plain-tool"}},
      {"editor.exe", std::nullopt},  // nothing is appended or taken away
      {(m.dir.path() / "bin" / "editor").string(), std::nullopt},
      {"a\\b", std::nullopt},
      {"edi*", std::nullopt},
      {"editor|x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(m.catalog->resolve_app_info(in), out) << in;
}

TEST(AppCatalog, ProgramFoldersAreSearchedThreeDeepWithoutLinks) {
  Machine m;
  const auto deep = m.catalog->find_in_program_dirs("deep-tool");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->path, (m.dir.path() / "opt" / "a" / "b" / "deep-tool").string());  // not through opt-link
  EXPECT_EQ(deep->display_name, "deep-tool");
  EXPECT_FALSE(m.catalog->find_in_program_dirs("deeper-tool"));
  // Found on PATH before any program folder is searched, and named by its desktop entry;
  // "deep-tool" has no entry and keeps its file name.
  EXPECT_EQ(m.catalog->find_in_program_dirs("editor")->display_name, "Text Editor");
}

TEST(AppCatalog, IconsAreEncodedAndCachedMissesIncluded) {
  Machine m;
  const auto icon = m.catalog->app_icon_png("editor");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->mime, "image/png");
  const auto decoded = decode_with_libpng(icon->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 32u);
  // Compares the shared pointers, so equal bytes from a second encoding would not pass.
  EXPECT_EQ(m.catalog->app_icon_png("Editor"), icon);
  EXPECT_FALSE(m.catalog->app_icon_png("giant"));  // 513 px wide
  EXPECT_FALSE(m.catalog->app_icon_png("giant"));
  EXPECT_FALSE(m.catalog->app_icon_png("plain-tool"));
  // One load for "editor" and one for "giant". The repeats come from the cache, and "plain-tool"
  // has no entry that could name an icon.
  EXPECT_EQ(m.icons->loads, 2);
  EXPECT_FALSE(m.catalog->app_icon_png("bin/editor"));
  EXPECT_FALSE(m.catalog->app_icon_png("  "));
  EXPECT_EQ(m.icons->loads, 2);
}

}  // namespace
}  // namespace zorvane::platform

namespace zorvane::platform {
namespace {

TEST(ParseDesktopEntry, OnlyTheMainGroupIsRead) {
  // Carriage returns and the blanks around keys and values are stripped, and reading stops
  // counting keys once another group begins.
  const auto e = parse_desktop_entry("# c\n[Other]\nName=No\n[Desktop Entry]\r\n Name = Editor \r\nExec=ed\n\n[Desktop Action x]\nName=Not\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->keys, (std::map<std::string, std::string, std::less<>>{{"Name", "Editor"}, {"Exec", "ed"}}));
  EXPECT_FALSE(parse_desktop_entry("Name=Loose\n"));
  // 256 KiB is 262,144 bytes; this text is one byte longer.
  EXPECT_FALSE(parse_desktop_entry(std::string(262'145, 'a')));
}

}  // namespace
}  // namespace zorvane::platform
