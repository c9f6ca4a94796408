/*
 * Turns the last sync error text into one of a few fixed problems, gives a problem its JSON name,
 * and finds a received file item by content hash. Classification lower-cases the text and tries
 * phrases in a fixed order, where the first match wins; text that begins with a server answer is
 * decided by the number after it. The duplicate lookup is separate and just reads the database.
 */
#include "core/store/synced_items.hpp"

#include <algorithm>
#include <cctype>

namespace zorvane::store {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// The status after "server answered ": its leading ASCII digits as a 16-bit number, 0 when there are
// none or the value does not fit.
std::uint16_t answered_status(std::string_view rest) {
  // The limit is checked after each digit, so the value is at most 65535 before the next
  // multiplication and 32 bits cannot overflow. "503 busy" gives 503; "70000" gives 0.
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    ++digits;
    if (value > 65535) return 0;
  }
  return digits == 0 ? 0 : static_cast<std::uint16_t>(value);
}

SyncProblem from_status(std::uint16_t status) {
  // The two exact codes must come before the 4xx range, or 403 and 429 would end as Rejected. 404
  // gives Rejected; 0, the result for no usable number, gives Other.
  if (status == 403) return SyncProblem::Forbidden;
  if (status == 429) return SyncProblem::RateLimited;
  if (status >= 500 && status <= 599) return SyncProblem::ServerError;
  if (status >= 400 && status <= 499) return SyncProblem::Rejected;
  return SyncProblem::Other;
}

}  // namespace

std::optional<std::string_view> sync_problem_json(SyncProblem problem) {
  switch (problem) {
    case SyncProblem::Forbidden: return "forbidden";
    case SyncProblem::RateLimited: return "rate_limited";
    case SyncProblem::ServerError: return "server_error";
    case SyncProblem::Rejected: return "rejected";
    case SyncProblem::BadResponse: return "bad_response";
    case SyncProblem::CredentialMissing: return "credential_missing";
    case SyncProblem::Other: return "other";
    case SyncProblem::None: break;
  }
  return std::nullopt;
}

SyncProblem classify_sync_error(const std::optional<std::string>& text) {
  if (!text) return SyncProblem::None;
  // The phrases searched for below must be in lower case, since they are compared with this copy.
  const std::string t = ascii_lower(*text);
  const auto has = [&](std::string_view needle) { return t.find(needle) != std::string::npos; };
  if (has("credential is missing")) return SyncProblem::CredentialMissing;
  if (has("(403)")) return SyncProblem::Forbidden;
  constexpr std::string_view kAnswered = "server answered ";
  if (t.starts_with(kAnswered)) return from_status(answered_status(std::string_view(t).substr(kAnswered.size())));
  if (has("malformed") || has("acknowledg") || has("did not advance")) return SyncProblem::BadResponse;
  if (has("did not parse")) return SyncProblem::BadResponse;
  return SyncProblem::Other;
}

StoreResult<std::optional<std::string>> find_synced_file_duplicate(sql::Connection& conn,
                                                                   std::span<const std::uint8_t, 32> norm_hash) {
  // With no ORDER BY, which id comes back is unspecified when several rows match.
  return conn.query_row(
      "SELECT id FROM items WHERE kind = 3 AND norm_hash = ?1 "
      "AND EXISTS (SELECT 1 FROM media_remote WHERE item_id = items.id) LIMIT 1",
      [](const sql::Statement& st) { return st.get_text(0); }, sql::Blob(std::span<const std::uint8_t>(norm_hash)));
}

}  // namespace zorvane::store
