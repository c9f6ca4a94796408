// The clipboard owner against real X clients (xclip) and this program's own reader, on an Xvfb
// server of the test's own. Every client run is bounded by `timeout`.
#include "platform/x11/x11_clipboard_owner.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/clipboard_write.hpp"
#include "platform/readers.hpp"
#include "platform/x11/testing/x_test_support.hpp"
#include "platform/x11/x11_clipboard.hpp"

namespace zorvane::platform::x11 {
namespace {

class X11Owner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed";
    xvfb_.emplace();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    auto owner = open_x11_clipboard_owner({xvfb_->display()});
    ASSERT_TRUE(owner) << owner.error().message();
    owner_ = *owner;
  }

  // What xclip reads of the target; "<failed>" when it reads nothing.
  std::string xclip_out(const std::string& target, const std::string& selection = "clipboard") {
    const std::string cmd = "DISPLAY=" + xvfb_->display() + " timeout 10 xclip -o -selection " + selection +
                            " -t '" + target + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    return pclose(p) == 0 ? out : "<failed>";
  }

  std::optional<Xvfb> xvfb_;
  std::shared_ptr<ClipboardSink> owner_;
};

TEST_F(X11Owner, ServesTheTextFormsAndTheMarker) {
  const std::string text = "h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87";
  ASSERT_TRUE(write_clipboard(*owner_, text, false, CapturedRich{"<b>x</b>", Bytes{'{', '\\', 'r', 't', 'f', '}'}}));
  EXPECT_EQ(xclip_out("UTF8_STRING"), text);
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), text);
  EXPECT_EQ(xclip_out("text/html"), "<b>x</b>");
  EXPECT_EQ(xclip_out("text/rtf"), "{\\rtf}");
  EXPECT_EQ(xclip_out("Zorvane.Internal"), std::string(1, '\x01'));
  const std::string targets = xclip_out("TARGETS");
  for (const char* t : {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "text/html", "Zorvane.Internal"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  }
  EXPECT_EQ(targets.find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_EQ(xclip_out("UTF8_STRING", "primary"), "<failed>");  // PRIMARY only when asked
}

TEST_F(X11Owner, LargeDataGoesInParts) {
  std::string big(1 << 20, 'a');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('0' + i % 10);
  ASSERT_TRUE(write_clipboard(*owner_, big, false, std::nullopt));
  EXPECT_EQ(xclip_out("UTF8_STRING"), big);
  EXPECT_EQ(xclip_out("UTF8_STRING"), big);  // the content stays after a transfer
}

TEST_F(X11Owner, FilesSecretsAndPrimary) {
  WriteOptions both;
  both.selections = WriteSelections::ClipboardAndPrimary;
  ASSERT_TRUE(write_media_clipboard(*owner_, FilesPayload{{"/tmp/a b.txt"}}, both));
  EXPECT_EQ(xclip_out("text/uri-list"), "file:///tmp/a%20b.txt\r\n");
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b.txt");
  EXPECT_EQ(xclip_out("text/uri-list", "primary"), "file:///tmp/a%20b.txt\r\n");
  ASSERT_TRUE(write_clipboard(*owner_, "code", true, std::nullopt));
  EXPECT_EQ(xclip_out("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(xclip_out("UTF8_STRING"), "code");
}

TEST_F(X11Owner, AnotherProgramTakesTheClipboardOver) {
  ASSERT_TRUE(write_clipboard(*owner_, "ours", false, std::nullopt));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "ours");
  Child xclip({"xclip", "-i", "-selection", "clipboard", "-quiet"}, xvfb_->display());
  ASSERT_TRUE(xclip.started());
  xclip.write_stdin("theirs");
  std::string got;
  for (int i = 0; i < 100 && (got = xclip_out("UTF8_STRING")) != "theirs"; ++i) usleep(20'000);
  EXPECT_EQ(got, "theirs");
  ASSERT_TRUE(write_clipboard(*owner_, "ours again", false, std::nullopt));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "ours again");
}

TEST_F(X11Owner, TheReaderSeesTheMarkerAndTheExclusion) {
  X11Options options;
  options.display = xvfb_->display();
  auto reader = open_x11_clipboard(options);
  ASSERT_TRUE(reader) << reader.error().message();
  Clipboard& cb = **reader;
  const FormatId internal = register_clipboard_format(cb, "Zorvane.Internal");
  const FormatId exclude = register_clipboard_format(cb, "ExcludeClipboardContentFromMonitorProcessing");
  const std::uint32_t before = cb.sequence_number();
  ASSERT_TRUE(write_clipboard(*owner_, "secret", true, std::nullopt));
  // The reader asks once it has had the notice of the change, as the watcher does: a notice that
  // comes during a request ends that request unanswered.
  for (int i = 0; i < 250 && cb.sequence_number() == before; ++i) usleep(20'000);
  ASSERT_NE(cb.sequence_number(), before) << "the reader never saw the change";
  EXPECT_TRUE(cb.format_available(internal));
  EXPECT_TRUE(cb.format_available(exclude));
  ASSERT_TRUE(cb.open());
  EXPECT_EQ(read_clipboard_text(cb), "secret");
  cb.close();
}

}  // namespace
}  // namespace zorvane::platform::x11
