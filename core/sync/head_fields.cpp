/*
 * Splits a header block into the text meant for the HTTP parser and the Content-Length value, in
 * one pass over the lines. What happened to the previous line is remembered, since a folded line
 * has to share the fate of the field it continues.
 */
#include "core/sync/head_fields.hpp"

#include "base/text.hpp"

namespace zorvane::sync {
namespace {

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

HeadHeader split_head_header(std::string_view block) {
  enum class Last { Kept, Taken, Dropped };  // what became of the field the line before
  HeadHeader out;
  Last last = Last::Kept;
  bool status_line = true;
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    // The line keeps its CRLF, so the lines copied to `rest` stay byte for byte as sent; a last
    // line without CRLF is taken whole.
    const auto line = block.substr(0, end == std::string_view::npos ? block.size() : end + 2);
    block.remove_prefix(line.size());
    const auto text = line.substr(0, end == std::string_view::npos ? line.size() : end);
    Last now = Last::Kept;
    if (!status_line && !text.empty()) {
      if (text.front() == ' ' || text.front() == '\t') {  // a folded line continues its field
        now = last;
        if (now == Last::Taken) *out.content_length += std::string(text);
      } else if (const auto colon = text.find(':');
                 colon != std::string_view::npos && base::iequals_ascii(text.substr(0, colon), "content-length")) {
        const auto value = text.substr(colon + 1);
        if (!out.content_length) {
          now = Last::Taken;
          out.content_length = std::string(value);
        } else {
          now = Last::Dropped;
          // " 12" and "12 " agree, while "12" and "13" blank the value. Once blank it stays blank,
          // whatever later lines say.
          if (trim(value) != trim(*out.content_length)) out.content_length = std::string();
        }
      }
    }
    status_line = false;
    last = now;
    if (now == Last::Kept) out.rest += line;
  }
  return out;
}

}  // namespace zorvane::sync
