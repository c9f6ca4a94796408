/*
 * Runs the exchange that opens a session: a hello from each side, then roster frames until both
 * hold the same version. One Handshake lives per connection; its loop compares the two versions
 * afresh on every pass and lets the side that is behind ask and store while the other serves. A
 * pass that returns no value means go on, and a Result ends the handshake. Roster writes run on
 * the blocking pool, and what is learned of the peer is left in the caller's HandshakePeer,
 * including frames that belong to the session proper.
 */
#include "core/peer/session_handshake.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/expected_macros.hpp"
#include "core/peer/session_end.hpp"
#include "base/encoding.hpp"

namespace zorvane::peer {

namespace {

using Result = tl::expected<void, SessionEnd>;

SessionEnd ended(SessionEnd::Kind k) { return SessionEnd::of(k); }

// The roster writes on the blocking pool. Each job owns its inputs (the chain and the versions are
// shared with it), so a handshake dropped while one runs is let go at once and leaves the job safe
// to finish.
base::Task<RosterResult<RosterHead>> append_on_pool(base::BlockingPool& pool, std::shared_ptr<RosterChain> chain,
                                                    std::vector<SignedRoster> versions) {
  auto held = std::make_shared<std::vector<SignedRoster>>(std::move(versions));
  auto job = [chain, held] { return chain->append_versions(*held); };
  co_return co_await run_owning_store_job(pool, std::move(job));
}

base::Task<RosterResult<void>> check_on_pool(base::BlockingPool& pool, std::shared_ptr<RosterChain> chain,
                                             std::uint64_t from, std::vector<SignedRoster> earlier,
                                             std::vector<SignedRoster> more) {
  // One shared pair keeps both lists alive for the job, which takes them by reference.
  auto held = std::make_shared<std::pair<std::vector<SignedRoster>, std::vector<SignedRoster>>>(std::move(earlier),
                                                                                                std::move(more));
  auto job = [chain, from, held] { return chain->check_branch(from, held->first, held->second); };
  co_return co_await run_owning_store_job(pool, std::move(job));
}

base::Task<RosterResult<RosterHead>> replace_on_pool(base::BlockingPool& pool, std::shared_ptr<RosterChain> chain,
                                                     std::uint64_t from, std::vector<SignedRoster> branch) {
  auto held = std::make_shared<std::vector<SignedRoster>>(std::move(branch));
  auto job = [chain, from, held] { return chain->replace_from(from, *held); };
  co_return co_await run_owning_store_job(pool, std::move(job));
}

// The state of one handshake. It keeps references to the io and peer objects, so both must outlive
// run().
class Handshake {
 public:
  Handshake(HandshakeIo& io, HandshakePeer& peer) : io_(io), peer_(peer) {}

  base::Task<Result> run() {
    // One deadline covers the whole exchange, and only roster progress renews it, so a peer cannot
    // stretch the handshake with frames that lead nowhere.
    deadline_ = Clock::now() + io_.connect_timeout;
    const auto head = io_.chain->head();
    if (!head) co_return tl::unexpected(ended(SessionEnd::Kind::Inactive));
    const Frame hello{Frame::Hello{kProtocolVersion, io_.chain->self_id_hex(), head->group, head->version, head->digest}};
    if (auto sent = co_await send_session_frame(io_.writer, hello); !sent) co_return sent;

    auto first = co_await recv();
    if (!first) co_return tl::unexpected(std::move(first.error()));
    // May come once, ahead of the hello, and marks the link for blobs. A second one fails the
    // hello check below.
    if (first->get_if<Frame::BlobOpen>()) {
      peer_.blob_link = true;
      first = co_await recv();
      if (!first) co_return tl::unexpected(std::move(first.error()));
    }
    const auto* theirs = first->get_if<Frame::Hello>();
    if (!theirs) co_return tl::unexpected(SessionEnd::protocol("expected hello"));
    // close_reason_of picks Version by how this text starts, so the wording of the message decides
    // what the peer is told.
    if (theirs->v != kProtocolVersion) co_return tl::unexpected(SessionEnd::protocol(version_message(theirs->v)));
    // Ties the hello to the TLS connection: the id it states must be the hex form of the
    // certificate's fingerprint.
    if (theirs->device != base::hex_encode(io_.peer_id)) {
      co_return tl::unexpected(SessionEnd::protocol("device id is not the certificate's fingerprint"));
    }
    if (theirs->group != head->group || io_.chain->has_moved(io_.peer_id)) {
      co_return tl::unexpected(ended(SessionEnd::Kind::OtherGroup));
    }
    peer_.version = theirs->version;
    peer_.head = theirs->head;

    for (;;) {
      // Read again on each pass, because this handshake's own writes or another session may have
      // moved the head meanwhile. With own 5 and peer 3, this side serves; once the peer acks 5,
      // the next pass settles.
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
  base::Task<tl::expected<Frame, SessionEnd>> recv() {
    // Passes on what is left of the time, not a full timeout: with 10 s allowed and 4 s used, this
    // wait gets 6 s.
    co_return co_await recv_session_frame(io_.frames, io_.shutdown, deadline_ - Clock::now());
  }
  void renew() { deadline_ = Clock::now() + io_.connect_timeout; }

  // Equal versions: the end of the handshake either way.
  base::Task<std::optional<Result>> settle(const RosterHead& own) {
    // The same version with another digest means two different branches, which no further frames
    // here would bring together.
    if (peer_.head != own.digest) co_return tl::unexpected(ended(SessionEnd::Kind::RosterMismatch));
    // Membership is judged only now, against a roster that both sides hold, so an outdated roster
    // on this side does not turn away a peer that was added since.
    const auto status = io_.chain->member_status(io_.peer_id);
    if (status.kind == MemberStatusKind::Removed) co_return tl::unexpected(ended(SessionEnd::Kind::Removed));
    if (status.kind == MemberStatusKind::Never) co_return tl::unexpected(ended(SessionEnd::Kind::NotMember));
    if (!io_.chain->self_is_member()) co_return tl::unexpected(ended(SessionEnd::Kind::Inactive));
    if (io_.chain->has_moved(io_.peer_id)) co_return tl::unexpected(ended(SessionEnd::Kind::OtherGroup));
    io_.chain->finish_handover(io_.peer_id, peer_.version, peer_.head);
    // A filled optional holding success, which ends the loop; nullopt would start another pass.
    co_return Result();
  }

  base::Task<std::optional<Result>> send(const Frame& f) {
    auto sent = co_await send_session_frame(io_.writer, f);
    // Success turns into nullopt, so that sending a frame does not by itself end the handshake.
    if (!sent) co_return std::move(sent);
    co_return std::nullopt;
  }

  base::Task<std::optional<Result>> send_want(std::uint64_t from) {
    const Frame want{Frame::RosterWant{from}};
    co_return co_await send(want);
  }

  base::Task<std::optional<Result>> ack(const RosterHead& head) {
    // Reached only after versions were stored, which is the progress that earns a new deadline.
    renew();
    const Frame f{Frame::RosterAck{head.version, head.digest}};
    co_return co_await send(f);
  }

  // The peer is ahead: ask once, then store what comes (or collect a branch this host signed).
  base::Task<std::optional<Result>> catch_up(const RosterHead& own) {
    std::optional<Result> failed;
    // Asked once only: the serving side answers each ack with the next versions, so the acks keep
    // the transfer going. With own 3 and peer 9 the want is from 4.
    if (!want_sent_) {
      want_sent_ = true;
      failed = co_await send_want(own.version + 1);
    }
    if (failed) co_return failed;
    ZV_CO_ASSIGN_OR_RETURN(auto got, co_await recv());
    auto* roster = std::get_if<Frame::Roster>(&got.v);
    if (!roster) co_return tl::unexpected(SessionEnd::protocol("unexpected frame in handshake"));
    const std::size_t n = roster->versions.size();
    if (n == 0 || n > kRosterFrameVersions) {
      co_return tl::unexpected(SessionEnd::protocol("roster frame of " + std::to_string(n) + " versions"));
    }
    // While a branch is being collected, incoming versions do not follow the held roster and must
    // not go to append.
    if (!branch_start_) co_return co_await append(own, std::move(roster->versions));
    co_return co_await extend_branch(own, std::move(roster->versions));
  }

  base::Task<std::optional<Result>> append(const RosterHead& own, std::vector<SignedRoster> versions) {
    auto appended = co_await append_on_pool(io_.pool, io_.chain, std::move(versions));
    if (appended) {
      // Versions that were all held already leave the head where it was. Acknowledging them would
      // renew the deadline for nothing.
      if (appended->version <= own.version) co_return tl::unexpected(SessionEnd::protocol("roster without progress"));
      co_return co_await ack(*appended);
    }
    if (appended.error().kind != RosterError::Kind::Mismatch) {
      co_return tl::unexpected(session_end_from_roster_error(appended.error()));
    }
    // Another branch: only the host that signed this side's newer versions may give them up for a
    // longer one the peer holds.
    const auto since = io_.chain->host_since();
    if (!since.is_host) co_return tl::unexpected(ended(SessionEnd::Kind::RosterMismatch));
    // Example: this host signed versions 6 to 8 and the peer holds another branch up to 10. The
    // want goes back to 6, below the first want from 9; serve_pass allows one such step back.
    branch_start_ = since.first_signed;
    branch_.clear();
    co_return co_await send_want(since.first_signed);
  }

  base::Task<std::optional<Result>> extend_branch(const RosterHead& own, std::vector<SignedRoster> more) {
    const std::uint64_t from = *branch_start_;
    // Built before more is moved into the check, which takes the part collected so far and the new
    // part separately.
    std::vector<SignedRoster> joined = branch_;
    joined.insert(joined.end(), more.begin(), more.end());
    ZV_CO_TRY(co_await check_on_pool(io_.pool, io_.chain, from, branch_, std::move(more)),
              session_end_from_roster_error(error));
    // With from 6, three versions collected and two new ones, last is 6 + 5 - 1 = 10.
    const std::uint64_t last = from + joined.size() - 1;
    if (last > peer_.version) co_return tl::unexpected(SessionEnd::protocol("more versions than announced"));
    // Not yet longer than the held roster, so nothing is replaced. With own 8 and last 7, the
    // versions are kept aside and the next want is from 8. The deadline is not renewed, so the
    // whole collection has to fit in the current one.
    if (last <= own.version) {
      branch_ = std::move(joined);
      co_return co_await send_want(from + branch_.size());
    }
    // Cleared before the replacement, so that later roster frames are appended in the ordinary
    // way.
    branch_start_.reset();
    branch_.clear();
    ZV_CO_ASSIGN_OR_RETURN(auto replaced, co_await replace_on_pool(io_.pool, io_.chain, from, std::move(joined)),
        session_end_from_roster_error(error));
    co_return co_await ack(replaced);
  }

  // The peer is behind: answer its wants and acks, keep what it sends early for the session.
  base::Task<std::optional<Result>> serve_pass(const RosterHead& own) {
    // Looked up on every pass, since a roster change during the wait can add or remove the peer.
    const auto status = io_.chain->member_status(io_.peer_id);
    switch (status.kind) {
      case MemberStatusKind::Member:
        send_limit_ = own.version;
        peer_removed_ = false;
        break;
      case MemberStatusKind::Removed:
        // A removed peer is still served up to the version that removed it, so that it learns of
        // it. Removed in 7 and now at 5, it is given 6 and 7; already at 7 or later, it is refused
        // at once.
        if (peer_.version >= status.removed_in) co_return tl::unexpected(ended(SessionEnd::Kind::Removed));
        send_limit_ = status.removed_in;
        peer_removed_ = true;
        break;
      case MemberStatusKind::Never: co_return tl::unexpected(ended(SessionEnd::Kind::NotMember));
    }
    ZV_CO_ASSIGN_OR_RETURN(auto got, co_await recv());
    if (const auto* want = got.get_if<Frame::RosterWant>()) {
      // A want may start right after the peer's version or go back as far as 2, but may not skip
      // ahead: a peer at 5 can ask from 2 to 6.
      if (want->from < 2 || want->from > peer_.version + 1) {
        co_return tl::unexpected(SessionEnd::protocol("roster want out of range"));
      }
      // Wants must rise, with one step back allowed for a host that changes to this branch. Asking
      // from 9, then 6, then 8 is fine; the same start twice or a second step back is refused, so
      // the exchange cannot circle.
      if (last_want_) {
        const bool earlier = want->from < *last_want_;
        if (want->from == *last_want_ || (earlier && earlier_want_used_)) {
          co_return tl::unexpected(SessionEnd::protocol("roster want asked before"));
        }
        if (earlier) earlier_want_used_ = true;
      }
      co_return co_await serve_from(want->from);
    }
    if (const auto* a = got.get_if<Frame::RosterAck>()) {
      // Each ack must raise the peer's version, so the number of passes stays bounded.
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
      // Sends the next versions without waiting for another want; the peer asks only once.
      if (a->version < send_limit_) co_return co_await serve_from(a->version + 1);
      co_return std::nullopt;
    }
    // A peer that has settled may send its opening frames while this side's head has moved on.
    // They are kept for the session, one of each kind.
    if (auto* r = std::get_if<Frame::Reconcile>(&got.v)) {
      if (peer_.reconcile) co_return tl::unexpected(SessionEnd::protocol("second reconcile in handshake"));
      peer_.reconcile = std::move(r->msg);
      co_return std::nullopt;
    }
    if (const auto* l = got.get_if<Frame::Listening>()) {
      if (peer_.listen_port) co_return tl::unexpected(SessionEnd::protocol("second listening in handshake"));
      peer_.listen_port = l->port;
      co_return std::nullopt;
    }
    co_return tl::unexpected(SessionEnd::protocol("unexpected frame in handshake"));
  }

  base::Task<std::optional<Result>> serve_from(std::uint64_t from) {
    // Set for versions sent after an ack too, so a later want is measured against everything
    // already served.
    last_want_ = from;
    // Only a removed peer can get here: a member's start is at most one past its version, which is
    // below this side's head.
    if (from > send_limit_) co_return tl::unexpected(ended(SessionEnd::Kind::Removed));
    auto versions = io_.chain->versions_from(from, send_limit_);
    // Worked out from what was returned, which may stop short of the limit: from 6 with three
    // versions gives 8, and the peer's ack of 8 brings the rest.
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
  // The start of the last roster frame served; empty until the first.
  std::optional<std::uint64_t> last_want_;
  bool earlier_want_used_ = false;
  // The highest version the peer may be given, set anew by each serve_pass: this side's head, or
  // the version that removed the peer.
  std::uint64_t send_limit_ = 0;
  bool peer_removed_ = false;
  // Set only while a branch is collected; branch_ then holds its checked versions from this number
  // on without a gap.
  std::optional<std::uint64_t> branch_start_;
  std::vector<SignedRoster> branch_;
};

}  // namespace

// io is taken by value and lives in this coroutine's frame, where the Handshake refers to it. peer
// belongs to the caller and must stay alive until the task ends; after a failure it may be partly
// filled.
base::Task<tl::expected<void, SessionEnd>> peer_handshake(HandshakeIo io, HandshakePeer& peer) {
  Handshake h(io, peer);
  co_return co_await h.run();
}

}  // namespace zorvane::peer
