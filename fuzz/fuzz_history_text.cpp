// Feeds arbitrary bytes to the text history's readers of outside text: the search text (terms,
// full-text quoting and the statements built from it), the classification tests of a copied text,
// the derived columns of a stored text, a detached media record, and a LAN peer's rich forms.
// No term may ever change the text of a statement; what reads must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/store/history/capture.hpp"
#include "core/store/classify.hpp"
#include "core/store/history/detached_media.hpp"
#include "core/store/history/rich.hpp"
#include "core/store/history/search.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "fuzz/fuzz_support.hpp"

namespace zs = zorvane::store;
namespace zj = zorvane::json;

namespace {

// Being noreturn lets the checks below test a result and then dereference it with no else branch:
// after a failed test, control never comes back.
[[noreturn]] void die(const char* what, std::string_view text) { zorvane::fuzzing::die("fuzz_history_text", what, text); }

// Steps through the text one decoded character at a time. Where decoding fails it skips a single
// byte, so malformed input still moves forward and the loop ends.
bool contains_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t next = i;
    const auto c = zorvane::base::next_utf8(s, next);
    if (!c) {
      ++i;
      continue;
    }
    if (zorvane::base::is_unicode_white_space(*c)) return true;
    i = next;
  }
  return false;
}

void check_search(std::string_view input) {
  const auto terms = zs::split_search_terms(input);
  std::string placeholders;
  for (const auto& t : terms) {
    if (t.empty() || contains_white_space(t)) die("a term is empty or holds white space", t);
    const std::string quoted = zs::quote_fts_term(t);
    std::string back;
    // Undoes the quoting by hand, between the outer quotes: for the term a"b, quoted as "a""b", it
    // keeps a, keeps one quote and skips its twin, then keeps b.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
      back.push_back(quoted[i]);
      if (quoted[i] == '"') ++i;  // the doubled quote
    }
    if (quoted.front() != '"' || quoted.back() != '"' || back != t) die("quoting does not round-trip", t);
    // A term of the same length class, made of plain letters.
    std::size_t chars = 0;
    // Counts characters rather than bytes, with a malformed byte counting as one, so a two-byte
    // letter alone is in the short class.
    for (std::size_t i = 0; i < t.size(); ++chars) {
      std::size_t next = i;
      i = zorvane::base::next_utf8(t, next) ? next : i + 1;
    }
    placeholders += (chars >= 3 ? "xxx " : "x ");
  }
  zs::SearchQuery q;
  q.text = std::string(input);
  q.limit = 50;
  q.source_app = std::string(input);
  q.device_id = std::string(input.substr(0, input.size() / 2));
  // Starts as a copy, so the limit and all other fields match and only the three texts replaced
  // below can make the statements differ.
  zs::SearchQuery plain = q;
  plain.text = placeholders;
  // A blank application name is replaced by an empty one and any other by a fixed word, so both
  // queries agree on whether that filter is present. The device below is tested for emptiness
  // without trimming.
  plain.source_app = zorvane::base::trim_white_space(input).empty() ? std::string() : std::string("app");
  plain.device_id = q.device_id->empty() ? std::string() : std::string("dev");
  const zs::BuiltSearch a = zs::build_search(q);
  const zs::BuiltSearch b = zs::build_search(plain);
  // Parameters are compared by number only, since their values come from the differing texts.
  if (a.shape != b.shape || a.count_sql != b.count_sql || a.rows_sql != b.rows_sql ||
      a.count_params.size() != b.count_params.size() || a.row_params.size() != b.row_params.size()) {
    die("the search text changed a statement", input);
  }
}

void check_classify(std::string_view input) {
  const std::string_view trimmed = zorvane::base::trim_white_space(input);
  // Compares addresses, not content: the trimmed text must be a view into the input, even when
  // nothing is left of it.
  if (trimmed.data() < input.data() || trimmed.data() + trimmed.size() > input.data() + input.size()) {
    die("trimming left the text", input);
  }
  // Run for crashes and sanitizer reports only; the result has nothing to check against.
  (void)zs::classify_item(1, input, input);
  (void)zs::looks_like_code(input);
  // Tests the trimmed text, so blanks around a link are accepted and only those inside it fail.
  if (zs::looks_like_link(input) && contains_white_space(trimmed)) die("a link with white space", input);
  (void)zs::is_default_blacklisted(zs::build_platform_index(), input);
  // The checks from here on hold for valid UTF-8 only.
  if (!zorvane::base::is_valid_utf8(input)) return;
  const zs::TextMetrics m = zs::text_metrics(input);
  if (!input.starts_with(m.preview) || !zorvane::base::is_valid_utf8(m.preview)) die("preview is not a prefix", input);
  if (zorvane::base::utf8_scalar_count(input).value_or(0) != m.char_count) die("character count", input);
  // A text of exactly the limit still counts as short. For a longer one, nothing is asserted about
  // this field.
  if (input.size() <= zs::kFtsIndexedBytes && m.fts_chars) die("a short text got fts_chars", input);
}

void check_snapshot(std::string_view input) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  auto s = zs::parse_item_snapshot(bytes);
  if (!s) return;
  auto text = zj::to_json(*s);
  if (!text) die("a read record does not write", text.error().message);
  auto again = zs::parse_item_snapshot(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!again) die("a written record does not read back", *text);
  auto twice = zj::to_json(*again);
  // Compares the two written texts, not the input, which may be spaced differently and still read
  // to the same record.
  if (!twice || *twice != *text) die("a record changed in a round trip", *text);
}

void check_rich(std::string_view input) {
  zs::WireRich wire;
  wire.op = "01J00000000000000000000000";
  wire.ts = 7;
  // The first half becomes the HTML and the rest the RTF, so 5 bytes split into 2 and 3.
  wire.html = std::string(input.substr(0, input.size() / 2));
  wire.rtf = std::string(input.substr(input.size() / 2));
  const auto forms = zs::rich_from_wire(wire);
  if (!forms) return;
  // Forms read from the wire must already be sanitized, so a second pass has to leave them equal.
  if (zs::sanitize_rich_forms(*forms) != forms) die("wire forms are not clean", input);
  if (forms->rtf && (forms->rtf->size() < 5 || forms->rtf->size() > zs::kMaxRichRtfBytes)) die("rtf size", input);
  const zs::WireRich sent = zs::rich_to_wire(forms, wire.ts, wire.op);
  // Sends with the same time and operation id as the first record, so the forms are all that could
  // differ.
  if (zs::rich_from_wire(sent) != forms) die("rich forms changed on the wire", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_search(input);
  check_classify(input);
  check_snapshot(input);
  check_rich(input);
  return 0;
}
