// The test sync server: reading one request, a blob PUT's body straight into its file.
#include "testing/sync_server/server_impl.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/socket_wait.hpp"

namespace zorvane::testing::server_impl {

// Copies what `buf` already holds, then reads the rest of `out` from the stream. What has arrived
// is read at once, record after record, without a round through the io_context for each; the
// task waits only while the socket is empty, until `deadline`, which ends the connection as
// timed out.
net::awaitable<beast::error_code> Server::fill(Stream& stream, beast::flat_buffer& buf, net::mutable_buffer out,
                                              std::chrono::steady_clock::time_point deadline) {
  const std::size_t have = net::buffer_copy(out, buf.data());
  buf.consume(have);
  out += have;
  if (out.size() == 0) co_return beast::error_code{};
  auto& lowest = beast::get_lowest_layer(stream);
  auto non_blocking = base::NonBlocking::enter(lowest.socket());
  if (!non_blocking) co_return non_blocking.error();
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  beast::error_code ec;
  while (out.size() > 0) {
    out += stream.read_some(out, ec);
    if (!ec) continue;
    if (ec != net::error::would_block && ec != net::error::try_again) co_return ec;
    if (auto wec = co_await base::wait_readable(lowest, timer)) co_return wec;
  }
  co_return beast::error_code{};
}

// Whether a request's body goes to a blob file as it arrives: a PUT of a blob with a bearer and
// a length. Whatever the checks after the whole request decide, the file is removed unless the
// blob is stored.
bool Server::spools(const http::request_parser<http::empty_body>& head) {
  const auto& h = head.get();
  if (h.method() != http::verb::put || head.chunked() || head.content_length().value_or(0) == 0) return false;
  if (h.find(http::field::authorization) == h.end()) return false;
  const auto seg = split_path(path_of(h.target()));
  return seg.size() == 3 && seg[0] == "v0" && seg[1] == "blobs" && valid_blob_id(seg[2]);
}

// Reads a spooled body in segments: while one segment is read from the stream, the one before is
// written to the file on the file pool.
net::awaitable<beast::error_code> Server::spool_body(Stream& stream, beast::flat_buffer& buf, Spool& sp,
                                                    std::uint64_t len, std::chrono::steady_clock::time_point deadline) {
  constexpr std::size_t kSegment = 512 * 1024;
  std::array<std::string, 2> segment;
  for (auto& p : segment) p.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len, kSegment)));
  const auto write_job = [this, &sp](std::string_view bytes, std::uint64_t offset) {
    auto write = [&sp, bytes, offset] {
      if (!sp.fd) {
        auto fd = create_blob_file(sp.path);
        if (!fd) return Answer<void>(tl::unexpected(fd.error()));
        sp.fd = std::move(*fd);
      }
      return write_blob_part(sp.fd.get(), sp.path, offset, bytes);
    };
    return files_.run(write);
  };
  const auto took = [&sp](const tl::expected<Answer<void>, base::BlockingError>& r) {
    if (sp.error) return;
    if (!r) {
      sp.error = refuse(503, ApiErrorCode::Internal, "the server is stopping");
    } else if (!*r) {
      sp.error = r->error();
    }
  };
  std::size_t cur = 0;
  std::size_t cur_len = segment[0].size();
  if (auto ec = co_await fill(stream, buf, net::buffer(segment[0].data(), cur_len), deadline); ec) co_return ec;
  std::uint64_t written = 0;
  std::uint64_t received = cur_len;
  while (received < len) {
    const std::size_t next = 1 - cur;
    const auto next_len = static_cast<std::size_t>(std::min<std::uint64_t>(len - received, kSegment));
    auto read = fill(stream, buf, net::buffer(segment[next].data(), next_len), deadline);
    if (sp.error) {
      if (auto ec = co_await std::move(read); ec) co_return ec;
    } else {
      using namespace net::experimental::awaitable_operators;
      auto write = write_job(std::string_view(segment[cur].data(), cur_len), written);
      auto [ec, wrote] = co_await (std::move(read) && std::move(write));
      took(wrote);
      if (ec) co_return ec;
    }
    written += cur_len;
    received += next_len;
    cur = next;
    cur_len = next_len;
  }
  if (!sp.error) {
    auto write = write_job(std::string_view(segment[cur].data(), cur_len), written);
    took(co_await std::move(write));
  }
  if (!sp.error) {
    if (const int err = sp.fd.close(); err != 0) sp.error = refuse(500, ApiErrorCode::Internal, std::strerror(err));
  }
  co_return beast::error_code{};
}

// Reads one request: the header, then a blob PUT's body into its file as it arrives, another
// body of known length straight into the request's string (sized once), or a chunked one through
// the parser. A declared length over kMaxRequestBody is http::error::body_limit before any of
// the body is read.
net::awaitable<beast::error_code> Server::read_request(Stream& stream, beast::flat_buffer& buf, Incoming& in,
                                                      std::chrono::steady_clock::time_point deadline) {
  http::request_parser<http::empty_body> head;
  head.body_limit(kMaxRequestBody);
  auto [ec, n] = co_await http::async_read_header(stream, buf, head, use_tuple);
  if (ec) co_return ec;
  if (head.chunked()) {
    http::request_parser<http::string_body> parser(std::move(head));
    auto [bec, bn] = co_await http::async_read(stream, buf, parser, use_tuple);
    if (bec) co_return bec;
    in.req = parser.release();
    in.body_len = in.req.body().size();
    co_return beast::error_code{};
  }
  const std::uint64_t len = head.content_length().value_or(0);
  in.body_len = len;
  const bool to_file = spools(head);
  in.req = Request(std::move(head.release().base()));
  if (to_file) {
    in.spool = std::make_unique<Spool>(temp_blob_file(blob_dir_));
    co_return co_await spool_body(stream, buf, *in.spool, len, deadline);
  }
  std::string& body = in.req.body();
  body.resize(static_cast<std::size_t>(len));
  co_return co_await fill(stream, buf, net::buffer(body), deadline);
}

}  // namespace zorvane::testing::server_impl
