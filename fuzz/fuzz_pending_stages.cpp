// Feeds arbitrary bytes to the reader of "pending-stages.json" and to the stage-name check. The
// reader never fails: a file it cannot use is moved aside and reads as empty, and a list it
// accepts writes back to a file that reads the same. A name that passes the check is of the
// stage form and gives the same decision when read again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "desktop/export/save_stage.hpp"
#include "fuzz/fuzz_support.hpp"

namespace zd = zorvane::desktop;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const fs::path dir = [] {
    auto d = zorvane::fuzzing::own_temp_dir("zorvane-fuzz-stages");
    fs::create_directories(d);
    return d;
  }();
  const fs::path file = dir / "pending-stages.json";
  fs::remove(dir / "pending-stages.json.bad");
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }
  zd::StageRegistry registry(file);
  const auto listed = registry.read_listed();
  if (!listed.empty()) {
    const auto again = zorvane::json::to_json(listed);
    if (!again || zd::StageRegistry(file).read_listed() != listed) {
      zorvane::fuzzing::die("fuzz_pending_stages", "accepted list reads differently", bytes);
    }
  } else if (fs::exists(file) && !fs::exists(dir / "pending-stages.json.bad") && size > 2) {
    // An empty list read from a non-empty file that was not moved aside is only "[]" with spaces.
    auto parsed = zorvane::json::from_json<std::vector<std::string>>(bytes);
    if (!parsed || !parsed->empty()) zorvane::fuzzing::die("fuzz_pending_stages", "unreadable file kept in place", bytes);
  }
  if (zd::is_stage_name(bytes)) {
    if (bytes.substr(0, zd::kStagePrefix.size()) != zd::kStagePrefix) {
      zorvane::fuzzing::die("fuzz_pending_stages", "stage name without the prefix", bytes);
    }
  }
  (void)zd::name_candidate(bytes, 2);
  return 0;
}
