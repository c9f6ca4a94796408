#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"

namespace zorvane::base {

namespace {

constexpr std::size_t kMaxTokenBytes = 1024;

// Length of the character at `pos` (pos < text.size()): a valid sequence's length, else 1.
std::size_t char_len_at(std::string_view text, std::size_t pos) noexcept {
  std::size_t next = pos;
  if (next_utf8(text, next)) return next - pos;
  return 1;
}

struct Prefix {
  std::size_t bytes = 0;
  std::size_t chars = 0;
};

// The longest run of whole characters from the start that fits in `max_bytes`.
Prefix prefix_within(std::string_view text, std::size_t max_bytes) noexcept {
  Prefix p;
  while (p.bytes < text.size()) {
    const std::size_t len = char_len_at(text, p.bytes);
    if (len > max_bytes - p.bytes) break;
    p.bytes += len;
    ++p.chars;
  }
  return p;
}

bool is_white_space(char32_t c) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Start of the white space that ends the text (text.size() when there is none). Only a character
// that decodes and reaches the end exactly is looked at, so invalid bytes stop the trim.
std::size_t trailing_space_start(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // A character has at most three continuation bytes.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const auto c = next_utf8(text, pos);
    if (!c || pos != end || !is_white_space(*c)) break;
    end = start;
  }
  return end;
}

std::size_t leading_space_end(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = next_utf8(text, next);
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return pos;
}

bool is_invisible(char32_t c) noexcept {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) ||
         c == 0xFEFF;
}

bool is_token_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string normalize_text(std::string_view text) {
  // CR and LF are both white space, so trimming first and converting the rest gives the same text.
  text = trim_white_space(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t cr = text.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, cr - i)).push_back('\n');
    i = cr + 1;
    if (i < text.size() && text[i] == '\n') ++i;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  const std::size_t begin = leading_space_end(text);
  // An all-space text gives the empty view at its end, so the result always lies inside `text`.
  if (begin == text.size()) return text.substr(begin);
  const std::size_t end = trailing_space_start(text);
  return text.substr(begin, end - begin);
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) pos += char_len_at(text, pos);
  return std::string(text.substr(0, pos));
}

std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  return text.substr(0, prefix_within(text, max_bytes).bytes);
}

std::optional<std::size_t> char_count_within(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return std::nullopt;
  return prefix_within(text, max_bytes).chars;
}

bool is_printable_token(std::string_view bytes) noexcept {
  if (bytes.empty() || bytes.size() > kMaxTokenBytes) return false;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 33 || b > 126) return false;
  }
  return true;
}

std::string keep_token_chars(std::string_view text, std::size_t n) {
  // The kept characters are all ASCII, and no byte of a multi-byte character is ASCII, so a byte
  // walk keeps exactly what a character walk would.
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if (is_token_char(c)) out.push_back(c);
  }
  return out;
}

std::string strip_invisible_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = next_utf8(text, pos);
    if (!c) {
      out.push_back(text[start]);
      pos = start + 1;
      continue;
    }
    if (!is_invisible(*c)) out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string normalize_app_name(std::string_view name) { return unicode_lower(trim_white_space(name)); }

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace zorvane::base
