#pragma once
// The stream side of one LAN session: the frame reader task with its hand-off objects, and the
// session's frame writer.
//
// The session task keeps the writing side and writes its frames itself; the reader task reads the
// same stream. Both run on the session's strand, so that one read and one write at most are in
// flight on the stream. The reader runs at most one frame ahead of the session (the frame channel
// holds one item), and before the session has opened the `established` gate it makes no body
// buffer above 1 MiB.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "core/peer/conn/frame_link.hpp"
#include "core/peer/conn/link_stream.hpp"
#include "core/peer/conn/session_table.hpp"
#include "core/peer/conn/tracked_stream.hpp"
#include "core/peer/wire/frame.hpp"
#include "core/peer/wire/peer_error.hpp"
#include "base/async.hpp"
#include "base/cancel.hpp"
#include "base/watch.hpp"

namespace zorvane::peer {

using ReaderStatus = base::Watch<std::optional<SessionEnd>>;

// The session's hold on the `established` gate. Opening it lets the reader read bodies above
// 1 MiB; dropping it while still shut makes a waiting reader stop with "unexpected end of file".
class EstablishedGate {
 public:
  EstablishedGate() : watch_(std::make_shared<base::Watch<bool>>(false)) {}
  EstablishedGate(EstablishedGate&&) noexcept = default;
  EstablishedGate& operator=(EstablishedGate&&) noexcept = default;
  EstablishedGate(const EstablishedGate&) = delete;
  EstablishedGate& operator=(const EstablishedGate&) = delete;
  ~EstablishedGate() {
    if (watch_) watch_->close();
  }
  void open() { watch_->set(true); }
  [[nodiscard]] bool is_open() const { return watch_->get(); }
  [[nodiscard]] const std::shared_ptr<base::Watch<bool>>& watch() const noexcept { return watch_; }

 private:
  std::shared_ptr<base::Watch<bool>> watch_;
};

// The reader task as its session holds it; abort() stops it wherever it waits (from any thread:
// the cancellation is emitted on the reader's executor). Dropping the handle does not stop the task.
class ReaderHandle {
 public:
  ReaderHandle() = default;
  explicit ReaderHandle(std::shared_ptr<base::AsyncNotify> stop) : stop_(std::move(stop)) {}
  void abort() {
    if (stop_) stop_->notify();
  }

 private:
  std::shared_ptr<base::AsyncNotify> stop_;
};

// Reads frames until the stream ends, a read fails, a close frame arrives or the session stops
// receiving: each frame (the close frame included) or the end that stopped it goes into `frames`,
// waiting for room; the end is published on `status` first, and at the end the channel and the
// status watch are closed. A close frame ends it as PeerClosed with the frame's reason; an I/O
// failure as Disconnected with the error's text ("early eof" for a clean end of stream); a length
// above 64 MiB as Protocol "frame of N bytes" (the body is not read); a body that is not a frame as
// Protocol with the reader's message. Given a pool, large bodies are parsed there while the next
// one is read (the reader is then at most two frames ahead of the session).
base::Task<void> frame_reader_task(std::shared_ptr<LinkStream> stream, std::shared_ptr<base::Watch<bool>> established,
                                   std::shared_ptr<ReaderChannel> frames, std::shared_ptr<ReaderStatus> status,
                                   std::shared_ptr<base::AsyncNotify> stop, base::BlockingPool* parse_pool = nullptr);

// What the session keeps of one wired connection.
struct SessionWiring {
  Clock::time_point started_at{};
  std::shared_ptr<LinkHub> hub;
  base::CancelToken shutdown;         // the hub's shutdown token
  std::shared_ptr<LinkStream> writer; // shared with the reader task
  std::shared_ptr<ActivityTracker> activity;
  Digest peer{};
  std::shared_ptr<ReaderChannel> frames;
  std::shared_ptr<ReaderStatus> reader_end;
  std::uint64_t reader_end_seen = 0;
  std::shared_ptr<ControlChannel> control;  // shared with the table once the session registers
  EstablishedGate established;
  ReaderHandle reader;
};

// Wires a connection: the frame channel (holding `first` when given), the reader status watch,
// the gate, the control channel and the hub's shutdown token; starts the reader task on `ex`
// (the session's strand), with `parse_pool` for large bodies when given (see frame_reader_task).
[[nodiscard]] SessionWiring spawn_session_tasks(const boost::asio::any_io_executor& ex, std::shared_ptr<LinkHub> hub,
                                                std::shared_ptr<LinkStream> stream,
                                                std::shared_ptr<ActivityTracker> activity, const Digest& peer,
                                                std::optional<ReaderItem> first,
                                                base::BlockingPool* parse_pool = nullptr);

// The session's writer: the stream's writing side, the stream's activity record, the shutdown
// token and the stall time (activity_window).
struct SessionWriter {
  std::shared_ptr<LinkStream> stream;
  std::shared_ptr<ActivityTracker> activity;
  base::CancelToken shutdown;
  Clock::duration stall_timeout = std::chrono::seconds(90);
  Clock::time_point last_sent = Clock::now();  // set after every successful write
};

// Writes the frames, in order, as one write. Nothing is written when one does not encode
// (Protocol with the encoder's text). The write fails with Timeout only once the stream has
// accepted no byte for the stall time since the later of the write's start and its last progress,
// so a write that keeps moving is never cut off; an I/O error gives Disconnected. When the token
// fires the write gets up to 1 s more and the call ends with Shutdown whatever came of it.
[[nodiscard]] base::Task<tl::expected<void, SessionEnd>> send_session_frames(SessionWriter& writer,
                                                                             std::span<const Frame> frames);
[[nodiscard]] base::Task<tl::expected<void, SessionEnd>> send_session_frame(SessionWriter& writer, const Frame& frame);
// The same write for frames encoded beforehand (encode_frame, one after another), so that the
// encoding of a large frame can be done off the I/O thread.
[[nodiscard]] base::Task<tl::expected<void, SessionEnd>> send_session_bytes(SessionWriter& writer, std::string bytes);

}  // namespace zorvane::peer
