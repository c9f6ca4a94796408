// A HEAD answer has no body, so its Content-Length only describes the resource (a stored blob's
// size). The HTTP parser refuses any value but plain digits ("+7" among them) and with it the whole
// answer, so the client reads a HEAD's header block as text first: its Content-Length lines are set
// aside with their value as sent (judged later by parse_content_length) and the rest goes through
// the parser as usual.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::sync {

struct HeadHeader {
  std::string rest;                           // the block without its Content-Length lines
  // The first one's value as sent (folded lines joined); empty when a later one differs from it,
  // which no rule reads as a size.
  std::optional<std::string> content_length;
};

// `block` is a status line and header lines, each ended by CRLF, then the empty line.
[[nodiscard]] HeadHeader split_head_header(std::string_view block);

}  // namespace zorvane::sync
