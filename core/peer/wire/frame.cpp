/*
 * Encodes frames as length-prefixed bytes, reads bodies back through the JSON layer and cuts
 * operation batches into parts. encode_frame counts the body, writes it behind a four-byte gap and
 * fills in the prefix last; frame_length decodes that prefix. Nothing here keeps state between
 * calls.
 */
#include "core/peer/wire/frame.hpp"

#include <utility>

namespace zorvane::peer {

bool read_wire_uint(json::detail::Reader& r, std::uint64_t max, std::string_view type_name, std::uint64_t& out) {
  if (r.peek() == '-') {
    const char* at = r.pos();
    const char* p = at + 1;
    // Only a zero that ends the number counts: "-0," is refused here, while "-05" and "-0.5" are
    // left to read_unsigned.
    const bool minus_zero = p < r.end() && *p == '0' &&
                            (p + 1 == r.end() || std::string_view(",}] \t\r\n").find(p[1]) != std::string_view::npos);
    if (minus_zero) return r.invalid_value("integer `-0`", type_name, at);
  }
  return json::detail::read_unsigned(r, max, type_name, out);
}

std::string_view Frame::tag() const noexcept {
  return std::visit([](const auto& alt) { return std::remove_cvref_t<decltype(alt)>::json_word; }, v);
}

tl::expected<Frame, json::Error> Frame::from_json(std::string_view body) { return json::from_json<Frame>(body); }

tl::expected<Frame, json::Error> Frame::from_json(std::span<const std::uint8_t> body) {
  return json::from_json<Frame>(body);
}

tl::expected<std::string, IoError> encode_frame(const Frame& frame) {
  // The exact size is counted first (a cheap pass), so that the body is written straight into the
  // buffer that goes on the wire, each text escaped in one pass, with no copy and no regrowth.
  const std::uint64_t n = json::json_size(frame);
  std::string buf;
  if (n <= kMaxFrameBody) {
    buf.resize(4 + n);
    auto w = json::write_json_to(std::span<char>(buf.data() + 4, n), frame);
    if (!w) return tl::unexpected(IoError{IoError::Kind::Other, std::move(w.error().message)});
    // The buffer was sized by the count, so a shorter body would leave zero bytes at its end that
    // the prefix still announces.
    if (*w != n) return tl::unexpected(IoError{IoError::Kind::Other, "frame written shorter than counted"});
  } else if (auto w = json::to_json(frame); !w) {
    // Too large either way; a text that is not UTF-8 is still the reason given first.
    return tl::unexpected(IoError{IoError::Kind::Other, std::move(w.error().message)});
  }
  if (n > kMaxFrameBody) {
    return tl::unexpected(IoError{IoError::Kind::InvalidData, "frame of " + std::to_string(n) + " bytes"});
  }
  // Highest byte first: a body of 300 bytes gets the prefix 00 00 01 2c.
  for (int i = 0; i < 4; ++i) buf[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return tl::expected<std::string, IoError>(std::move(buf));
}

std::uint32_t frame_length(std::span<const std::uint8_t, 4> p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::string FrameReadError::text() const {
  switch (kind) {
    case Kind::TooLarge: return "frame of " + std::to_string(length) + " bytes";
    case Kind::Malformed: return message;
    case Kind::Io: break;
  }
  return io.message;
}

std::vector<store::OpBatch> split_op_batch(store::OpBatch batch) {
  std::vector<store::OpBatch> parts;
  store::OpBatch current;
  std::uint64_t charge = 0;
  for (store::PeerOp& op : batch.ops) {
    const std::uint64_t size = store::serialize_counted(op);
    // Two operations of 2097151 bytes are charged 2097152 each and fill a part exactly; a third
    // starts the next one. The check for an empty part lets an oversized operation in alone, and
    // whatever follows it then opens a new part.
    if (!current.ops.empty() && charge + size + 1 > kOpBatchPartLimit) {
      current.more = true;
      parts.push_back(std::move(current));
      current = store::OpBatch{};
      charge = 0;
    }
    current.ops.push_back(std::move(op));
    charge += size + 1;
  }
  // The last part takes over the caller's own flag, so a batch that was already one of several
  // still says that more follows.
  if (!current.ops.empty()) {
    current.more = batch.more;
    parts.push_back(std::move(current));
  }
  return parts;
}

}  // namespace zorvane::peer
