/*
 * Builds a form-encoded query in one string: encode_query places the separators and append_form
 * escapes the names and values, so a "&" or "=" inside a value cannot be taken for a separator.
 */
#include "core/sync/query.hpp"

namespace zorvane::sync {
namespace {

void append_form(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes from 0x80 up give a valid index into kHex: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

std::string encode_query(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A non-empty out means a pair came before, since even an empty pair writes "=".
    if (!out.empty()) out.push_back('&');
    append_form(out, name);
    out.push_back('=');
    append_form(out, value);
  }
  return out;
}

}  // namespace zorvane::sync
