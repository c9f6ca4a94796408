// Feeds arbitrary bytes to the readers of what a LAN peer sends before any check of who it is: a
// frame body, a length-prefixed frame on a stream, and the roster records a roster frame or a
// pairing delivery carries. Whatever reads must write, and read back equal; a frame read from a
// stream must be the same frame as its body read alone, and no read may take more than the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "core/peer/wire/frame.hpp"
#include "core/peer/wire/frame_stream.hpp"
#include "core/peer/roster_chain.hpp"
#include "core/peer/wire/roster_records.hpp"
#include "base/json.hpp"
#include "fuzz/fuzz_support.hpp"

namespace zj = zorvane::json;
namespace zp = zorvane::peer;

namespace {

[[noreturn]] void die(const char* what, std::string_view text) { zorvane::fuzzing::die("fuzz_peer_frame", what, text); }

struct BytesStream {
  std::string_view in;
  std::size_t at = 0;
  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    if (at == in.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(in.data() + at, in.size() - at));
    at += n;
    return n;
  }
};

template <class T>
void round_trip(std::string_view input) {
  auto v = zj::from_json<T>(input);
  if (v) zorvane::fuzzing::check_json_round_trip("fuzz_peer_frame", *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto frame = zp::Frame::from_json(input);
  if (frame) {
    auto bytes = zp::encode_frame(*frame);
    if (!bytes) die("a read frame does not encode", bytes.error().message);
    if (std::string_view(*bytes).substr(4) != zj::to_json(*frame).value_or(std::string())) {
      die("an encoded frame differs from the JSON writer's text", *bytes);
    }
    auto back = zp::Frame::from_json(std::string_view(*bytes).substr(4));
    if (!back || !(*back == *frame)) die("a frame does not read back", *bytes);
  }
  // The same bytes as a stream of frames under a small limit: every read frame must read alone too.
  BytesStream stream{input};
  for (int i = 0; i < 8; ++i) {
    const std::size_t before = stream.at;
    auto r = zp::read_frame(stream, 4096);
    if (!r) {
      if (r.error().kind == zp::FrameReadError::Kind::TooLarge && stream.at != before + 4) {
        die("a too-large body was read", input);
      }
      break;
    }
    if (r->length > 4096) die("a frame above the limit was read", input);
    auto alone = zp::Frame::from_json(input.substr(before + 4, r->length));
    if (!alone || !(*alone == r->frame)) die("a stream frame differs from its body", input);
  }
  round_trip<zp::SignedRoster>(input);
  round_trip<zp::Roster>(input);
  round_trip<zp::MovedBody>(input);
  if (auto list = zp::parse_signed_roster(input)) zorvane::fuzzing::check_json_round_trip("fuzz_peer_frame", *list);
  // The chain's structural checks of a received body; what passes them names its host as a member
  // whose id is its certificate's fingerprint.
  const zp::SignedRoster received{std::string(input), {}};
  if (auto r = zp::check_roster_members(received)) {
    if (!zp::roster_has_member(*r, r->host) || r->version == 0) die("a roster passed without its host", input);
    if (zp::signed_size(received) == 0) die("a passing roster has no size", input);
  }
  return 0;
}
