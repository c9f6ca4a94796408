// Feeds arbitrary bytes to the CF_HTML parser and checks what it returns: a non-blank UTF-8
// fragment of at most 1 MiB. Valid UTF-8 input, and the HTML an X11 owner's "text/html" gives,
// is also wrapped as a fragment and must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/formats.hpp"
#include "platform/selection_data.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_cf_html: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zp = zorvane::platform;
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto fragment = zp::parse_cf_html(bytes)) {
    if (fragment->size() > zp::kMaxRichBytes) die("fragment above the limit");
    if (!zorvane::base::is_valid_utf8(*fragment)) die("fragment is not UTF-8");
    if (zorvane::base::trim_white_space(*fragment).empty()) die("blank fragment");
  }
  const auto round_trip = [](std::string_view text) {
    if (zorvane::base::is_valid_utf8(text) && text.find('\0') == std::string_view::npos &&
        !zorvane::base::trim_white_space(text).empty() &&
        text.find("<!--EndFragment-->") == std::string_view::npos) {
      const auto back = zp::parse_cf_html(zp::build_cf_html(text));
      if (!back || *back != text) die("built document does not parse back");
    }
  };
  round_trip(std::string_view(reinterpret_cast<const char*>(data), size));
  // An X11 owner's "text/html", as the backend wraps it.
  const std::string html = zp::html_target_text(bytes);
  if (html.find('\0') != std::string::npos) die("NUL in the HTML of a target");
  round_trip(html);
  // Run for crashes and sanitizer reports only; the result has nothing to check against.
  (void)zp::check_rtf_payload(bytes);
  return 0;
}
