// Brings back media set aside at a sign-out from what the server answers, with the server faked
// in-process: the input is the server's list of detached items (a JSON array of its records), then
// a NUL byte, then one answer byte per HEAD check (present, absent, a failure, or present after a
// short wait so that answers come back out of order). The restorable set must be exactly the items
// whose check said present, and any failure must end the check with an error. Every name read is
// also put to the received-path check, which may pass only a plain relative path.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/run_task_test_support.hpp"
#include "core/cloud/media_download.hpp"
#include "core/cloud/media_restore.hpp"
#include "fuzz_support.hpp"

namespace zc = zorvane::cloud;
namespace zj = zorvane::json;
using zorvane::ApiError;
using zorvane::fuzzing::die;

namespace {

constexpr const char* kName = "fuzz_media_restore";

void check_path(std::string_view p) {
  if (!zc::is_safe_received_path(p)) return;
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string_view::npos ||
      p.find('\0') != std::string_view::npos) {
    die(kName, "an unsafe path passed", p);
  }
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") die(kName, "a path with an empty, . or .. part passed", p);
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view list = input.substr(0, cut);
  const std::string_view answers = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  check_path(list);
  auto parsed = zj::parse(list);
  const auto* array = parsed ? parsed->as_array() : nullptr;
  if (array == nullptr) return 0;
  const std::vector<zj::Value> wires(array->begin(), array->end());
  const auto candidates = zc::restore_candidates(wires);
  if (candidates.size() > wires.size()) die(kName, "more candidates than records", list);

  std::set<std::string> present;
  bool failure = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    check_path(candidates[i].item_id);
    check_path(candidates[i].blob_id);
    const std::uint8_t a = i < answers.size() ? static_cast<std::uint8_t>(answers[i]) : 0;
    if (a % 4 == 0 || a % 4 == 3) present.insert(candidates[i].item_id);
    if (a % 4 == 2) failure = true;
  }
  std::size_t asked = 0;
  zc::HeadCheck check = [&](const zc::RestoreCandidate& c) -> zorvane::base::Task<tl::expected<bool, ApiError>> {
    // Candidates may repeat: the answer goes by the candidate's place, found by its order of asking.
    const std::size_t at = asked++;
    if (at >= candidates.size() || !(candidates[at] == c)) die(kName, "checks asked out of candidate order", c.item_id);
    const std::uint8_t a = at < answers.size() ? static_cast<std::uint8_t>(answers[at]) : 0;
    switch (a % 4) {
      case 1: co_return false;
      case 2: co_return tl::unexpected(ApiError::network("connection refused"));
      case 3: co_await zorvane::base::sleep_for(std::chrono::microseconds(a >> 2));
        [[fallthrough]];
      default: co_return true;
    }
  };
  auto result = zorvane::base::testing::run_task(zc::check_restorable_media(candidates, check));
  if (failure != !result) die(kName, "a failed check and the outcome disagree", list);
  if (result && *result != present) die(kName, "the restorable set is not the items said present", list);
  return 0;
}
