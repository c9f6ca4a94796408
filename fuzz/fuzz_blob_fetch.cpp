// Receives an item's original from a hostile member over a blob link, into a partial file in a
// folder of the fuzzer's own. The member's side of the link is scripted by the input:
//
//   byte 0        flags: bit 0 the description's digest is the original's (else another one),
//                 bit 1 the digest has the wrong length, bit 2 the partial file already holds the
//                 original's first bytes (else other bytes)
//   bytes 1..3    the description's size (big-endian, at most 1 MiB)
//   bytes 4..6    how many bytes the partial file holds before the attempt (it may hold more
//                 than the size)
//   then ops:     'H' blob_have with the true size, 'h' + 8 bytes blob_have with that size,
//                 'c' + 3 bytes a chunk of that length of the original from where the member
//                 stands (it moves on), 's' + 3 bytes the member moves to that offset (within 2 MiB), 'x' + 2
//                 bytes a chunk of that length of other bytes, 'n' blob_none, 'p' ping,
//                 'k' + 1 byte close with that reason, 'j' + 2 bytes a frame body of that length
//                 taken from the input, 'L' + 4 bytes a bare length prefix (the frames after it
//                 are whatever the reader makes of them), anything else ends the script. The link
//                 then ends.
//
// Invariants: the partial folder holds the partial file only; the file never grows past the size;
// what it holds is its earlier bytes (when they were kept) followed by the chunks sent, in order;
// the count and the running digest are the file's; Complete means the whole size is held; a held
// file passes the digest check exactly when its bytes have the described digest. A failure is an
// error, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/hash.hpp"
#include "core/peer/blob_link.hpp"
#include "core/peer/media/blob_fetch.hpp"
#include "core/peer/media/blob_transfer.hpp"
#include "fuzz_link_support.hpp"
#include "fuzz_support.hpp"

namespace zp = zorvane::peer;
namespace zs = zorvane::store;
namespace zu = zorvane::base;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using zorvane::fuzzing::die;
using namespace std::chrono_literals;

namespace {

constexpr const char* kName = "fuzz_blob_fetch";
constexpr const char* kItem = "01J0000000000000000000000P";
constexpr std::size_t kMaxSize = 1 << 20;

const fs::path& root() { return zorvane::fuzzing::own_temp_dir("zorvane-fuzz-blob"); }

void remove_root() {
  std::error_code ec;
  fs::remove_all(root(), ec);
}

struct World {
  asio::io_context io;
  zu::BlockingPool pool{1};
  std::shared_ptr<zp::PeerNode> node;
  std::shared_ptr<zp::BlobDownloads> downloads;
};

World& world() {
  static World* w = [] {
    remove_root();
    auto* out = new World;
    out->node = zorvane::fuzzing::open_fuzz_node(kName, out->io, out->pool, root() / "store");
    out->downloads = std::make_shared<zp::BlobDownloads>(out->node, out->pool);
    return out;
  }();
  return *w;
}

// The original's bytes, and more of the same pattern past its largest size for a member that
// serves from further on.
std::span<const std::uint8_t> original_range(std::uint64_t from, std::uint64_t n) {
  static const std::vector<std::uint8_t> pattern = [] {
    std::vector<std::uint8_t> out(4 * kMaxSize);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 7 + 3) ^ (i >> 9));
    return out;
  }();
  from %= 2 * kMaxSize;
  return std::span(pattern).subspan(from, n);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  zorvane::fuzzing::InputReader in{std::string_view(reinterpret_cast<const char*>(data), size)};
  const auto flags = static_cast<std::uint8_t>(in.number(1));
  const std::uint64_t declared = in.number(3) % (kMaxSize + 1);
  const std::uint64_t held_before = in.number(3) % (kMaxSize + 1);

  // The partial file as an earlier attempt left it.
  const fs::path folder = root() / "partial";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  const fs::path path = folder / (std::string(kItem) + ".part");
  const auto kept = original_range(0, held_before);
  std::vector<std::uint8_t> before(kept.begin(), kept.end());
  if ((flags & 4) == 0) {
    for (auto& b : before) b = static_cast<std::uint8_t>(~b);
  }
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
  }
  if (held_before > declared) before.clear();  // a longer file cannot be the original's

  zs::MediaDesc desc;
  desc.kind = zs::MediaKind::Image;
  desc.size = declared;
  const auto real_digest = zu::sha256({original_range(0, declared)});
  std::vector<std::uint8_t> digest(real_digest.begin(), real_digest.end());
  if ((flags & 1) == 0) digest[0] ^= 1;
  if ((flags & 2) != 0) digest.pop_back();
  desc.digest = digest;

  // The member's script, and every chunk it sends in order as far as the reader can tell.
  std::string wire;
  std::vector<std::uint8_t> sent = before;
  bool framed = true;  // the reader still sees the frames the script meant
  std::uint64_t position = held_before;
  for (bool more = true; more && !in.empty();) {
    std::optional<zp::Frame> frame;
    switch (in.take(1).front()) {
      case 'H': frame = zp::Frame{zp::Frame::BlobHave{declared}}; break;
      case 'h': frame = zp::Frame{zp::Frame::BlobHave{in.number(8)}}; break;
      case 'c': {
        // A chunk somewhat above the largest a member may send is as good as any longer one.
        const std::uint64_t n = in.number(3) % (zp::kBlobChunkBytes + 4097);
        const auto bytes = original_range(position, n);
        frame = zp::Frame{zp::Frame::BlobChunk{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
        position += n;
        break;
      }
      case 's': position = in.number(3); break;
      case 'x': {
        std::vector<std::uint8_t> other(in.number(2), 0xA5);
        frame = zp::Frame{zp::Frame::BlobChunk{std::move(other)}};
        break;
      }
      case 'n': frame = zp::Frame{zp::Frame::BlobNone{}}; break;
      case 'p': frame = zp::Frame{zp::Frame::Ping{}}; break;
      case 'k': {
        const auto reason = static_cast<std::uint8_t>(in.number(1) % (zp::kCloseReasonCount + 1));
        frame = zp::Frame{zp::Frame::Close{static_cast<zp::CloseReason>(reason)}};
        break;
      }
      case 'j': {
        const auto body = in.take(in.number(2));
        zorvane::fuzzing::append_framed_body(wire, body);
        if (framed) {
          if (auto read = zp::Frame::from_json(body)) {
            if (const auto* chunk = read->get_if<zp::Frame::BlobChunk>()) {
              sent.insert(sent.end(), chunk->data.begin(), chunk->data.end());
            }
          }
        }
        break;
      }
      case 'L': wire.append(in.take(4)); framed = false; break;
      default: more = false; break;
    }
    if (!frame) continue;
    // A close reason outside the list does not encode: the script ends there.
    auto encoded = zp::encode_frame(*frame);
    if (!encoded) break;
    wire += *encoded;
    if (const auto* chunk = frame->get_if<zp::Frame::BlobChunk>(); chunk && framed) {
      sent.insert(sent.end(), chunk->data.begin(), chunk->data.end());
    }
  }

  auto opened = zp::read_peer_blob_file(path, declared);
  if (!opened) die(kName, "the partial file does not open", opened.error().message());
  zp::PartialBlobFile partial = std::move(*opened);
  if (partial.held != before.size()) die(kName, "the partial file's count is not what it kept");

  zp::Digest expected{};
  if (digest.size() == expected.size()) std::copy(digest.begin(), digest.end(), expected.begin());
  std::optional<tl::expected<zp::FetchAttempt, zp::PeerDownloadError>> result;
  zp::Digest member{};
  member.fill(0x11);
  zorvane::fuzzing::run_scripted_link(kName, w.io, w.pool, w.node->links(), member, std::move(wire), nullptr,
                                      [&](zp::SessionLink link) -> zu::Task<void> {
                                        auto fetching = zp::fetch_blob_over_link(*w.downloads, kItem, desc, expected,
                                                                                 partial, zu::CancelToken(),
                                                                                 std::move(link));
                                        result = co_await std::move(fetching);
                                      });
  if (!result) die(kName, "the attempt has no outcome");

  if (!result->has_value() && result->error().kind != zp::PeerDownloadError::Kind::Save) {
    die(kName, "an attempt failed with another error than a write's", result->error().message());
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    ++files;
    if (e.path() != path) die(kName, "a file beside the partial file", e.path().string());
  }
  if (files != 1) die(kName, "the partial file is gone");
  const std::string held = read_file(path);
  if (held.size() != partial.held) die(kName, "the count is not the file's length");
  if (partial.held > declared) die(kName, "the file grew past the size");
  const auto same = [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; };
  if (held.size() > sent.size() || !std::equal(held.begin(), held.end(), sent.begin(), same)) {
    die(kName, "the file is not its earlier bytes followed by the chunks sent");
  }
  if (*result && **result == zp::FetchAttempt::Complete && partial.held != declared) {
    die(kName, "Complete without the whole size");
  }
  const auto file_digest = zu::sha256({std::span(reinterpret_cast<const std::uint8_t*>(held.data()), held.size())});
  if (partial.sha.peek() != file_digest) die(kName, "the running digest is not the file's");
  if (digest.size() == expected.size()) {
    const bool matches = std::equal(file_digest.begin(), file_digest.end(), digest.begin());
    if (zp::verify_blob_digest(partial.sha, desc, expected) != matches) {
      die(kName, "the digest check disagrees with the file's digest");
    }
  }
  return 0;
}
