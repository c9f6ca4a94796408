#include "core/peer/session_handshake.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/peer/session_end.hpp"
#include "core/util/encoding.hpp"

namespace zorvane::peer {

namespace {

using Result = tl::expected<void, SessionEnd>;

SessionEnd ended(SessionEnd::Kind k) { return SessionEnd::of(k); }

class Handshake {
 public:
  Handshake(HandshakeIo& io, HandshakePeer& peer) : io_(io), peer_(peer) {}

  util::Task<Result> run() {
    deadline_ = Clock::now() + io_.connect_timeout;
    const auto head = io_.chain->head();
    if (!head) co_return tl::unexpected(ended(SessionEnd::Kind::Inactive));
    const Frame hello{Frame::Hello{kProtocolVersion, io_.chain->self_id_hex(), head->group, head->version, head->digest}};
    if (auto sent = co_await send_session_frame(io_.writer, hello); !sent) co_return sent;

    auto first = co_await recv();
    if (!first) co_return tl::unexpected(std::move(first.error()));
    if (first->get_if<Frame::BlobOpen>()) {
      peer_.blob_link = true;
      first = co_await recv();
      if (!first) co_return tl::unexpected(std::move(first.error()));
    }
    const auto* theirs = first->get_if<Frame::Hello>();
    if (!theirs) co_return tl::unexpected(SessionEnd::protocol("expected hello"));
    if (theirs->v != kProtocolVersion) co_return tl::unexpected(SessionEnd::protocol(version_message(theirs->v)));
    if (theirs->device != util::hex_encode(io_.peer_id)) {
      co_return tl::unexpected(SessionEnd::protocol("device id is not the certificate's fingerprint"));
    }
    if (theirs->group != head->group || io_.chain->has_moved(io_.peer_id)) {
      co_return tl::unexpected(ended(SessionEnd::Kind::OtherGroup));
    }
    peer_.version = theirs->version;
    peer_.head = theirs->head;

    for (;;) {
      const auto own = io_.chain->head();
      if (!own) co_return tl::unexpected(ended(SessionEnd::Kind::Inactive));
      std::optional<Result> done;
      if (peer_.version == own->version) {
        done = co_await settle(*own);
      } else if (peer_.version > own->version) {
        done = co_await catch_up(*own);
      } else {
        done = co_await serve_pass(*own);
      }
      if (done) co_return std::move(*done);
    }
  }

 private:
  util::Task<tl::expected<Frame, SessionEnd>> recv() {
    co_return co_await recv_session_frame(io_.frames, io_.shutdown, deadline_ - Clock::now());
  }
  void renew() { deadline_ = Clock::now() + io_.connect_timeout; }

  // Equal versions: the end of the handshake either way.
  util::Task<std::optional<Result>> settle(const RosterHead& own) {
    if (peer_.head != own.digest) co_return tl::unexpected(ended(SessionEnd::Kind::RosterMismatch));
    const auto status = io_.chain->member_status(io_.peer_id);
    if (status.kind == MemberStatusKind::Removed) co_return tl::unexpected(ended(SessionEnd::Kind::Removed));
    if (status.kind == MemberStatusKind::Never) co_return tl::unexpected(ended(SessionEnd::Kind::NotMember));
    if (!io_.chain->self_is_member()) co_return tl::unexpected(ended(SessionEnd::Kind::Inactive));
    if (io_.chain->has_moved(io_.peer_id)) co_return tl::unexpected(ended(SessionEnd::Kind::OtherGroup));
    io_.chain->finish_handover(io_.peer_id, peer_.version, peer_.head);
    co_return Result();
  }

  util::Task<std::optional<Result>> send(const Frame& f) {
    auto sent = co_await send_session_frame(io_.writer, f);
    if (!sent) co_return std::move(sent);
    co_return std::nullopt;
  }

  util::Task<std::optional<Result>> ack(const RosterHead& head) {
    renew();
    const Frame f{Frame::RosterAck{head.version, head.digest}};
    co_return co_await send(f);
  }

  // The peer is ahead: ask once, then store what comes (or collect a branch this host signed).
  util::Task<std::optional<Result>> catch_up(const RosterHead& own) {
    if (!want_sent_) {
      want_sent_ = true;
      const Frame want{Frame::RosterWant{own.version + 1}};
      if (auto r = co_await send(want)) co_return r;
    }
    auto got = co_await recv();
    if (!got) co_return tl::unexpected(std::move(got.error()));
    auto* roster = std::get_if<Frame::Roster>(&got->v);
    if (!roster) co_return tl::unexpected(SessionEnd::protocol("unexpected frame in handshake"));
    const std::size_t n = roster->versions.size();
    if (n == 0 || n > kRosterFrameVersions) {
      co_return tl::unexpected(SessionEnd::protocol("roster frame of " + std::to_string(n) + " versions"));
    }
    auto chain = io_.chain;
    if (!branch_start_) {
      auto versions = std::make_shared<std::vector<SignedRoster>>(std::move(roster->versions));
      auto job = [chain, versions] { return chain->append_versions(*versions); };
      auto appended = co_await run_store_job(io_.pool, std::move(job));
      if (!appended) {
        if (appended.error().kind != RosterError::Kind::Mismatch) {
          co_return tl::unexpected(session_end_from_roster_error(appended.error()));
        }
        // Another branch: only the host that signed this side's newer versions may give them up
        // for a longer one the peer holds.
        const auto since = chain->host_since();
        if (!since.is_host) co_return tl::unexpected(ended(SessionEnd::Kind::RosterMismatch));
        branch_start_ = since.first_signed;
        branch_.clear();
        const Frame want{Frame::RosterWant{*branch_start_}};
        co_return co_await send(want);
      }
      if (appended->version <= own.version) co_return tl::unexpected(SessionEnd::protocol("roster without progress"));
      co_return co_await ack(*appended);
    }
    const std::uint64_t from = *branch_start_;
    auto earlier = std::make_shared<std::vector<SignedRoster>>(branch_);
    auto more = std::make_shared<std::vector<SignedRoster>>(std::move(roster->versions));
    auto check = [chain, from, earlier, more] { return chain->check_branch(from, *earlier, *more); };
    auto checked = co_await run_store_job(io_.pool, std::move(check));
    if (!checked) co_return tl::unexpected(session_end_from_roster_error(checked.error()));
    std::vector<SignedRoster> joined = std::move(*earlier);
    joined.insert(joined.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
    const std::uint64_t last = from + joined.size() - 1;
    if (last > peer_.version) co_return tl::unexpected(SessionEnd::protocol("more versions than announced"));
    if (last <= own.version) {
      branch_ = std::move(joined);
      const Frame want{Frame::RosterWant{from + branch_.size()}};
      co_return co_await send(want);
    }
    branch_start_.reset();
    branch_.clear();
    auto branch = std::make_shared<std::vector<SignedRoster>>(std::move(joined));
    auto replace = [chain, from, branch] { return chain->replace_from(from, *branch); };
    auto replaced = co_await run_store_job(io_.pool, std::move(replace));
    if (!replaced) co_return tl::unexpected(session_end_from_roster_error(replaced.error()));
    co_return co_await ack(*replaced);
  }

  // The peer is behind: answer its wants and acks, keep what it sends early for the session.
  util::Task<std::optional<Result>> serve_pass(const RosterHead& own) {
    const auto status = io_.chain->member_status(io_.peer_id);
    switch (status.kind) {
      case MemberStatusKind::Member:
        send_limit_ = own.version;
        peer_removed_ = false;
        break;
      case MemberStatusKind::Removed:
        if (peer_.version >= status.removed_in) co_return tl::unexpected(ended(SessionEnd::Kind::Removed));
        send_limit_ = status.removed_in;
        peer_removed_ = true;
        break;
      case MemberStatusKind::Never: co_return tl::unexpected(ended(SessionEnd::Kind::NotMember));
    }
    auto got = co_await recv();
    if (!got) co_return tl::unexpected(std::move(got.error()));
    if (const auto* want = got->get_if<Frame::RosterWant>()) {
      if (want->from < 2 || want->from > peer_.version + 1) {
        co_return tl::unexpected(SessionEnd::protocol("roster want out of range"));
      }
      if (last_want_) {
        const bool earlier = want->from < *last_want_;
        if (want->from == *last_want_ || (earlier && earlier_want_used_)) {
          co_return tl::unexpected(SessionEnd::protocol("roster want asked before"));
        }
        if (earlier) earlier_want_used_ = true;
      }
      co_return co_await serve_from(want->from);
    }
    if (const auto* a = got->get_if<Frame::RosterAck>()) {
      if (a->version <= peer_.version) co_return tl::unexpected(SessionEnd::protocol("roster ack without progress"));
      if (a->version > own.version) {
        // Above this side's head (it may have moved on meanwhile): taken as it is.
        peer_.version = a->version;
        peer_.head = a->head;
        co_return std::nullopt;
      }
      const auto digest = io_.chain->digest_of(a->version);
      if (!digest || *digest != a->head) co_return tl::unexpected(ended(SessionEnd::Kind::RosterMismatch));
      peer_.version = a->version;
      peer_.head = a->head;
      renew();
      if (a->version < send_limit_) co_return co_await serve_from(a->version + 1);
      co_return std::nullopt;
    }
    if (auto* r = std::get_if<Frame::Reconcile>(&got->v)) {
      if (peer_.reconcile) co_return tl::unexpected(SessionEnd::protocol("second reconcile in handshake"));
      peer_.reconcile = std::move(r->msg);
      co_return std::nullopt;
    }
    if (const auto* l = got->get_if<Frame::Listening>()) {
      if (peer_.listen_port) co_return tl::unexpected(SessionEnd::protocol("second listening in handshake"));
      peer_.listen_port = l->port;
      co_return std::nullopt;
    }
    co_return tl::unexpected(SessionEnd::protocol("unexpected frame in handshake"));
  }

  util::Task<std::optional<Result>> serve_from(std::uint64_t from) {
    last_want_ = from;
    if (from > send_limit_) co_return tl::unexpected(ended(SessionEnd::Kind::Removed));
    auto versions = io_.chain->versions_from(from, send_limit_);
    const std::uint64_t last = from + versions.size() - 1;
    const Frame f{Frame::Roster{std::move(versions)}};
    if (auto r = co_await send(f)) co_return r;
    // A removed peer has now been given the version that removed it.
    if (last == send_limit_ && peer_removed_) co_return tl::unexpected(ended(SessionEnd::Kind::Removed));
    co_return std::nullopt;
  }

  HandshakeIo& io_;
  HandshakePeer& peer_;
  Clock::time_point deadline_{};
  bool want_sent_ = false;
  std::optional<std::uint64_t> last_want_;
  bool earlier_want_used_ = false;
  std::uint64_t send_limit_ = 0;
  bool peer_removed_ = false;
  std::optional<std::uint64_t> branch_start_;
  std::vector<SignedRoster> branch_;
};

}  // namespace

util::Task<tl::expected<void, SessionEnd>> peer_handshake(HandshakeIo io, HandshakePeer& peer) {
  Handshake h(io, peer);
  co_return co_await h.run();
}

}  // namespace zorvane::peer
