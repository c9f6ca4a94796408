#include "core/peer/wire/frame_stream.hpp"

#include <boost/asio/ssl/error.hpp>

namespace zorvane::peer {

IoError io_error_of(const boost::system::error_code& ec) {
  // A TLS peer that closes its socket without the closing alert ends the stream too.
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
    return IoError{IoError::Kind::UnexpectedEof, "early eof"};
  }
  return IoError{IoError::Kind::Other, ec.message()};
}

namespace detail {

tl::expected<ReadFrame, FrameReadError> parse_body(const std::vector<std::uint8_t>& body) {
  auto frame = Frame::from_json(std::span<const std::uint8_t>(body));
  if (!frame) return tl::unexpected(FrameReadError{FrameReadError::Kind::Malformed, {}, 0, std::move(frame.error().message)});
  return ReadFrame{std::move(*frame), static_cast<std::uint32_t>(body.size())};
}

}  // namespace detail

}  // namespace zorvane::peer
