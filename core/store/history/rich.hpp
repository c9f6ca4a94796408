#pragma once
// Rich forms (HTML, RTF) of text items: cleaning, the `item_rich` row and its stamp.
//
// The stamp (ts, op) orders changes of an item's rich forms so that LAN peers can exchange them as
// a last-writer-wins value. A text item without a row has the implicit stamp (created_at, own id).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/peer_records.hpp"
#include "core/store/store_error.hpp"

namespace zorvane::store {

inline constexpr std::size_t kMaxRichHtmlBytes = 1'048'576;
inline constexpr std::size_t kMaxRichRtfBytes = 1'048'576;
// The base64 length of 1 MiB: the longest RTF text accepted from the LAN wire.
inline constexpr std::size_t kMaxWireRtfChars = 1'398'104;

// The optional HTML text and RTF bytes of a text capture or of a stored text item. Both absent
// means no rich forms.
struct CapturedRich {
  std::optional<std::string> html;
  std::optional<std::vector<std::uint8_t>> rtf;
  friend bool operator==(const CapturedRich&, const CapturedRich&) = default;
};

struct RichStamp {
  std::int64_t ts = 0;
  std::string op;
  // By ts, then op byte by byte (a prefix is smaller).
  friend auto operator<=>(const RichStamp& a, const RichStamp& b) {
    if (auto c = a.ts <=> b.ts; c != 0) return c;
    const int r = std::string_view(a.op).compare(b.op);
    return r < 0 ? std::strong_ordering::less : r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  friend bool operator==(const RichStamp&, const RichStamp&) = default;
};

// One row of item_rich; `forms` is absent when both columns are NULL.
struct ItemRich {
  std::optional<CapturedRich> forms;
  std::int64_t ts = 0;
  std::string op;
};

// Keeps HTML of 1 byte to 1 MiB without NUL bytes, and RTF (trailing NULs dropped) of 5 bytes to
// 1 MiB that begins with "{\rtf"; none when neither survives.
[[nodiscard]] std::optional<CapturedRich> sanitize_rich_forms(const CapturedRich& in);

// The stamp of a local capture that replaces the forms of an item whose stamp is `previous`: the
// capture time, or one above the previous stamp's time when that is later (saturating).
[[nodiscard]] std::int64_t next_rich_ts(std::int64_t at, const std::optional<RichStamp>& previous);

// RTF travels as base64url with "=" padding.
[[nodiscard]] WireRich rich_to_wire(const std::optional<CapturedRich>& forms, std::int64_t ts, std::string op);
// The forms of a wire record, cleaned; an RTF text that is too long or does not decode is dropped.
[[nodiscard]] std::optional<CapturedRich> rich_from_wire(const WireRich& wire);

}  // namespace zorvane::store
