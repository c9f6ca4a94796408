// Serves an item's original on a blob link to a hostile member, from files in a folder of the
// fuzzer's own. The input first lays out the original, then scripts the member's requests:
//
//   bytes 0..5    the two files' sizes on disk (3 bytes each, big-endian, at most 384 KiB)
//   bytes 6..7    how the service lists them: per file a signed byte added to its real size (a
//                 file that changed since it was recorded)
//   then ops:     'g' + 1 + 8 bytes blob_get: flags (bit 0 another item, bit 1 another digest) and
//                 the offset; 'p' ping; 'h' a blob_have (a frame the server does not take); 'j' + 2
//                 bytes a frame body of that length taken from the input; anything else ends the
//                 script, then the link ends.
//
// Invariants: every request the server answers gets blob_none (nothing to serve, or an offset past
// the end) or blob_have with the listed size followed by chunks from the asked offset to the end:
// at most 256 KiB each, all but the last of exactly that size, holding the listed files' bytes end
// to end; a file shorter than listed ends the link before any of its missing bytes. Whatever the
// member sends, the server answers in order and ends with at most a close frame, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/peer/blob_link.hpp"
#include "core/peer/blob_link_service.hpp"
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

constexpr const char* kName = "fuzz_blob_serve";
constexpr const char* kItem = "01J0000000000000000000000P";
constexpr std::size_t kMaxFile = 384 * 1024;

// One item, served from the files the input laid out under their listed sizes.
class FuzzBlobService final : public zp::BlobService {
 public:
  zs::StoreResult<std::optional<zp::ServedMedia>> media_for_item(const std::string& item,
                                                                 const zp::Digest& digest) override {
    if (item != kItem || digest != served_digest()) return std::optional<zp::ServedMedia>();
    return media;
  }
  static zp::Digest served_digest() {
    zp::Digest d{};
    d.fill(0x5A);
    return d;
  }
  zp::ServedMedia media;
};

const fs::path& root() { return zorvane::fuzzing::own_temp_dir("zorvane-fuzz-blob-serve"); }

struct World {
  asio::io_context io;
  zu::BlockingPool pool{1};
  std::shared_ptr<zp::PeerNode> node;
  std::shared_ptr<FuzzBlobService> service = std::make_shared<FuzzBlobService>();
  zp::Digest member{};
};

World& world() {
  static World* w = [] {
    std::error_code ec;
    fs::remove_all(root(), ec);
    auto* out = new World;
    out->node = zorvane::fuzzing::open_fuzz_node(kName, out->io, out->pool, root() / "store");
    auto member = zp::generate_peer_identity();
    if (!member) die(kName, "identity", member.error());
    if (!out->node->create_group()) die(kName, "no group");
    if (!out->node->add_member(member->cert, "member", "linux")) die(kName, "the member is not added");
    out->member = member->fingerprint;
    out->node->links()->set_blob_service(out->service);
    return out;
  }();
  return *w;
}

// The bytes of file 0 or 1 as laid out, at their largest.
std::span<const std::uint8_t> pattern(std::size_t file, std::uint64_t n) {
  static const std::vector<std::uint8_t> both = [] {
    std::vector<std::uint8_t> out(2 * kMaxFile);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13 + (i >> 11));
    return out;
  }();
  return std::span(both).subspan(file * kMaxFile, n);
}

// The frames the server wrote, in order; a body that does not read stops the list.
std::vector<zp::Frame> written_frames(std::string_view bytes) {
  std::vector<zp::Frame> out;
  while (bytes.size() >= 4) {
    const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[0])) << 24) |
                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[1])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[2])) << 8) |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[3]));
    if (bytes.size() - 4 < n) die(kName, "the server wrote a cut frame");
    auto frame = zp::Frame::from_json(bytes.substr(4, n));
    if (!frame) die(kName, "the server wrote a frame that does not read", frame.error().message);
    out.push_back(std::move(*frame));
    bytes.remove_prefix(4 + n);
  }
  if (!bytes.empty()) die(kName, "the server wrote a cut length");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  zorvane::fuzzing::InputReader in{std::string_view(reinterpret_cast<const char*>(data), size)};
  std::uint64_t real[2];
  for (auto& r : real) r = in.number(3) % (kMaxFile + 1);
  std::uint64_t listed[2];
  for (std::size_t f = 0; f < 2; ++f) {
    const auto delta = static_cast<std::int8_t>(in.number(1));
    listed[f] = delta < 0 && static_cast<std::uint64_t>(-delta) > real[f] ? 0 : real[f] + delta;
  }

  // The files, and their listed bytes end to end with the places a file holds.
  const fs::path folder = root() / "served";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  std::vector<std::uint8_t> servable;
  std::vector<std::uint64_t> held_from;  // per file: where its listed bytes start
  zp::ServedMedia media;
  for (std::size_t f = 0; f < 2; ++f) {
    const auto bytes = pattern(f, real[f]);
    const fs::path path = folder / ("file-" + std::to_string(f));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    media.files.emplace_back(path, listed[f]);
    held_from.push_back(media.size);
    media.size += listed[f];
    const auto kept = bytes.first(std::min(real[f], listed[f]));
    servable.insert(servable.end(), kept.begin(), kept.end());
    servable.resize(media.size, 0);  // listed bytes the file does not hold
  }
  // Whether every listed byte from `from` to `to` is one its file holds (a file shorter than
  // listed holds a prefix of its listed bytes).
  const auto all_held = [&](std::uint64_t from, std::uint64_t to) {
    for (std::size_t f = 0; f < 2; ++f) {
      const std::uint64_t start = held_from[f];
      const std::uint64_t a = std::max(from, start);
      const std::uint64_t b = std::min(to, start + listed[f]);
      if (a < b && b > start + real[f]) return false;
    }
    return true;
  };
  w.service->media = media;

  // The member's requests, and what each asks for.
  struct Asked {
    bool known = false;
    std::uint64_t offset = 0;
  };
  std::vector<Asked> asked;
  std::string wire;
  for (bool more = true; more && !in.empty();) {
    std::optional<zp::Frame> frame;
    switch (in.take(1).front()) {
      case 'g': {
        const auto flags = in.number(1);
        zp::Frame::BlobGet get{(flags & 1) ? std::string("01J0000000000000000000000Q") : std::string(kItem),
                               FuzzBlobService::served_digest(), in.number(8)};
        if (flags & 2) get.digest[0] ^= 1;
        asked.push_back({(flags & 3) == 0, get.offset});
        frame = zp::Frame{std::move(get)};
        break;
      }
      case 'p': frame = zp::Frame{zp::Frame::Ping{}}; break;
      case 'h': frame = zp::Frame{zp::Frame::BlobHave{1}}; break;
      case 'j': {
        const auto body = in.take(in.number(2));
        zorvane::fuzzing::append_framed_body(wire, body);
        // A request given as a body counts as one; whatever else it is ends the link.
        if (auto read = zp::Frame::from_json(body); read && read->get_if<zp::Frame::BlobGet>()) {
          const auto* get = read->get_if<zp::Frame::BlobGet>();
          asked.push_back({get->item == kItem && get->digest == FuzzBlobService::served_digest(), get->offset});
        } else if (!read || !read->get_if<zp::Frame::Ping>()) {
          more = false;
        }
        break;
      }
      default: more = false; break;
    }
    if (!frame) continue;
    auto encoded = zp::encode_frame(*frame);
    if (!encoded) die(kName, "a scripted frame does not encode", encoded.error().message);
    wire += *encoded;
    if (frame->get_if<zp::Frame::BlobHave>()) break;  // the server ends the link on it
  }

  auto written = std::make_shared<std::string>();
  zorvane::fuzzing::run_scripted_link(kName, w.io, w.pool, w.node->links(), w.member, std::move(wire), written,
                                      [](zp::SessionLink link) -> zu::Task<void> {
                                        co_await zp::serve_blob_link(std::move(link));
                                      });

  // The answers, request by request; the link may end (with a close) wherever the server stopped.
  const auto frames = written_frames(*written);
  std::size_t at = 0;
  const auto ended = [&] {
    return at == frames.size() || (at + 1 == frames.size() && frames[at].get_if<zp::Frame::Close>());
  };
  for (const auto& a : asked) {
    if (ended()) break;
    if (frames[at].get_if<zp::Frame::BlobNone>()) {
      if (a.known && a.offset <= media.size) die(kName, "blob_none for a request that can be served");
      ++at;
      continue;
    }
    const auto* have = frames[at].get_if<zp::Frame::BlobHave>();
    if (!have) die(kName, "a request answered by neither blob_have nor blob_none", frames[at].tag());
    if (!a.known || a.offset > media.size) die(kName, "blob_have for a request that cannot be served");
    if (have->size != media.size) die(kName, "blob_have names another size than the listed one");
    ++at;
    std::uint64_t position = a.offset;
    while (position < media.size && !ended()) {
      const auto* chunk = frames[at].get_if<zp::Frame::BlobChunk>();
      if (!chunk) die(kName, "a transfer interrupted by another frame", frames[at].tag());
      const std::uint64_t n = chunk->data.size();
      if (n == 0 || n > zp::kBlobChunkBytes) die(kName, "a chunk of a length no member may send");
      if (position + n > media.size) die(kName, "a chunk past the listed size");
      if (n < zp::kBlobChunkBytes && position + n != media.size) die(kName, "a short chunk before the last");
      if (!all_held(position, position + n)) die(kName, "bytes the files do not hold were sent");
      const auto from = servable.begin() + static_cast<std::ptrdiff_t>(position);
      if (!std::equal(chunk->data.begin(), chunk->data.end(), from)) {
        die(kName, "a chunk is not the files' bytes at its offset");
      }
      position += n;
      ++at;
    }
  }
  if (!ended()) die(kName, "the server wrote more than its answers", frames[at].tag());
  return 0;
}
