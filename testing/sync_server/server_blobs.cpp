// The test sync server: the file side of blob PUTs and GETs.
#include "testing/sync_server/server_impl.hpp"

namespace zorvane::testing::server_impl {

// The part of a blob PUT or GET that touches its file: on the file pool, without the lock.
net::awaitable<Response> Server::blob_io(Incoming& in, BlobWork work) {
  const Request& req = in.req;
  if (work.put && in.spool) {
    if (in.spool->error) co_return error_response(*in.spool->error, req);
    base::MutexLock lock(mu_);
    co_return answer(req, state_.put_blob(work.caller, work.id, in.body_len, in.spool->path));
  }
  if (work.put) {
    const auto temp = temp_blob_file(blob_dir_);
    const std::string_view bytes = req.body();
    auto write = [&temp, bytes] { return write_blob_file(temp, bytes); };
    auto wrote = co_await files_.run(write);
    if (!wrote) co_return error_response(refuse(503, ApiErrorCode::Internal, "the server is stopping"), req);
    if (!*wrote) co_return error_response(wrote->error(), req);
    base::MutexLock lock(mu_);
    co_return answer(req, state_.put_blob(work.caller, work.id, bytes.size(), temp));
  }
  auto read = [file = work.file] { return read_blob_file(file); };
  auto bytes = co_await files_.run(read);
  if (!bytes) co_return error_response(refuse(503, ApiErrorCode::Internal, "the server is stopping"), req);
  if (!*bytes) co_return error_response(bytes->error(), req);
  co_return body_response(200, req, std::move(**bytes), "application/octet-stream");
}

}  // namespace zorvane::testing::server_impl
